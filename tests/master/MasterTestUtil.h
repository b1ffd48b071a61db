// Test helpers of the master's tests: a private cluster folder, a daemon host over it, mail files.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/OxConfig.h"
#include "fakes/TestRoot.h"
#include "master/DaemonProcess.h"
#include "master/DaemonSet.h"
#include "master/Mail.h"
#include "thread/WaitUntil.h"

inline std::string fake_daemon_program() { return OX_FAKE_DAEMON; }
inline std::string fake_mail_program() { return std::string(OX_SOURCE_DIR) + "/tests/fakes/fake_mail.sh"; }

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline int count_lines_with(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// A folder under the test root, removed with everything in it at the end of the test.
class MasterDir {
public:
    MasterDir() : path_(make_test_folder("oxmastertest.")) { chmod(path_.c_str(), 0755); }
    ~MasterDir() { remove_tree(path_); }
    MasterDir(const MasterDir&) = delete;
    MasterDir& operator=(const MasterDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> list(const std::string& sub = "") const {
        std::vector<std::string> out;
        if (DIR* d = opendir((sub.empty() ? path_ : file(sub)).c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    static void remove_tree(const std::string& path) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                std::string p = path + "/" + n;
                struct stat st {};
                if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    remove_tree(p);
                else
                    unlink(p.c_str());
            }
            closedir(d);
        }
        rmdir(path.c_str());
    }
    std::string path_;
};

// The mails the fake mail program wrote into a folder: arguments and text of each finished one.
struct FakeMail {
    std::string args;
    std::string text;
};

inline std::vector<FakeMail> fake_mails(const MasterDir& dir, const std::string& sub) {
    std::vector<FakeMail> out;
    for (const std::string& n : dir.list(sub)) {
        if (n.size() < 5 || n.compare(n.size() - 5, 5, ".done") != 0) continue;
        const std::string base = dir.file(sub) + "/" + n.substr(0, n.size() - 5);
        out.push_back({read_file(base + ".args"), read_file(base + ".text")});
    }
    return out;
}

// The master as the daemon objects see it, over a configuration read from a private folder. Mail goes
// through the configured transport; a failed run stops every daemon on a thread of its own, as the master's
// shutdown does, and records status 1.
class TestHost : public DaemonHost {
public:
    ~TestHost() override {
        joinStopper();
        if (cfg_) cfg_->rel_ref("TestHost");
    }
    void joinStopper() {
        std::thread t;
        {
            std::lock_guard<std::mutex> l(mutex_);
            t.swap(stopper_);
        }
        if (t.joinable()) t.join();
    }

    // Reads the configuration in dir; false (with a test failure) when it does not read.
    bool read(const std::string& dir) {
        auto* fresh = new OxConfig;
        fresh->get_ref("TestHost");
        string err;
        if (fresh->read(dir.c_str(), &err) != 0) {
            ADD_FAILURE() << err.c_str();
            fresh->rel_ref("TestHost");
            return false;
        }
        std::lock_guard<std::mutex> l(mutex_);
        if (cfg_) cfg_->rel_ref("TestHost");
        cfg_ = fresh;
        return true;
    }

    const OxConfig* daemonConfig() override { return cfg_; }
    string commDirectory() override { return comm_.c_str(); }
    string configDirectory() override { return configDir_.c_str(); }
    int restartsPerHour() override { return cfg_ ? cfg_->get_int(Kw::RESTARTS_PER_HOUR) : 0; }
    bool noDaemons() override { return noDaemons_; }
    bool startdDebug() override { return startdDebug_; }
    string hostName() override { return "node1"; }
    void obituary(int status, const string& name, const string& program, const string& logFile) override {
        mail().obituary(status, name, program, logFile);
    }
    void mail_exceeded_restarts_per_hour(const char* name) override { mail().mail_exceeded_restarts_per_hour(name); }
    void daemonRunFailed(DaemonTermRC rc, const string& name) override {
        std::lock_guard<std::mutex> l(mutex_);
        failures_.push_back(rc);
        if (set_ && !stopper_.joinable()) {
            stopper_ = std::thread([this] {
                set_->terminateDaemons();
                exitStatus_ = 1;
            });
        }
    }
    void errorLog(const string& text) override {
        std::lock_guard<std::mutex> l(mutex_);
        errorLog_.push_back(text.c_str());
    }

    AdminMail mail() { return AdminMail(admin_mail_settings(*cfg_, "node1", masterLog_.c_str(), restartsPerHour())); }

    std::vector<int> failures() {
        std::lock_guard<std::mutex> l(mutex_);
        return failures_;
    }
    std::vector<std::string> errorLogLines() {
        std::lock_guard<std::mutex> l(mutex_);
        return errorLog_;
    }
    int exitStatus() const { return exitStatus_.load(); }

    std::string comm_;
    std::string configDir_;
    std::string masterLog_;
    bool noDaemons_ = false;
    bool startdDebug_ = false;
    DaemonSet* set_ = nullptr;

private:
    std::mutex mutex_;
    OxConfig* cfg_ = nullptr;
    std::vector<int> failures_;
    std::vector<std::string> errorLog_;
    std::thread stopper_;
    std::atomic<int> exitStatus_{0};
};

// A one-machine cluster folder: Oxbar.cfg, the configuration (extra lines appended) and an
// administration file in which node1 runs a schedd and a startd. The daemons' programs are the fake
// daemon, which logs into comm/<name>.log; mail goes to the fake mail program, which files it in mail/.
inline void write_cluster(const MasterDir& dir, const std::string& extra, const std::string& machine_keys =
                                                                             "schedd_host = true\n") {
    mkdir(dir.file("comm").c_str(), 0755);
    mkdir(dir.file("mail").c_str(), 0755);
    write_file(dir.file("Oxbar.cfg"), "OxbarUserid = root\nOxbarGroupid = root\nOxbarConfig = " + dir.file("config") + "\n");
    const std::string d = fake_daemon_program();
    std::string config = "LOG = " + dir.path() + "\n" + "ADMIN_FILE = " + dir.file("admin") + "\n" +
                         "COMM = " + dir.file("comm") + "\n" + "OXBAR_ADMIN = admin1 admin2\n" +
                         "MAIL_PROGRAM = " + fake_mail_program() + "\n" + "SCHEDD = " + d + "\n" +
                         "SCHEDD_LOG = " + dir.file("comm/Oxbar_schedd.log") + "\n" + "STARTD = " + d + "\n" +
                         "STARTD_LOG = " + dir.file("comm/Oxbar_startd.log") + "\n" + "STARTER = " + d + "\n" +
                         "NEGOTIATOR = " + d + "\n" + "CM_LOG = " + dir.file("comm/Oxbar_negotiator.log") + "\n" +
                         "OBITUARY_LOG_LENGTH = 5\n";
    write_file(dir.file("config"), config + extra);
    write_file(dir.file("admin"), "node1: type = machine\n" + machine_keys);
}
