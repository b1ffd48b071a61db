// Job and step identifiers from the command line.
#include "client/ProcId.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/HostUser.h"

namespace {

constexpr size_t kMaxHost = 255;

// A decimal number of at most ten digits that fits a 32-bit signed int; -1 for anything else.
long long part_number(const std::string& part) {
    if (part.empty() || part.size() > 10) return -1;
    for (char c : part)
        if (c < '0' || c > '9') return -1;
    long long v = std::strtoll(part.c_str(), nullptr, 10);
    return v > 2147483647LL ? -1 : v;
}

}  // namespace

PROC_ID* ConvertToProcId(const char* word) {
    thread_local PROC_ID id;
    thread_local std::string host;
    if (!word || !*word) return nullptr;
    std::string text(word);
    // Up to the last two parts, from the right.
    size_t last_dot = text.rfind('.');
    std::string last = last_dot == std::string::npos ? text : text.substr(last_dot + 1);
    std::string rest = last_dot == std::string::npos ? std::string() : text.substr(0, last_dot);
    long long a = part_number(last);
    if (a < 0) return nullptr;
    long long job = a;
    long long step = -1;
    if (!rest.empty()) {
        size_t dot = rest.rfind('.');
        std::string before = dot == std::string::npos ? rest : rest.substr(dot + 1);
        long long b = part_number(before);
        if (b >= 0) {
            job = b;
            step = a;
            rest = dot == std::string::npos ? std::string() : rest.substr(0, dot);
            if (dot != std::string::npos && rest.empty()) return nullptr;  // ".12.3"
        }
    } else if (last_dot != std::string::npos) {
        return nullptr;  // ".12"
    }
    if (job <= 0) return nullptr;
    if (rest.empty()) {
        host = std::string(OfficialHostname().view());
    } else {
        host = rest;
    }
    if (host.empty() || host.size() > kMaxHost) return nullptr;
    // No empty part: "h..12" and "h.".
    if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos) return nullptr;
    id.job_number = static_cast<int>(job);
    id.step_number = static_cast<int>(step);
    id.host = host.data();
    return &id;
}
