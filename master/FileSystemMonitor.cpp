// The file-system monitor and the master's set-up of it.
#include "master/FileSystemMonitor.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "master/Master.h"
#include "thread/Thread.h"

namespace {

constexpr uint64_t kConfigFlag = 0x4000000ULL;  // the configuration debug flag
// Compared with the f_type of statfs in create_monitor, where a match means that no inode monitor
// is made for the directory.
constexpr long kReiserMagic = 0x52654973;

// Copies the bytes of f_fsid because the members of that type are not portable to name. The two
// words serve as text for the log and the messages; the comparison of file systems is made on the
// raw bytes in sameFileSystem.
string fsid_words(const struct statfs& st) {
    int words[2];
    std::memcpy(words, &st.f_fsid, sizeof words);
    return string::format("%x %x", static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]));
}

}  // namespace

// Divides by 1024 until the value is below 1024, so 1536 with "B" gives "1.500 KB" and 1023 gives
// "1023 B". With an empty label 1536 stays "1536", which is how inode counts are shown. A negative
// value never enters the loop and is printed as it is.
string fs_scaled(int64_t value, const string& unitLabel) {
    if (unitLabel.empty()) return string::format("%" PRId64, value);
    static constexpr const char* kUnits[] = {"", "K", "M", "G", "T", "P", "E"};
    double v = static_cast<double>(value);
    int u = 0;
    // The bound on u keeps the index inside kUnits. The largest int64_t is about 8 E, so the value
    // itself also ends the loop by then.
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    // An undivided value is printed from the integer, without decimals.
    if (u == 0) return string::format("%" PRId64 " %s", value, unitLabel.c_str());
    return string::format("%.3f %s%s", v, kUnits[u], unitLabel.c_str());
}

// "logs/MasterLog" gives "logs/", "MasterLog" gives ".", and "/x" gives "/". The result is never
// empty, which start_fs_monitor relies on, since it takes an empty directory as one not to be
// watched.
string fs_directory_of(const string& path) {
    int slash = -1;
    for (int i = 0; i < path.length(); ++i)
        if (path[i] == '/') slash = i;
    return slash < 0 ? string(".") : path.substr(0, slash + 1);
}

// ---- thresholds ----

Threshhold::Threshhold(const string& name, const string& unitLabel, int64_t lower, int64_t upper,
                       FsActions* actions)
    : name_(name),
      unit_label_(unitLabel),
      lower_(lower),
      upper_(upper),
      actions_(actions),
      previous_(lower + 1) {}

// state_ is 1 while the low action is armed and 0 while the high one is. With bounds 100 and 200,
// a first value of 90 fires lowAction (the previous value starts at 101), 150 then does nothing,
// and 210 fires highAction and arms the low one again. Values that waver around 100 therefore give
// one message, not one at each check. A value equal to a bound has not crossed it.
void Threshhold::check(int64_t value, const string& description) {
    // Set before the actions run, because message() prints current_ as the present value.
    current_ = value;
    if (state_ == 1 && previous_ >= lower_ && value < lower_) {
        lowAction(description);
        state_ = 0;
    }
    // Cannot fire in the same check as the low test: that one needs a value below lower_, and with
    // the previous value between the bounds this one needs a value above upper_.
    if (state_ == 0 && previous_ <= upper_ && value > upper_) {
        highAction(description);
        state_ = 1;
    }
    // Must stay after both tests. Set earlier, it would equal value, and no crossing would ever be
    // seen.
    previous_ = value;
}

// A threshold without actions sends no mail; its callers have already written the text to the log.
void Threshhold::tellAdministrator(const string& subject, const string& text) {
    if (actions_) actions_->mail(subject, text);
}

// The verb carries its own spaces at both ends, as nothing is put between the parts. A bound of
// 1048576 with the label "B" reads "1.000 MB"; with an empty label it is the plain number.
string Threshhold::message(const string& description, const char* verb, int64_t bound) const {
    return description + "\n" + name_ + verb + fs_scaled(bound, unit_label_) + "\nit is currently at " +
           fs_scaled(current_, unit_label_);
}

