// Files replaced whole: the bytes synced before the rename, the folder synced after it (seen through the
// fsync calls this program makes, which it counts on their way to the C library).
#include "util/FileWrite.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/TestRoot.h"

namespace {

// One fsync: what the descriptor was, and what the file being replaced held at that moment.
struct Sync {
    std::string path;
    bool folder = false;
    std::string target_text;
};

std::atomic<bool> g_watching{false};
std::mutex g_mutex;
std::string g_target;
std::vector<Sync> g_syncs;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void note_sync(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    struct stat st {};
    Sync s;
    s.path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
    s.folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    std::lock_guard<std::mutex> l(g_mutex);
    s.target_text = read_file(g_target);
    g_syncs.push_back(std::move(s));
}

}  // namespace

// Every fsync of this program passes here first.
extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    if (g_watching) note_sync(fd);
    return real(fd);
}

namespace {

class ReplaceSynced : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string made = make_test_folder("ox-filewrite-");
        ASSERT_FALSE(made.empty());
        dir_ = std::filesystem::canonical(made).string();
        target_ = dir_ + "/state";
        std::lock_guard<std::mutex> l(g_mutex);
        g_target = target_;
        g_syncs.clear();
    }
    void TearDown() override {
        g_watching = false;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int replace(const std::string& text, std::string* tmp = nullptr) {
        std::string t = dir_ + "/.tmp.state.XXXXXX";
        g_watching = true;
        const int rc = replace_synced(target_, t, text.data(), text.size(), 0640);
        g_watching = false;
        if (tmp) *tmp = t;
        return rc;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        return out;
    }

    std::string dir_, target_;
};

TEST_F(ReplaceSynced, SyncsTheBytesBeforeTheRenameAndTheFolderAfterIt) {
    std::ofstream(target_) << "old\n";
    std::string tmp;
    ASSERT_EQ(replace("new\n", &tmp), 0);
    EXPECT_EQ(read_file(target_), "new\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"state"});
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::lock_guard<std::mutex> l(g_mutex);
    ASSERT_EQ(g_syncs.size(), 2u);
    // The temporary file, while the old file is still in place.
    EXPECT_EQ(g_syncs[0].path, tmp);
    EXPECT_FALSE(g_syncs[0].folder);
    EXPECT_EQ(g_syncs[0].target_text, "old\n");
    // The folder, once the new file has taken the old one's name.
    EXPECT_EQ(g_syncs[1].path, dir_);
    EXPECT_TRUE(g_syncs[1].folder);
    EXPECT_EQ(g_syncs[1].target_text, "new\n");
}

TEST_F(ReplaceSynced, AFailedRenameLeavesTheOldFileAndNoTemporaryOne) {
    // A folder of that name cannot be replaced by a file.
    std::filesystem::create_directory(target_);
    std::ofstream(target_ + "/inside") << "x";
    EXPECT_EQ(replace("new\n"), -1);
    EXPECT_EQ(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST, true) << std::strerror(errno);
    EXPECT_EQ(entries(), std::vector<std::string>{"state"});
    EXPECT_TRUE(std::filesystem::is_directory(target_));
    std::lock_guard<std::mutex> l(g_mutex);
    for (const Sync& s : g_syncs) EXPECT_FALSE(s.folder) << s.path;
}

}  // namespace
