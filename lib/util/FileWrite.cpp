// Writing files so that a crash leaves either the old contents or the new, never a part.
#include "util/FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

bool write_all(int fd, const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        // An interrupted write has transferred nothing, so the same p and n are tried again.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        // Without this a write that makes no progress would loop forever; errno is set here
        // because a return of 0 does not set it.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

namespace {

// Common body of write_synced_temp and write_temp, which differ only in sync.
int write_new_temp(std::string& path_template, const void* bytes, size_t n, mode_t mode, bool sync) {
    // mkostemp opens with O_CREAT|O_EXCL and mode 0600; fchmod gives the file its own mode.
    int fd = ::mkostemp(path_template.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // The chain stops at the first failing step, leaving that step's errno to be saved. The fsync
    // comes last so that it covers both the mode and the bytes.
    bool ok = (mode == 0600 || ::fchmod(fd, mode) == 0) && write_all(fd, bytes, n) && (!sync || ::fsync(fd) == 0);
    int saved = errno;
    // The file is closed in every case, but a close error counts only when nothing failed earlier,
    // so the caller sees the first cause.
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) return 0;
    ::unlink(path_template.c_str());
    errno = saved;
    return -1;
}

}  // namespace

int write_synced_temp(std::string& path_template, const void* bytes, size_t n, mode_t mode) {
    return write_new_temp(path_template, bytes, n, mode, true);
}

int sync_folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and a bare "b" gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok ? 0 : -1;
}

int replace_synced(const std::string& path, std::string& temp_template, const void* bytes, size_t n,
                   mode_t mode) {
    // The contents must be on disk before the rename; otherwise a crash could leave path naming a
    // file whose data never arrived.
    if (write_synced_temp(temp_template, bytes, n, mode) != 0) return -1;
    if (::rename(temp_template.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp_template.c_str());
        errno = saved;
        return -1;
    }
    return sync_folder_of(path);
}

int write_temp(std::string& path_template, const void* bytes, size_t n, mode_t mode) {
    return write_new_temp(path_template, bytes, n, mode, false);
}

int write_synced_temps(std::vector<TempWrite>& files, mode_t mode) {
    std::vector<int> fds;
    fds.reserve(files.size());
    bool ok = true;
    int saved = 0;
    for (TempWrite& f : files) {
        int fd = ::mkostemp(f.path_template.data(), O_CLOEXEC);
        if (fd < 0) {
            ok = false;
            saved = errno;
            break;
        }
        // Recorded before any later step can fail, so fds[k] always belongs to files[k] and the
        // cleanup below reaches this file too.
        fds.push_back(fd);
        if (::fchmod(fd, mode) != 0 || !write_all(fd, f.bytes, f.n)) {
            ok = false;
            saved = errno;
            break;
        }
        // Only a head start for the sync below; a refusal changes nothing.
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Every descriptor is closed even after a failure; only the remaining syncs are skipped, since
    // the files will be removed anyway.
    for (int fd : fds) {
        if (ok && ::fsync(fd) != 0) {
            ok = false;
            saved = errno;
        }
        if (::close(fd) != 0 && ok) {
            ok = false;
            saved = errno;
        }
    }
    if (ok) return 0;
    // Counts the opened files, not the requested ones: if the third of five cannot be created,
    // only the first two are unlinked, as the other templates name nothing made here.
    for (size_t k = 0; k < fds.size(); ++k) ::unlink(files[k].path_template.c_str());
    errno = saved;
    return -1;
}
