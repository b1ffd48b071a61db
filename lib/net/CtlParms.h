// The record of a daemon-control request (Control 71) and of the orders that carry it on to a daemon.
#pragma once

#include <vector>

#include "util/RefCounted.h"
#include "util/String.h"

class NetStream;

// Reference counted: the request handler holds one reference, each order that carries the record another.
class CtlParms : public RefCounted {
public:
    // Sub-commands of Control 71.
    enum Command : int {
        START = 0,
        SHUTDOWN = 1,
        RECYCLE = 2,
        RECONFIG = 3,
        DRAIN = 4,
        DRAINSTARTD = 5,
        DRAINSCHEDD = 6,
        DRAINCLASS = 7,
        FLUSH = 8,
        PURGE = 9,
        SUSPEND = 10,
        RESUME = 11,
        RESUMESTARTD = 12,
        RESUMESCHEDD = 13,
        RESUMECLASS = 14,
        CAPTURE = 15,
        VERSION = 16,
        START_DRAINED = 18,
        DUMPLOGS = 19,
        CKCONFIG = 20,
        RMSHM = 21,
    };

    // The class word that names every class of a machine.
    static constexpr const char* kAllClasses = "avuzoduzes";

    int command = 0;
    // What the client says of its user. Informational only: the receiver trusts the connection's
    // authenticated identity, never these.
    string userName;
    int uid = -1;
    // DRAINCLASS and RESUMECLASS (an empty first name names no class); PURGE: the machines.
    std::vector<string> classes;
    // Free text the CAPTURE order hands on.
    string text;

    // One routine for both directions: command, user name, uid, class count and names, text. Answers 1 on
    // success, 0 on failure (a class count above kMaxClasses fails the decode).
    int route(NetStream& s);

    static constexpr int kMaxClasses = 4096;

    // Reads the keyword of a control command line: words[index] and the words after it (count words in
    // all) set command, classes and text. 0 accepted; -1 purge without machines; -2 a keyword not known
    // (or words after one that takes none); -3 capture without an event name; -4 a word after dumplogs.
    int setCtlParms(int count, char** words, int index);

    // The sub-command's name ("RECONFIG"), or null for a code that is not one.
    static const char* commandName(int code);

protected:
    const char* ref_name() const override { return "CtlParms"; }
};
