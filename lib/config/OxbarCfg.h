// Oxbar.cfg: the product user and group and where the configuration lives.
#pragma once

#include "util/String.h"

struct OxbarCfg {
    string path;      // the file that was read
    string userid;    // OxbarUserid
    string groupid;   // OxbarGroupid
    string config;    // OxbarConfig: the configuration file, absolute
    string db;        // OxbarDB: a data source name, or "none"
    string hostname;  // OxbarHostname: this host's name when set (several machines on one host)

    // True when OxbarDB names a data source (not empty, not "none").
    bool uses_database() const;
};

// Where Oxbar.cfg is: dir/Oxbar.cfg for a daemon started with -C dir, else the file named by the
// environment variable OXBAR_CFG, else /etc/Oxbar.cfg.
string oxbar_cfg_path(const char* cdir);

// Reads Oxbar.cfg. Keys ignore case; an unknown key, a missing OxbarUserid or OxbarGroupid, or neither
// OxbarConfig nor a data source is an error. A relative OxbarConfig is taken from the directory of
// Oxbar.cfg. -1 with *err naming the file and line.
int read_oxbar_cfg(const string& path, OxbarCfg* out, string* err);

// The directory part of a path ("." when it has none) and a path taken relative to a directory.
string dir_of(const string& path);
string resolve_path(const string& dir, const string& path);
