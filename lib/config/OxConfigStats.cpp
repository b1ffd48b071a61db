// The change times of a database configuration.
#include "config/OxConfigStats.h"

#include <sys/stat.h>

#include "stream/NetStream.h"

int64_t OxConfigStats::file_time(const string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool OxConfigStats::isMasterFileChanged() const {
    return file_time(masterFile_) != masterFileTime_;
}

int OxConfigStats::route(NetStream& s) {
    return s.route(masterFile_) && s.route(masterFileTime_) && s.route(dbUpdated_);
}
