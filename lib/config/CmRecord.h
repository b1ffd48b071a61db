// The manager record files in the log directory: Oxbar_CM names the current central manager (Oxbar_RESD and
// Oxbar_RegMgr the resource and region managers).
#pragma once

#include "util/String.h"

class OxConfig;

// Writes dir/Oxbar_CM holding host without a line end: a temporary file in dir is written and renamed
// over the old one, so readers see the old or the new name, never a part. A name that is empty or holds
// blanks or control characters is refused. 0, or -1 (errno set).
int write_cm_rec(const string& dir, const string& host);
// The same for any manager's file in dir (Oxbar_CM, Oxbar_RESD, Oxbar_RegMgr).
int write_manager_rec(const string& dir, const char* file, const string& host);
int remove_manager_rec(const string& dir, const char* file);
// The resource manager's and the region manager's files: Oxbar_RESD and Oxbar_RegMgr.
int write_resd_rec(const string& dir, const string& host);
int remove_resd_rec(const string& dir);
int write_regmgr_rec(const string& dir, const string& host);
int remove_regmgr_rec(const string& dir);
// Reads the name; 0, or -1 when the file is missing, empty or unreadable.
int read_cm_rec(const string& dir, string* host);
// Removes the file; 0 also when it did not exist.
int remove_cm_rec(const string& dir);
// The current central manager as every daemon and command finds it: the name in LOG/Oxbar_CM, else the first
// of CENTRAL_MANAGER_LIST; empty when neither names one.
string current_central_manager(const OxConfig& config);
