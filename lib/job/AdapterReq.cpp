/*
 * Turns a step's comma-separated network text into an adapter requirement, and prints a
 * requirement as text. The parser splits and trims the fields, reads four by position and the rest
 * by keyword in any order, and returns one entry or none. Keywords match in any case.
 */
#include "job/AdapterReq.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <strings.h>

#include "job/StepVars.h"

namespace {

bool is(std::string_view word, const char* text) {
    // The lengths are compared first because a view has no terminating zero.
    const size_t n = std::char_traits<char>::length(text);
    return word.size() == n && strncasecmp(word.data(), text, n) == 0;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

string& AdapterReq::format(string& out) const {
    static constexpr const char* kSharing[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
    static constexpr const char* kLevel[] = {"LOW", "AVERAGE", "HIGH"};
    // The name comes before comm here, the reverse of the order the parser reads.
    out = string::format("(%s,%s,%s,%s,%s,%d)", name.c_str(), comm.c_str(), kSharing[sharing % 3],
                         subsystem == kUserSpace ? "US" : "IP", kLevel[commLevel % 3], instances);
    return out;
}

std::vector<AdapterReq> adapter_requirements(const StepVars* v) {
    std::vector<AdapterReq> out;
    if (!v || v->network_.empty()) return out;
    std::vector<std::string_view> f;
    std::string_view s = v->network_.view();
    // Empty fields are kept, so "a,,b" makes three and positions hold.
    for (size_t start = 0;;) {
        size_t at = s.find(',', start);
        f.push_back(
            trimmed(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    if (f.size() < 4) return out;
    AdapterReq a;
    a.comm = string(f[0]);
    a.name = string(f[1]);
    a.sharing = is(f[2], "not_shared") ? AdapterReq::kNotShared : AdapterReq::kShared;
    a.subsystem = is(f[3], "US") ? AdapterReq::kUserSpace : AdapterReq::kIp;
    // The last of several levels wins. "instances=" is 10 characters, so "instances=4" gives 4 and
    // a bare "instances=" is ignored, like unknown words.
    for (size_t i = 4; i < f.size(); ++i) {
        if (is(f[i], "AVERAGE"))
            a.commLevel = AdapterReq::kAverage;
        else if (is(f[i], "HIGH"))
            a.commLevel = AdapterReq::kHigh;
        else if (f[i].size() > 10 && is(f[i].substr(0, 10), "instances="))
            a.instances = std::atoi(std::string(f[i].substr(10)).c_str());
    }
    out.push_back(a);
    return out;
}
