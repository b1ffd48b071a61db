// A small tmpfs mounted on a folder for the life of the object, to run a spool out of space for real. Needs
// root (the tests run as root); a test skips with mountError() when the mount fails. The destructor detaches
// the mount whatever the test did, so a failed assertion leaves no mount behind.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

class SmallTmpfs {
public:
    SmallTmpfs(const std::string& folder, size_t bytes) : folder_(folder) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = "cannot mount a tmpfs on " + folder + ": " + std::strerror(errno);
    }
    ~SmallTmpfs() {
        // Lazily: a daemon a failed test left running may still hold a file there.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& mountError() const { return error_; }

    // Fills what is left with the file name (in the mount) until not one byte more goes in; false when it
    // could not be created.
    bool fill(const std::string& name = "filler") {
        const std::string path = folder_ + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::vector<char> block(size_t{1} << 20, 'x');
        for (size_t n = block.size(); n > 0; n /= 2)
            while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
            }
        ::close(fd);
        return true;
    }
    // Gives the space of the filler back.
    void unfill(const std::string& name = "filler") { ::unlink((folder_ + "/" + name).c_str()); }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string error_;
};