// Logs and mails only; no daemon or log is touched at this level.
void NotifyThreshhold::lowAction(const string& description) {
    const string text =
        message(description, " has fallen below the specified lower Notify threshhold of ", lower_);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(name_ + " Low", text);
}

// Reached through check() only after a lowAction, since state_ must be 0, so a file system that
// was never low sends no recovery mail.
void NotifyThreshhold::highAction(const string& description) {
    const string text =
        message(description, " has recovered and is now above specified upper Notify threshhold of ", upper_);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator("Filesystem Space recovered", text);
}

// Does both directions so that the texts and the orders stay paired. The drain or resume orders go
// out while the text is built, then the text is logged and mailed, and last the logs, savelogs and
// accounting are switched.
void SuspendThreshhold::act(const string& description, bool low) {
    string text =
        low ? message(description, " has fallen below the specified lower Suspend threshhold of ", lower_)
            : message(description, " has risen above the upper Suspend threshhold of ", upper_);
    struct Part {
        unsigned bit;
        const char* stopped;
        const char* resumed;
    };
    // One row for each bit of affects_, with the sentence for going low and the one for recovery.
    // A new bit needs a row here and, unless it is a daemon order in the loop, a switch at the end
    // of act().
    static constexpr Part kParts[] = {
        {kLogs, "\nOxbarrow logs are being stopped", "\nOxbarrow logs are being resumed"},
        {kSavelogs, "\nOxbarrow savelogs are being stopped", "\nOxbarrow savelogs are being resumed"},
        {kSchedd, "\nSchedd is being drained", "\nSchedd is being resumed"},
        {kStartd, "\nStartd is being drained", "\nStartd is being resumed"},
        {kHistory, "\nAccounting is being turned off", "\nAccounting is being turned on"},
        {kResHistory, "\nReservation accounting is being turned off",
         "\nReservation accounting is being turned on"},
    };
    for (const Part& p : kParts) {
        // Parts whose directory is not on this file system are left alone. With only the spool on
        // it, affects_ is 4: the schedd is drained and logs and accounting go on.
        if (!(affects_ & p.bit)) continue;
        text = text + (low ? p.stopped : p.resumed);
        if (actions_ && p.bit == kSchedd) low ? actions_->drain(1) : actions_->resume(1);
        if (actions_ && p.bit == kStartd) low ? actions_->drain(4) : actions_->resume(4);
    }
    // On the way down this must come before enableLogs(0), or the reason for the stop would be
    // written to logs already stopped.
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(low ? "Oxbarrow suspended" : "Oxbarrow resumed", text);
    if (!actions_) return;
    // The four switches take the wanted setting, so low space (low true) becomes 0, off.
    const int on = low ? 0 : 1;
    if (affects_ & kLogs) actions_->enableLogs(on);
    if (affects_ & kSavelogs) actions_->enableSavelogs(on);
    if (affects_ & kHistory) actions_->enableAccounting(on);
    if (affects_ & kResHistory) actions_->enableReservationAccounting(on);
}

void SuspendThreshhold::lowAction(const string& description) {
    act(description, true);
}

void SuspendThreshhold::highAction(const string& description) {
    act(description, false);
}

// Has no highAction of its own, so the empty one of the base class runs if space returns; a
// shutdown once begun is not called back from here.
void TerminateThreshhold::lowAction(const string& description) {
    const string text =
        "Oxbarrow is being terminated because " +
        message(description, " has fallen below the specified lower Terminate threshhold of ", lower_);
    // The one message is logged even while the logs are stopped.
    const int was = actions_ ? actions_->enableLogs(1) : 1;
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    // Puts the logs back as they were. A former setting of 1 needs nothing, and without actions
    // was is 1, so this is passed over.
    if (actions_ && was == 0) actions_->enableLogs(0);
    tellAdministrator("Oxbarrow terminated", text);
    // Comes last, after the log line and the mail, so that both are issued before the shutdown
    // begins.
    if (actions_) actions_->terminate();
}

