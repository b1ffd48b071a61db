// The programs and files a test hands to another user. A checkout inside a private folder (as a home folder
// often is) is closed to every other user: what they run is a copy under the test root, which they can reach.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "fakes/TestRoot.h"

// True when another user may pass through folder and every folder above it; else false, with a test failure
// that names the folder that stops them.
inline bool reachable_by_others(const std::string& folder) {
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            ADD_FAILURE() << "another user cannot reach " << folder << ": " << p.string()
                          << " is closed to other users (set TMPDIR to a folder they can pass through)";
            return false;
        }
        if (p == p.root_path()) break;
    }
    return true;
}

// A copy of the file at from that every user can run or read, at rel under the root's folder "shared" (its
// folders 0755, the file 0755 or as open already), made once per process: a second user cannot reach the
// build or the source tree inside a private folder. The programs link the project's libraries statically, so
// the file is all they load from the tree. "" (with a test failure) when the root is closed to other users or
// the copy cannot be made.
inline std::string shared_copy(const std::string& from, const std::string& rel) {
    static std::mutex mutex;
    static std::map<std::string, std::string> copies;  // source path -> its copy
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = copies.find(from); it != copies.end()) return it->second;
    const std::string& root = test_root();
    const std::string to = root + "/shared/" + rel;
    if (root.empty() || !reachable_by_others(root)) return "";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
    for (std::filesystem::path p = std::filesystem::path(to).parent_path(); p.string().size() > root.size();
         p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    // A hard link where the file lets every user read and run it already (the sanitizer builds are large);
    // else, or on another file system, a copy.
    struct stat st {};
    bool linked = false;
    if (::stat(from.c_str(), &st) == 0 && (st.st_mode & 0005) == 0005) {
        std::filesystem::create_hard_link(from, to, ec);
        linked = !ec;
    }
    if (!linked) {
        if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec) ||
            ::chmod(to.c_str(), 0755) != 0) {
            ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << ec.message();
            return "";
        }
    }
    copies.emplace(from, to);
    return to;
}

// A program or file of the build or the source tree for another user: its copy in the root's shared/build or
// shared/source, folders laid out as those trees.
inline std::string for_others(const std::string& path) {
    const std::string build = std::string(OX_BINARY_DIR) + "/", source = std::string(OX_SOURCE_DIR) + "/";
    // The build first: it may lie inside the source tree.
    if (path.rfind(build, 0) == 0) return shared_copy(path, "build/" + path.substr(build.size()));
    if (path.rfind(source, 0) == 0) return shared_copy(path, "source/" + path.substr(source.size()));
    ADD_FAILURE() << path << " is in neither the build nor the source tree";
    return "";
}
// The build's program rel ("commands/oxq") for another user.
inline std::string program_for_others(const std::string& rel) {
    return for_others(std::string(OX_BINARY_DIR) + "/" + rel);
}
// The folder of those copies, laid out as the build tree, with the programs given in it ("" with a test
// failure when one could not be copied).
inline std::string build_for_others(std::initializer_list<const char*> programs) {
    for (const char* rel : programs)
        if (program_for_others(rel).empty()) return "";
    return test_root() + "/shared/build";
}

// The words of setpriv that run the rest of a command line as pw: its user and group, no other groups.
inline std::vector<std::string> setpriv_words(const passwd& pw) {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw.pw_uid),
            "--regid=" + std::to_string(pw.pw_gid), "--clear-groups"};
}
// The same as the head of a shell command line.
inline std::string setpriv_prefix(const passwd& pw) {
    std::string line;
    for (const std::string& w : setpriv_words(pw)) line += w + " ";
    return line;
}
// Makes a run of *binary, a program of the build, a run as pw: *binary becomes setpriv, and *words follow its
// words and the program's copy that pw can reach.
inline void run_as_other(const passwd& pw, std::string* binary, std::vector<std::string>* words) {
    std::vector<std::string> head = setpriv_words(pw);
    head.push_back(for_others(*binary));
    *binary = head.front();
    head.erase(head.begin());
    words->insert(words->begin(), head.begin(), head.end());
}
