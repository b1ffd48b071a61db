// Test helpers of the central manager: a private folder with a generated Oxbar.cfg, configuration and
// administration file.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fakes/TestRoot.h"

// The captured log lines that contain text.
template <class Sink>
std::vector<std::string> lines_with(Sink& sink, const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& t : sink.texts())
        if (t.find(text) != std::string::npos) out.push_back(t);
    return out;
}

// A folder under the test root, removed with everything in it at the end.
class CmTestDir {
public:
    CmTestDir() : path_(make_test_folder("cm-test-")) {}
    ~CmTestDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    CmTestDir(const CmTestDir&) = delete;
    CmTestDir& operator=(const CmTestDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out << text;
    }

private:
    std::string path_;
};

// The files of one central manager: Oxbar.cfg naming the running user, a configuration with the
// keywords given (COMM, LOG and the ports filled in when missing) and an administration file with this
// host's machine stanza. The ports are 0: a daemon listens where the system lets it (no other test can
// take the port between its choice and the bind), and a test reads the bound port from the daemon's
// "Listening on port" log line. The master port is 0 as well, so that nothing a test starts can reach a
// real master on the default port.
class CmTestConfig {
public:
    explicit CmTestConfig(const CmTestDir& dir)
        : dir_(dir),
          keywords_{{"COMM", dir.file("comm")},
                    {"LOG", dir.path()},
                    {"ADMIN_FILE", dir.file("Oxbar_admin")},
                    {"NEGOTIATOR_STREAM_PORT", "0"},
                    {"NEGOTIATOR_COLLECTOR_PORT", "0"},
                    {"MASTER_STREAM_PORT", "0"}} {}

    CmTestConfig& set(const std::string& keyword, const std::string& value) {
        keywords_[keyword] = value;
        return *this;
    }
    CmTestConfig& erase(const std::string& keyword) {
        keywords_.erase(keyword);
        return *this;
    }
    // No keyword at all: the configuration file is empty.
    CmTestConfig& clear() {
        keywords_.clear();
        return *this;
    }
    // OxbarUserid (the running user unless set).
    CmTestConfig& setUser(const std::string& name) {
        user_ = name;
        return *this;
    }
    std::string get(const std::string& keyword) const {
        auto it = keywords_.find(keyword);
        return it == keywords_.end() ? std::string() : it->second;
    }
    // Extra administration-file text after this host's stanza.
    CmTestConfig& admin(const std::string& text) {
        admin_extra_ = text;
        return *this;
    }

    // Writes the three files; the daemon is started with -C dir.
    void write() const {
        dir_.write("Oxbar.cfg", "OxbarUserid = " + (user_.empty() ? user() : user_) + "\nOxbarGroupid = " + group() +
                                    "\nOxbarConfig = Oxbar_config\nOxbarDB = none\n");
        std::string cfg;
        for (const auto& [k, v] : keywords_) cfg += k + " = " + v + "\n";
        dir_.write("Oxbar_config", cfg);
        dir_.write("Oxbar_admin", host() + ": type = machine\n" + admin_extra_);
    }

    // This machine's name, the one its daemons report under.
    static std::string host() {
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        return name;
    }

    static std::string user() {
        const passwd* pw = ::getpwuid(::getuid());
        return pw ? pw->pw_name : "root";
    }
    static std::string group() {
        const struct group* gr = ::getgrgid(::getgid());
        return gr ? gr->gr_name : "root";
    }

private:
    const CmTestDir& dir_;
    std::map<std::string, std::string> keywords_;
    std::string admin_extra_;
    std::string user_;
};