// ---- monitors ----

FileSystemMonitor::FileSystemMonitor(const string& dir) {
    directories_.push_back(dir);
    // Fills stats_ at once, because sameFileSystem compares against its f_fsid when the next
    // directory is looked up, long before the first check.
    refresh();
}

// A directory that serves two purposes, such as logs and savelogs together, is listed once in the
// description.
void FileSystemMonitor::addDir(const string& dir) {
    for (const string& d : directories_)
        if (d == dir) return;
    directories_.push_back(dir);
}

// Takes ownership. The order of adding is the order in which check() runs the thresholds.
void FileSystemMonitor::addThreshhold(std::unique_ptr<Threshhold> t) {
    thresholds_.push_back(std::move(t));
}

int FileSystemMonitor::refresh() {
    if (directories_.empty() || test_stats_) return 1;
    // The first directory stands for all of them, as create_monitor adds a further one only when
    // its f_fsid is the same.
    return ::statfs(directories_[0].c_str(), &stats_) == 0 ? 1 : 0;
}

// This and the five setters below pass the flag to the thresholds held now and keep no copy.
// Thresholds must be added first, or they miss it. Only SuspendThreshhold acts on the flags; the
// others inherit empty setters.
void FileSystemMonitor::setLogs(int on) {
    for (auto& t : thresholds_) t->setLogs(on);
}
void FileSystemMonitor::setSavelogs(int on) {
    for (auto& t : thresholds_) t->setSavelogs(on);
}
void FileSystemMonitor::setSchedd(int on) {
    for (auto& t : thresholds_) t->setSchedd(on);
}
void FileSystemMonitor::setStartd(int on) {
    for (auto& t : thresholds_) t->setStartd(on);
}
void FileSystemMonitor::setHistory(int on) {
    for (auto& t : thresholds_) t->setHistory(on);
}
void FileSystemMonitor::setReservationHistory(int on) {
    for (auto& t : thresholds_) t->setReservationHistory(on);
}

// Compares the id, not the path, so two directories on one mount share a monitor and its messages.
bool FileSystemMonitor::sameFileSystem(const struct statfs& st) const {
    return std::memcmp(&st.f_fsid, &stats_.f_fsid, sizeof st.f_fsid) == 0;
}

void FileSystemMonitor::check() {
    static constexpr const char* kFn = "virtual void FileSystemMonitor::check()";
    if (!refresh()) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 kFn, directories_.empty() ? "" : directories_[0].c_str(), std::strerror(errno));
        // The thresholds are not called, so their previous value and state stay, and the next good
        // check is compared with the last good one.
        return;
    }
    // Built once, at the first check that gets statistics; a directory added after that would not
    // appear in the text. The ids are hexadecimal and the directories are joined by ", ".
    if (description_.empty()) {
        description_ = "Filesystem ID = " + fsid_words(stats_) + "\nDirectory(ies) =";
        for (size_t i = 0; i < directories_.size(); ++i)
            description_ = description_ + (i == 0 ? "" : ", ") + directories_[i];
    }
    // Read once, so that the log line and all thresholds judge the same number.
    const int64_t v = value();
    const string shown = fs_scaled(v, unitLabel());
    if (*unitLabel())
        dprintfx(D_ALWAYS, "%s: FileSystemMonitor for %s is %s bytes\n", kFn, description_.c_str(),
                 shown.c_str());
    else
        dprintfx(D_ALWAYS, "%s: FileSystemMonitor for %s is %s\n", kFn, description_.c_str(), shown.c_str());
    for (auto& t : thresholds_) t->check(v, description_);
}

int64_t FileSystemSizeMonitor::value() const {
    return static_cast<int64_t>(stats_.f_bsize) * static_cast<int64_t>(stats_.f_bavail);
}

int64_t FileSystemInodeMonitor::value() const {
    return static_cast<int64_t>(stats_.f_ffree);
}

