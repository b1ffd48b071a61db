// Reservation ids.
#include "machine/Reservation.h"

#include <string_view>

string cut_occurrence_id(const string& id) {
    std::string_view v = id.view();
    size_t dot = v.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == v.size()) return id;
    for (char c : v.substr(dot + 1))
        if (c < '0' || c > '9') return id;
    std::string_view base = v.substr(0, dot);
    // An occurrence number follows the reservation's own ".r".
    if (base.size() < 2 || base.substr(base.size() - 2) != std::string_view(".r")) return id;
    return string(base);
}
