// The Control record's stream form and the names of its sub-commands.
#include "net/CtlParms.h"

#include <cstring>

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

int CtlParms::setCtlParms(int count, char** words, int index) {
    classes.clear();
    text = string();
    if (index < 0 || index >= count || !words[index]) return -2;
    const char* key = words[index];
    const int rest = count - index - 1;
    char** more = words + index + 1;
    auto is = [](const char* a, const char* b) { return std::strcmp(a, b) == 0; };
    // The drain and resume forms: none, schedd, startd, startd with classes.
    auto daemon_form = [&](int all, int startd, int schedd, int cls) {
        if (rest == 0) return command = all, 0;
        if (is(more[0], "schedd") && rest == 1) return command = schedd, 0;
        if (!is(more[0], "startd")) return -2;
        if (rest == 1) return command = startd, 0;
        for (int i = 1; i < rest; ++i) classes.push_back(more[i]);
        command = cls;
        return 0;
    };
    struct Plain {
        const char* word;
        int code;
    };
    static constexpr Plain kPlain[] = {{"stop", SHUTDOWN}, {"recycle", RECYCLE}, {"reconfig", RECONFIG},
                                       {"flush", FLUSH},   {"suspend", SUSPEND}, {"version", VERSION},
                                       {"ckconfig", CKCONFIG}, {"rmshm", RMSHM}};
    for (const Plain& p : kPlain) {
        if (!is(key, p.word)) continue;
        if (rest != 0) return -2;
        command = p.code;
        return 0;
    }
    if (is(key, "start")) {
        if (rest == 0) return command = START, 0;
        if (rest == 1 && is(more[0], "drained")) return command = START_DRAINED, 0;
        return -2;
    }
    if (is(key, "drain")) return daemon_form(DRAIN, DRAINSTARTD, DRAINSCHEDD, DRAINCLASS);
    if (is(key, "resume")) return daemon_form(RESUME, RESUMESTARTD, RESUMESCHEDD, RESUMECLASS);
    if (is(key, "purge")) {
        if (rest == 0) return -1;
        for (int i = 0; i < rest; ++i) classes.push_back(more[i]);
        command = PURGE;
        return 0;
    }
    if (is(key, "capture")) {
        if (rest == 0) return -3;
        text = more[0];
        for (int i = 1; i < rest; ++i) text = text + " " + more[i];
        command = CAPTURE;
        return 0;
    }
    if (is(key, "dumplogs")) {
        if (rest != 0) return -4;
        command = DUMPLOGS;
        return 0;
    }
    return -2;
}
