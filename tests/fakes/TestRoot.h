// Where the tests keep their files.
//
// Every folder a test makes lies under one short private root per test process, never under the build tree:
// a checkout's path may leave a local socket no room in its 107 bytes, and a checkout inside a private folder
// (as a home folder often is) is closed to every other user. The root is made with mkdtemp under TMPDIR (or
// /tmp) and removed with all it holds when the process that made it ends. A test program it starts (a death
// test's child runs the test binary again) finds it in OX_TEST_ROOT and keeps its folders there.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_root_detail {

// Room for the root's own name and a test's folders within a local socket path.
constexpr size_t kLongestTmpdir = 40;

class Root {
public:
    Root() {
        // The root of the test program that started this one.
        const char* given = std::getenv("OX_TEST_ROOT");
        struct stat st {};
        if (given && given[0] == '/' && ::lstat(given, &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            path_ = given;
            return;
        }
        const char* t = std::getenv("TMPDIR");
        std::string base = t && t[0] == '/' && std::strlen(t) <= kLongestTmpdir ? t : "/tmp";
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::string tmpl = base + "/ox-XXXXXX";
        if (::mkdtemp(tmpl.data())) {
            // Others may pass through, to the folders a test opens to them; they write in none of it.
            ::chmod(tmpl.c_str(), 0755);
            path_ = tmpl;
            owner_ = ::getpid();
            ::setenv("OX_TEST_ROOT", path_.c_str(), 1);
        } else {
            std::fprintf(stderr, "test root: cannot make a folder under %s\n", base.c_str());
        }
    }
    ~Root() {
        // A forked child that exits leaves the root to its parent.
        if (::getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    const std::string& path() const { return path_; }

private:
    pid_t owner_ = -1;  // the process that made the root and removes it
    std::string path_;
};

inline Root& root() {
    static Root r;
    return r;
}

}  // namespace test_root_detail

// The root of this process: "<TMPDIR or /tmp>/ox-XXXXXX", mode 0755. A TMPDIR longer than 40 characters is
// passed over for /tmp, since its folders' sockets could not be named.
inline const std::string& test_root() { return test_root_detail::root().path(); }

// A new folder under the root, prefix and six random characters, mode 0700 as mkdtemp makes it; "" when it
// could not be made.
inline std::string make_test_folder(const std::string& prefix) {
    std::string tmpl = test_root() + "/" + prefix + "XXXXXX";
    return !test_root().empty() && ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}
