// Names of the list-form cases shared by the list tests, so that test names say their case.
#pragma once

#include <ostream>
#include <string>

#include "stream/OxStream.h"

namespace listforms {

enum class Form { kTagged, kFast };

inline const char* form_name(Form f) { return f == Form::kTagged ? "Tagged" : "Fast"; }
inline void PrintTo(Form f, std::ostream* os) { *os << form_name(f); }
// A peer version as a test-name part ("V212", "VUnknown").
inline std::string version_name(int v) {
    std::string name = "V";
    name += v == OxStream::kUnknownVersion ? std::string("Unknown") : std::to_string(v);
    return name;
}

}  // namespace listforms
