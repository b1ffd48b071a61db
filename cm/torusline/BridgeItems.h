// Reading and writing single items of bridge records through the loaded bridge's "_p" calls, and the
// per-index walk of the bridge's lists (first code, then next code = first + 1).
#pragma once

#include <cstdlib>

#include "torusline/TlManager.h"
#include "util/String.h"

namespace tlbridge {

inline int getInt(rm_element_t* h, int code, int& v) {
    return rm_get_data_p(h, code, &v);
}

inline int getByte(rm_element_t* h, int code, int& v) {
    unsigned char b = 0;
    int rc = rm_get_data_p(h, code, &b);
    if (rc == 0) v = b;
    return rc;
}

// The bridge's malloc'ed copy is freed here; a missing text is an empty one.
inline int getText(rm_element_t* h, int code, string& v) {
    char* p = nullptr;
    int rc = rm_get_data_p(h, code, &p);
    v = rc == 0 && p ? string(p) : string();
    std::free(p);
    return rc;
}

inline int getHandle(rm_element_t* h, int code, rm_element_t*& v) {
    v = nullptr;
    return rm_get_data_p(h, code, &v);
}

// The code of element i of a list whose first element has code first.
inline int listCode(int first, int i) {
    return i == 0 ? first : first + 1;
}

inline int setInt(rm_element_t* h, int code, int v) {
    return rm_set_data_p(h, code, &v);
}

inline int setByte(rm_element_t* h, int code, unsigned char v) {
    return rm_set_data_p(h, code, &v);
}

inline int setText(rm_element_t* h, int code, const string& v) {
    const char* p = v.c_str();
    return rm_set_data_p(h, code, &p);
}

inline int setHandle(rm_element_t* h, int code, rm_element_t* v) {
    return rm_set_data_p(h, code, &v);
}

}  // namespace tlbridge