namespace {

// Finds or makes the monitor of dir's file system. M and inodes must agree, and list may hold
// monitors of type M only, because a found entry is cast to M without a check. The list owns the
// result; the caller gets a plain pointer and sees from the growth of the list whether it is new.
template <typename M>
M* create_monitor(const string& dir, std::vector<std::unique_ptr<FileSystemMonitor>>& list, bool inodes) {
    const char* fn = inodes ? "static FileSystemInodeMonitor* FileSystemInodeMonitor::create(string&, "
                              "UiList<FileSystemMonitor>&)"
                            : "static FileSystemSizeMonitor* FileSystemSizeMonitor::create(string&, "
                              "UiList<FileSystemMonitor>&)";
    struct statfs st {};
    if (::statfs(dir.c_str(), &st) != 0) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", fn,
                 inodes ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor", dir.c_str(),
                 std::strerror(errno));
        return nullptr;
    }
    int words[2];
    std::memcpy(words, &st.f_fsid, sizeof words);
    if (inodes) {
        // Tested before the list is searched, so such a file system never gets an inode monitor;
        // its size monitor is not affected.
        if (static_cast<long>(st.f_type) == kReiserMagic) {
            dprintfx(D_ALWAYS,
                     "Inode monitoring will not be performed on %s because it is a Reiser Filesystem which "
                     "does not "
                     "limit the number of inodes.\n",
                     dir.c_str());
            return nullptr;
        }
        dprintfx(D_ALWAYS, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", fn, dir.c_str(),
                 static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]),
                 static_cast<unsigned>(st.f_type));
    } else {
        dprintfx(D_ALWAYS, "%s: FileSystem id for %s is %x-%x\n", fn, dir.c_str(),
                 static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]));
    }
    for (auto& m : list) {
        if (m->sameFileSystem(st)) {
            m->addDir(dir);
            // Valid only while the list is of one kind, which is why start_fs_monitor keeps sizes
            // and inodes apart until every directory is placed.
            return static_cast<M*>(m.get());
        }
    }
    dprintfx(D_ALWAYS, "%s: creating new %s\n", fn,
             inodes ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor");
    auto fresh = std::make_unique<M>(dir);
    // Taken before the move empties fresh. It stays valid as the list grows, since the vector then
    // moves the owning pointers and not the monitors.
    M* raw = fresh.get();
    list.push_back(std::move(fresh));
    return raw;
}

}  // namespace

FileSystemSizeMonitor* FileSystemSizeMonitor::create(const string& dir,
                                                     std::vector<std::unique_ptr<FileSystemMonitor>>& list) {
    return create_monitor<FileSystemSizeMonitor>(dir, list, false);
}

FileSystemInodeMonitor* FileSystemInodeMonitor::create(
    const string& dir, std::vector<std::unique_ptr<FileSystemMonitor>>& list) {
    return create_monitor<FileSystemInodeMonitor>(dir, list, true);
}

// ---- the timer ----

FileSystemIntervalTimer::FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors,
                                                 int minutes)
    : monitors_(std::move(monitors)), minutes_(minutes) {}

// Stops here, before monitors_ is destroyed, so that no check runs on monitors already gone.
FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    stop();
}

// Runs the size monitors before the inode ones, the order in which start_fs_monitor joins the
// lists.
void FileSystemIntervalTimer::work() {
    for (auto& m : monitors_) m->check();
}

void FileSystemIntervalTimer::destroy() {
    stop();
}

// Owns the timer passed in, which must come from new. stop() is called twice on this path, by
// destroy() and again by the destructor, so it has to bear a second call.
void FileSystemIntervalTimer::destroy(void* timer) {
    auto* t = static_cast<FileSystemIntervalTimer*>(timer);
    t->destroy();
    delete t;
}

// ---- the master's part ----

