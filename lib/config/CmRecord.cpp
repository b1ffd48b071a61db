// The file Oxbar_CM.
#include "config/CmRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "util/FileWrite.h"

namespace {

// Keeps one small file per manager role in a directory the caller names, holding just a host name.
// The short write and remove functions pick the file name and hand over to write_manager_rec and
// remove_manager_rec. Only Oxbar_CM is read back here: current_central_manager tries it first and
// then falls back on the configured list.
constexpr const char* kCmFile = "Oxbar_CM";
constexpr const char* kResdFile = "Oxbar_RESD";
constexpr const char* kRegMgrFile = "Oxbar_RegMgr";

bool valid_host(const string& host) {
    if (host.empty()) return false;
    for (int i = 0; i < host.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        // The cast keeps bytes above 0x7f from turning negative and being taken for control
        // characters.
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

int write_manager_rec(const string& dir, const char* file, const string& host) {
    if (!valid_host(host)) {
        errno = EINVAL;
        return -1;
    }
    // A rename works only within one file system, so the temporary path lies in dir itself.
    string tmp = string::format("%s/.%s.XXXXXX", dir.c_str(), file);
    std::string path(tmp.view());
    const std::string target(string::format("%s/%s", dir.c_str(), file).view());
    return replace_synced(target, path, host.c_str(), host.size(), 0644);
}

int read_cm_rec(const string& dir, string* host) {
    std::string text;
    string why;
    if (read_text_file(string::format("%s/%s", dir.c_str(), kCmFile), &text, &why) != 0) return -1;
    // Trimming accepts a file that was edited by hand and ends in a line feed.
    string name(trim(text));
    if (name.empty()) return -1;
    *host = name;
    return 0;
}

int remove_manager_rec(const string& dir, const char* file) {
    // A file that is already gone counts as removed, so a repeated call also returns 0.
    if (::unlink(string::format("%s/%s", dir.c_str(), file).c_str()) == 0 || errno == ENOENT) return 0;
    return -1;
}

int write_cm_rec(const string& dir, const string& host) { return write_manager_rec(dir, kCmFile, host); }
int remove_cm_rec(const string& dir) { return remove_manager_rec(dir, kCmFile); }
int write_resd_rec(const string& dir, const string& host) { return write_manager_rec(dir, kResdFile, host); }
int remove_resd_rec(const string& dir) { return remove_manager_rec(dir, kResdFile); }
int write_regmgr_rec(const string& dir, const string& host) { return write_manager_rec(dir, kRegMgrFile, host); }
int remove_regmgr_rec(const string& dir) { return remove_manager_rec(dir, kRegMgrFile); }

string current_central_manager(const OxConfig& config) {
    string host;
    const string& log = config.get_string(Kw::LOG);
    // With LOG empty the path would become /Oxbar_CM, so the file is skipped.
    if (!log.empty() && read_cm_rec(log, &host) == 0) return host;
    const std::vector<string>& list = config.get_list(Kw::CENTRAL_MANAGER_LIST);
    return list.empty() ? string() : list.front();
}
