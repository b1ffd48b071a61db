// Stream forms and setters of the step request records.
#include "net/UserParms.h"

#include <cstring>

#include "stream/NetStream.h"

namespace {

int route_head(NetStream& s, UserParmsHead& h) { return s.route(h.commandType) && s.route(h.userName); }

// Count, then the names.
int route_names(NetStream& s, std::vector<string>& names) {
    int n = static_cast<int>(names.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (!s.checkBound(n, kMaxUserParmsNames, "name count")) return 0;
        names.assign(static_cast<size_t>(n), string());
    }
    for (string& name : names)
        if (!s.route(name)) return 0;
    return 1;
}

// A name longer than a string may be on the stream cannot be sent.
constexpr size_t kMaxNameBytes = 4096;

int fill(std::vector<string>& out, char** words) {
    out.clear();
    for (char** w = words; w && *w; ++w) {
        if (std::strlen(*w) > kMaxNameBytes || out.size() >= static_cast<size_t>(kMaxUserParmsNames)) return -1;
        out.emplace_back(*w);
    }
    return 0;
}

}  // namespace

int OxHoldParms::route(NetStream& s) {
    return route_head(s, *this) && s.route(holdType) && route_names(s, users) && route_names(s, hosts) &&
           route_names(s, steps) && route_names(s, jobs);
}

int OxCancelParms::route(NetStream& s) {
    return route_head(s, *this) && route_names(s, users) && route_names(s, hosts) && route_names(s, steps) &&
           route_names(s, jobs) && s.route(message);
}

int OxPrioParms::route(NetStream& s) {
    return route_head(s, *this) && s.route(prioType) && s.route(prioValue) && route_names(s, steps) &&
           route_names(s, jobs);
}

int OxFavorjobParms::route(NetStream& s) {
    return route_head(s, *this) && s.route(favorType) && route_names(s, steps) && route_names(s, jobs);
}

int OxFavoruserParms::route(NetStream& s) {
    return route_head(s, *this) && s.route(favorType) && route_names(s, users);
}

int setOxHoldParms(OxHoldParms& p, int holdType, char** users, char** hosts, char** steps, char** jobs) {
    if (holdType < 0 || holdType > 3) return -1;
    p.holdType = holdType;
    return fill(p.users, users) || fill(p.hosts, hosts) || fill(p.steps, steps) || fill(p.jobs, jobs) ? -1 : 0;
}

int setOxCancelParms(OxCancelParms& p, char** users, char** hosts, char** steps, char** jobs) {
    return fill(p.users, users) || fill(p.hosts, hosts) || fill(p.steps, steps) || fill(p.jobs, jobs) ? -1 : 0;
}

int setOxPrioParms(OxPrioParms& p, int prioType, int value, char** steps, char** jobs) {
    if (prioType != 0 && prioType != 1) return -1;
    p.prioType = prioType;
    p.prioValue = value;
    return fill(p.steps, steps) || fill(p.jobs, jobs) ? -1 : 0;
}

int setOxFavorjobParms(OxFavorjobParms& p, int favorType, char** steps, char** jobs) {
    if (favorType != 0 && favorType != 1) return -1;
    p.favorType = favorType;
    return fill(p.steps, steps) || fill(p.jobs, jobs) ? -1 : 0;
}

int setOxFavoruserParms(OxFavoruserParms& p, int favorType, char** users) {
    if (favorType != 0 && favorType != 1) return -1;
    p.favorType = favorType;
    return fill(p.users, users);
}