namespace {

class MasterFsActions : public FsActions {
  public:
    explicit MasterFsActions(Master& m) : m_(m) {}
    void mail(const string& subject, const string& text) override {
        // mail_to_admin gets local copies, so the caller's const strings are out of its reach.
        string s = subject, t = text;
        m_.mail_to_admin(s, t, 0);
    }
    void drain(int destination) override { m_.sendDrainCommand(destination); }
    void resume(int destination) override { m_.sendResumeCommand(destination); }
    // The former setting must be passed back, as TerminateThreshhold uses it to restore the logs.
    int enableLogs(int on) override { return m_.enableLogs(on); }
    void enableSavelogs(int on) override { m_.enableSavelogs(on); }
    void enableAccounting(int on) override { m_.enableAccounting(on); }
    void enableReservationAccounting(int on) override { m_.enableReservationAccounting(on); }
    // A file system too full to go on ends the master as a failure.
    void terminate() override { m_.beginShutdown(1); }

  private:
    Master& m_;
};

}  // namespace

// Made on the first call and bound to the Master of that call. It lives to the end of the program,
// so the plain pointers held by the thresholds stay valid even while an old timer is being
// destroyed on another thread.
FsActions& Master::fsActions() {
    static MasterFsActions actions(*this);
    return actions;
}

