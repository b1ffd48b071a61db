// Host names and user and group look-ups, safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <vector>

#include "util/String.h"

// This host's official name: OxbarHostname of the installed configuration when set, else the canonical
// name of gethostname() in lower case (the plain host name when it does not resolve).
string OfficialHostname();
// Sets the name OfficialHostname answers; empty goes back to the system's name. The configuration
// does this when it is installed.
void set_official_hostname(const string& name);

// Replaces name with the host's canonical name in lower case. Returns 0, or -1 when the name does not
// resolve (name is then only put in lower case).
int adjustHostName(string& name);

struct OxPasswd {
    string name;
    uid_t uid = 0;
    gid_t gid = 0;
    string gecos;
    string dir;
    string shell;
};

struct OxGroup {
    string name;
    gid_t gid = 0;
    std::vector<string> members;
};

// 0 found, 1 no such entry, -1 the look-up failed (errno set). An entry found is kept for
// kLookupCacheLifetimeMs of the platform clock (thread/TimedCache.h): a changed user or group is seen that
// late at most; one not found is asked again every time.
int getpwnam_ox(const char* name, OxPasswd* out);
int getpwuid_ox(uid_t uid, OxPasswd* out);
int getgrnam_ox(const char* name, OxGroup* out);
int getgrgid_ox(gid_t gid, OxGroup* out);
// Forgets every kept user and group entry (tests).
void clear_lookup_caches();
