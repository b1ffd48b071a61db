// A list of texts as one comma-separated text, so that a test compares or prints it at a glance.
#pragma once

#include <string>

#include "util/String.h"
#include "util/Vector.h"

inline std::string joined(const Vector<string>& v) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += v[i].c_str();
    }
    return out;
}