// Replaces any earlier timer by one built from the present configuration, so it can be called
// again after the settings change. It sets up monitors and thresholds; the checks themselves begin
// in startFsChecks.
void Master::start_fs_monitor() {
    static constexpr const char* kFn = "void Master::start_fs_monitor()";
    OxConfig* cfg = config_;
    // Returns before the old timer is touched, so without a cluster an existing watch goes on.
    if (!cfg || !cfg->cluster()) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", kFn);
        return;
    }
    if (fsTimer) {
        FileSystemIntervalTimer* old = fsTimer;
        // Cleared before the old timer is handed over, so that startFsChecks finds null and not a
        // timer about to be deleted. The stop waits for the timer to become inactive, hence the
        // separate thread.
        fsTimer = nullptr;
        const int rc = Thread::start(Thread::default_attrs, &FileSystemIntervalTimer::destroy, old, 0,
                                     "FileSystemIntervalTimer::destroy");
        // Without a thread the old timer goes here, so that two timers never watch at once.
        if (rc < 0) FileSystemIntervalTimer::destroy(old);
    }
    const int minutes = cfg->get_int(Kw::FS_INTERVAL);
    // The old timer is already given up here, so an interval of 0 turns off a watch that was
    // running.
    if (minutes < 1) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
                 kFn, minutes);
        return;
    }
    // In each pair first is the lower bound and second the upper, as the threshold constructors
    // below take them.
    const auto size_n = cfg->get_bounds(Kw::FS_NOTIFY), size_s = cfg->get_bounds(Kw::FS_SUSPEND),
               size_t_ = cfg->get_bounds(Kw::FS_TERMINATE), ino_n = cfg->get_bounds(Kw::INODE_NOTIFY),
               ino_s = cfg->get_bounds(Kw::INODE_SUSPEND), ino_t = cfg->get_bounds(Kw::INODE_TERMINATE);

    // The directories, empty where the condition does not hold.
    Stanza* self = cfg->find_stanza(netConfig().hostName, kStanzaMachine, kFn);
    // Without a stanza for this machine both flags are false, and then the spool, execute and both
    // history directories go unwatched.
    const bool schedd = self && self->get_bool(SKey::schedd_host);
    const bool startd = self && self->get_bool(SKey::startd);
    // Gives back the reference under the same label it was found with; self must not be used after
    // this.
    if (self) self->rel_ref(kFn);
    const std::vector<string>& acct = cfg->get_list(Kw::ACCT);
    bool job_acct = false, res_acct = false;
    // The two flags are independent: a list with both "a_on" and "A_RES" sets both, as case is
    // ignored.
    for (const string& a : acct) {
        job_acct = job_acct || equals_nocase(a, "A_ON");
        res_acct = res_acct || equals_nocase(a, "A_RES");
    }
    string log_dir = cfg->get_string(Kw::LOG);
    // Falls back to the directory of the master's own log. This entry is therefore never empty,
    // and its row in kRows needs no text for the unwatched case.
    if (log_dir.empty()) log_dir = fs_directory_of(masterLog);
    // Same order as kRows, since one index serves both. The history settings name files and are
    // cut to their directory; they are tested for empty first, because fs_directory_of would turn
    // an empty path into "." and the current directory would be watched.
    const string dirs[6] = {
        log_dir,
        cfg->get_string(Kw::SAVELOGS),
        schedd ? cfg->get_string(Kw::SPOOL) : string(),
        startd ? cfg->get_string(Kw::EXECUTE) : string(),
        schedd && job_acct && !cfg->get_string(Kw::HISTORY).empty()
            ? fs_directory_of(cfg->get_string(Kw::HISTORY))
            : string(),
        schedd && res_acct && !cfg->get_string(Kw::RESERVATION_HISTORY).empty()
            ? fs_directory_of(cfg->get_string(Kw::RESERVATION_HISTORY))
            : string(),
    };
    dprintfx(kConfigFlag,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s "
             "bytes\n\tFilesystem "
             "Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes to %s "
             "bytes "
             "\n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes to "
             "%s bytes "
             "\n\tInode Size Terminate range = %s bytes to %s bytes \n",
             kFn, minutes, minutes == 1 ? "" : "s", fs_scaled(size_n.first, "B").c_str(),
             fs_scaled(size_n.second, "B").c_str(), fs_scaled(size_s.first, "B").c_str(),
             fs_scaled(size_s.second, "B").c_str(), fs_scaled(size_t_.first, "B").c_str(),
             fs_scaled(size_t_.second, "B").c_str(), fs_scaled(ino_n.first, "").c_str(),
             fs_scaled(ino_n.second, "").c_str(), fs_scaled(ino_s.first, "").c_str(),
             fs_scaled(ino_s.second, "").c_str(), fs_scaled(ino_t.first, "").c_str(),
             fs_scaled(ino_t.second, "").c_str());

    // What differs from one directory to the next: the setter that marks its part in the
    // thresholds, and the log texts. A null unwatched text means nothing is logged when the
    // directory is empty. init is used as a format and must keep its one %s for the directory.
    struct Row {
        void (FileSystemMonitor::*flag)(int);
        const char* unwatched;
        const char* init;
        const char* sizeNew;
        const char* sizeOld;
        const char* inoNew;
        const char* inoOld;
    };
    static const Row kRows[6] = {
        {&FileSystemMonitor::setLogs, nullptr, "Initializing file system monitor for log directory: %s\n",
         "Create filesystem object for log files\n", "Found existing filesystem object for log files\n",
         "Create inode object for log files\n", "Found existing inode object for log files\n"},
        {&FileSystemMonitor::setSavelogs, "savelogs is empty -- will not monitor\n",
         "Initializing file system monitor for savelogs directory: %s\n",
         "Create filesystem object for savelog files\n",
         "Found existing filesystem object for savelog files\n", "Create inode object for savelog files\n",
         "Found existing inode object for savelog files\n"},
        {&FileSystemMonitor::setSchedd, "Schedd not running here -- will not monitor spool\n",
         "Initializing file system monitor for spool directory: %s\n", "Create filesystem object for spool\n",
         "Found existing filesystem object for spool\n", "Create inode object for spool\n",
         "Found existing inode object for spool\n"},
        {&FileSystemMonitor::setStartd, "Startd not running here -- will not monitor execute directory\n",
         "Initializing file system monitor for execute directory: %s\n",
         "Create filesystem object for executable files\n",
         "Found existing filesystem object for executable files\n",
         "Create inode object for executable files\n", "Found existing inode object for executable files\n"},
        {&FileSystemMonitor::setHistory, "Accounting not enabled here -- will not monitor history file\n",
         "Initializing file system monitor for history directory: %s\n",
         "Create filesystem object for history directory\n",
         "Found existing filesystem object for history directory\n",
         "Create inode object for history directory\n",
         "Found existing inode object for history directory\n"},
        {&FileSystemMonitor::setReservationHistory,
         "Reservation accounting not enabled here -- will not monitor reservation history file\n",
         "Initializing file system monitor for reservation history directory: %s\n",
         "Create filesystem object for reservation history directory\n",
         "Found existing filesystem object for reservation history directory\n",
         "Create inode object for reservation history directory\n",
         "Found existing inode object for reservation history directory\n"},
    };
    FsActions* actions = &fsActions();
    // Two lists, because the lookup matches by file system id alone; in one list the inode lookup
    // would find the size monitor.
    std::vector<std::unique_ptr<FileSystemMonitor>> sizes, inodes;
    for (int i = 0; i < 6; ++i) {
        const Row& row = kRows[i];
        if (dirs[i].empty()) {
            if (row.unwatched) dprintfx(D_ALWAYS, "%s", row.unwatched);
            continue;
        }
        dprintfx(D_ALWAYS, row.init, dirs[i].c_str());
        // The size before the call tells a new monitor from a found one. If spool and logs share a
        // file system, the spool leaves the size at 1 and only adds its flag.
        const size_t had = sizes.size();
        if (FileSystemMonitor* m = FileSystemSizeMonitor::create(dirs[i], sizes)) {
            // A found monitor already has its three thresholds; a second set would send each mail
            // and order twice.
            if (sizes.size() > had) {
                // Terminate is added first, so when one check crosses several lower bounds the
                // shutdown is asked for before the suspend and notify actions run.
                m->addThreshhold(std::make_unique<TerminateThreshhold>("File System Size", "B", size_t_.first,
                                                                       size_t_.second, actions));
                m->addThreshhold(std::make_unique<SuspendThreshhold>("File System Size", "B", size_s.first,
                                                                     size_s.second, actions));
                m->addThreshhold(std::make_unique<NotifyThreshhold>("File System Size", "B", size_n.first,
                                                                    size_n.second, actions));
            }
            (m->*row.flag)(1);
            dprintfx(D_ALWAYS, "%s", sizes.size() > had ? row.sizeNew : row.sizeOld);
        }
        const size_t had_i = inodes.size();
        // Independent of the size monitor: null here, for example on a file system without an
        // inode limit, still leaves the size watched.
        if (FileSystemMonitor* m = FileSystemInodeMonitor::create(dirs[i], inodes)) {
            if (inodes.size() > had_i) {
                m->addThreshhold(std::make_unique<TerminateThreshhold>("Available Inodes", "", ino_t.first,
                                                                       ino_t.second, actions));
                m->addThreshhold(std::make_unique<SuspendThreshhold>("Available Inodes", "", ino_s.first,
                                                                     ino_s.second, actions));
                m->addThreshhold(std::make_unique<NotifyThreshhold>("Available Inodes", "", ino_n.first,
                                                                    ino_n.second, actions));
            }
            (m->*row.flag)(1);
            dprintfx(D_ALWAYS, "%s", inodes.size() > had_i ? row.inoNew : row.inoOld);
        }
    }
    // Joined only after the loop, since from here on the list mixes both kinds and create must not
    // search it.
    for (auto& m : inodes) sizes.push_back(std::move(m));
    // The timer takes over all monitors and, through them, the thresholds. It is freed by the
    // static destroy when start_fs_monitor runs again.
    fsTimer = new FileSystemIntervalTimer(std::move(sizes), minutes);
    // At start-up the first check waits for the daemons (startFsChecks), so that its orders reach them.
    if (fsChecksStarted) startFsChecks();
}

void Master::startFsChecks() {
    // Set even when there is no timer, so that a later start_fs_monitor starts its checks itself.
    fsChecksStarted = true;
    if (!fsTimer) return;
    // Minutes to milliseconds: 5 becomes 300000. start_fs_monitor makes no timer for less than one
    // minute, so the interval is never 0.
    fsTimer->update_interval(fsTimer->minutes() * 60000);
    fsTimer->wakeup();
}
