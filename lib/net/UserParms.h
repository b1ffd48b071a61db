// The records of the step requests of users and administrators (Hold 40, Remove 39, Prio 38, OrderJob 42,
// OrderUser 41): what a command sends and the central manager decodes.
#pragma once

#include <vector>

#include "util/String.h"

class NetStream;

// What every record begins with. The user name is informational: the central manager takes the requester
// from the connection's authenticated identity and ends a request whose name differs (unless a daemon
// forwards it).
struct UserParmsHead {
    int commandType = 0;
    string userName;
};

// Hold 40. holdType: 0 user hold, 1 system hold, 2 release, 3 clear the move hold.
struct OxHoldParms : UserParmsHead {
    int holdType = 0;
    std::vector<string> users, hosts, steps, jobs;
    int route(NetStream& s);
};

// Remove 39, and the message an external scheduler may give with it.
struct OxCancelParms : UserParmsHead {
    std::vector<string> users, hosts, steps, jobs;
    string message;
    int route(NetStream& s);
};

// Prio 38. prioType: 0 absolute, 1 relative (prioValue carries its sign).
struct OxPrioParms : UserParmsHead {
    int prioType = 0;
    int prioValue = 0;
    std::vector<string> steps, jobs;
    int route(NetStream& s);
};

// OrderJob 42. favorType: 0 favour, 1 unfavour.
struct OxFavorjobParms : UserParmsHead {
    int favorType = 0;
    std::vector<string> steps, jobs;
    int route(NetStream& s);
};

// OrderUser 41. favorType: 0 favour, 1 unfavour.
struct OxFavoruserParms : UserParmsHead {
    int favorType = 0;
    std::vector<string> users;
    int route(NetStream& s);
};

// The setters of the commands: fill a record from NULL-terminated arrays of C strings (null: an empty
// list). 0, or -1 when an argument is refused (a type out of range, a name too long to send).
int setOxHoldParms(OxHoldParms& p, int holdType, char** users, char** hosts, char** steps, char** jobs);
int setOxCancelParms(OxCancelParms& p, char** users, char** hosts, char** steps, char** jobs);
int setOxPrioParms(OxPrioParms& p, int prioType, int value, char** steps, char** jobs);
int setOxFavorjobParms(OxFavorjobParms& p, int favorType, char** steps, char** jobs);
int setOxFavoruserParms(OxFavoruserParms& p, int favorType, char** users);

// A list of a record holds at most this many names; more fails the decode.
inline constexpr int kMaxUserParmsNames = 100000;
