// The Control record's stream form and the names of its sub-commands.
#include "net/CtlParms.h"

#include "stream/NetStream.h"

int CtlParms::route(NetStream& s) {
    if (!s.route(command) || !s.route(userName) || !s.route(uid)) return 0;
    int n = static_cast<int>(classes.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (!s.checkBound(n, kMaxClasses, "class count")) return 0;
        classes.assign(static_cast<size_t>(n), string());
    }
    for (string& c : classes)
        if (!s.route(c)) return 0;
    return s.route(text);
}

const char* CtlParms::commandName(int code) {
    switch (code) {
    case SHUTDOWN: return "SHUTDOWN";
    case RECYCLE: return "RECYCLE";
    case RECONFIG: return "RECONFIG";
    case DRAIN: return "DRAIN";
    case DRAINSTARTD: return "DRAINSTARTD";
    case DRAINSCHEDD: return "DRAINSCHEDD";
    case DRAINCLASS: return "DRAINCLASS";
    case FLUSH: return "FLUSH";
    case SUSPEND: return "SUSPEND";
    case RESUME: return "RESUME";
    case RESUMESTARTD: return "RESUMESTARTD";
    case RESUMESCHEDD: return "RESUMESCHEDD";
    case RESUMECLASS: return "RESUMECLASS";
    case CAPTURE: return "CAPTURE";
    case DUMPLOGS: return "DUMPLOGS";
    default: return nullptr;
    }
}
