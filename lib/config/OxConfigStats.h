// The change times a configuration read from the configuration database was read at: Oxbar.cfg's and the
// database's. The configurator compares them with the database's own to learn whether a master is behind.
#pragma once

#include <cstdint>
#include <utility>

#include "util/RefCounted.h"
#include "util/String.h"

class NetStream;

class OxConfigStats : public RefCounted {
  public:
    // The stream's route word while the statistics are written.
    static constexpr unsigned kRouteWord = 0xD900000D;

    OxConfigStats() = default;
    OxConfigStats(string masterFile, int64_t masterFileTime, int64_t dbUpdated)
        : masterFile_(std::move(masterFile)), masterFileTime_(masterFileTime), dbUpdated_(dbUpdated) {}

    const string& masterFile() const { return masterFile_; }
    // Oxbar.cfg's modification time in nanoseconds (-1: it could not be read).
    int64_t masterFileTime() const { return masterFileTime_; }
    // The database's last change (TOX_Cluster.updated).
    int64_t dbUpdated() const { return dbUpdated_; }

    // True when Oxbar.cfg changed (or vanished) since it was read.
    bool isMasterFileChanged() const;
    // True when other's database time differs from this one's.
    bool dbTimesDiffer(const OxConfigStats& other) const { return dbUpdated_ != other.dbUpdated_; }

    // The file's modification time in nanoseconds, -1 when it cannot be read.
    static int64_t file_time(const string& path);

    // Master file name, its time, the database's time (both 64-bit).
    int route(NetStream& s);

  protected:
    const char* ref_name() const override { return "OxConfigStats"; }

  private:
    string masterFile_;
    int64_t masterFileTime_ = -1;
    int64_t dbUpdated_ = 0;
};
