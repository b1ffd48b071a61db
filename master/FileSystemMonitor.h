// The master's watch of the file systems that hold the daemons' directories: free space and free inodes
// against three pairs of bounds (Notify, Suspend, Terminate), checked by an interval timer.
#pragma once

#include <sys/statfs.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "thread/IntervalTimer.h"
#include "util/String.h"

// What the thresholds do to the outside world; the master's implementation sends its orders, a test's records
// them.
class FsActions {
  public:
    virtual ~FsActions() = default;
    virtual void mail(const string& subject, const string& text) = 0;
    // The destinations of the drain and resume orders: 1 schedd, 4 startd.
    virtual void drain(int destination) = 0;
    virtual void resume(int destination) = 0;
    // Answers the former setting (1 on, 0 off).
    virtual int enableLogs(int on) = 0;
    virtual void enableSavelogs(int on) = 0;
    virtual void enableAccounting(int on) = 0;
    virtual void enableReservationAccounting(int on) = 0;
    // Ends the master as a failure.
    virtual void terminate() = 0;
};

// A value as the settings and messages show it: bytes scaled (" B", " KB", ...), other counts plain.
string fs_scaled(int64_t value, const string& unitLabel);

// One pair of bounds on one value of a file system. An action fires only when two consecutive checks lie on
// either side of a bound; a new threshold starts above, with the value before just above the lower bound,
// so that a file system already below it triggers at the first check.
class Threshhold {
  public:
    Threshhold(const string& name, const string& unitLabel, int64_t lower, int64_t upper, FsActions* actions);
    virtual ~Threshhold() = default;

    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(const string&) {}
    virtual void highAction(const string&) {}

    // The crossing test of one check.
    void check(int64_t value, const string& description);
    void tellAdministrator(const string& subject, const string& text);

    const string& name() const { return name_; }
    int state() const { return state_; }
    int64_t current() const { return current_; }

  protected:
    // "<description>\n<name> has <verb> <which> threshhold of <bound>\nit is currently at <current>".
    string message(const string& description, const char* verb, int64_t bound) const;

    string name_;
    string unit_label_;
    int64_t current_ = 0;
    int64_t lower_;
    int64_t upper_;
    FsActions* actions_;
    int64_t previous_;
    int state_ = 1;
};

class NotifyThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    void lowAction(const string& description) override;
    void highAction(const string& description) override;
};

class SuspendThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    // Bits of affects.
    enum : unsigned { kLogs = 1, kSavelogs = 2, kSchedd = 4, kStartd = 8, kHistory = 16, kResHistory = 32 };
    void setLogs(int on) override { set(kLogs, on); }
    void setSavelogs(int on) override { set(kSavelogs, on); }
    void setSchedd(int on) override { set(kSchedd, on); }
    void setStartd(int on) override { set(kStartd, on); }
    void setHistory(int on) override { set(kHistory, on); }
    void setReservationHistory(int on) override { set(kResHistory, on); }
    void lowAction(const string& description) override;
    void highAction(const string& description) override;
    unsigned affects() const { return affects_; }

  private:
    void set(unsigned bit, int on) { affects_ = (on & 1) ? (affects_ | bit) : (affects_ & ~bit); }
    void act(const string& description, bool low);
    unsigned affects_ = 0;
};

class TerminateThreshhold : public Threshhold {
  public:
    using Threshhold::Threshhold;
    void lowAction(const string& description) override;
};

// The file system of one or more directories, with its thresholds.
class FileSystemMonitor {
  public:
    explicit FileSystemMonitor(const string& dir);
    virtual ~FileSystemMonitor() = default;

    void addDir(const string& dir);
    void addThreshhold(std::unique_ptr<Threshhold> t);
    // statfs of the first directory into the statistics; 1 on success or without a directory, else 0.
    int refresh();
    void setLogs(int on);
    void setSavelogs(int on);
    void setSchedd(int on);
    void setStartd(int on);
    void setHistory(int on);
    void setReservationHistory(int on);
    // One check: the value against every threshold in order (skipped, logged, when statfs fails).
    void check();
    // The watched value of the last statistics.
    virtual int64_t value() const = 0;
    virtual const char* unitLabel() const = 0;
    bool sameFileSystem(const struct statfs& st) const;

    const std::vector<string>& directories() const { return directories_; }
    const std::vector<std::unique_ptr<Threshhold>>& thresholds() const { return thresholds_; }
    const string& description() const { return description_; }
    // For tests: the statistics every later check reads in place of the file system's.
    void setStatistics(const struct statfs& st) {
        stats_ = st;
        test_stats_ = true;
    }

  protected:
    std::vector<string> directories_;
    std::vector<std::unique_ptr<Threshhold>> thresholds_;
    string description_;
    struct statfs stats_ {};
    bool test_stats_ = false;

    friend class FsMonitorTestAccess;
};

class FileSystemSizeMonitor : public FileSystemMonitor {
  public:
    using FileSystemMonitor::FileSystemMonitor;
    int64_t value() const override;
    const char* unitLabel() const override { return "B"; }
    // The monitor of list that watches dir's file system (dir added to it), else a new one appended; null
    // when statfs fails.
    static FileSystemSizeMonitor* create(const string& dir,
                                         std::vector<std::unique_ptr<FileSystemMonitor>>& list);
};

class FileSystemInodeMonitor : public FileSystemMonitor {
  public:
    using FileSystemMonitor::FileSystemMonitor;
    int64_t value() const override;
    const char* unitLabel() const override { return ""; }
    // As the size monitor's; also null on a file system that does not limit its inodes.
    static FileSystemInodeMonitor* create(const string& dir,
                                          std::vector<std::unique_ptr<FileSystemMonitor>>& list);
};

// Checks its monitors every interval on the timer thread.
class FileSystemIntervalTimer : public IntervalTimer {
  public:
    FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors, int minutes);
    ~FileSystemIntervalTimer() override;
    void IntervalAction() override { work(); }
    void work();
    // Stops the timer and waits until it is inactive (the caller deletes it).
    void destroy();
    // The same as a thread entry: destroys and deletes the timer.
    static void destroy(void* timer);
    int minutes() const { return minutes_; }
    const std::vector<std::unique_ptr<FileSystemMonitor>>& monitors() const { return monitors_; }

  private:
    std::vector<std::unique_ptr<FileSystemMonitor>> monitors_;
    int minutes_;
};

// The directory of a file: its path up to and including the last "/", or "." without one.
string fs_directory_of(const string& path);
