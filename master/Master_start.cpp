// The master's start-up checks, its settings and the start-up report.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "config/CmRecord.h"
#include "config/HostUser.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "db/ConfigDb.h"
#include "log/ErrorLog.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "master/Master.h"
#include "master/MasterHousekeeping.h"
#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "thread/Process.h"

extern char** environ;
extern int quietmode;
void release_waiting_parent();

namespace {

// A whole NAME=value entry rather than a bare path, because init_environ appends it to the
// environment as it stands.
constexpr const char* kDefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";
constexpr const char* kResmgrVersionFile = "/opt/zortekox/Oxbar/resmgr/vrmfFile";
constexpr const char* kSchedulerVersionFile = "/opt/zortekox/Oxbar/scheduler/vrmfFile";
constexpr const char* kResmgrBinDir = "/opt/zortekox/Oxbar/resmgr/full/bin";
constexpr int kMaxRestartsPerHour = 120;
constexpr int kDefaultHeartbeat = 300;
// A count, not seconds: with the default heartbeat of 300 s it gives a time-out of 6 * 300 = 1800
// s.
constexpr int kDefaultTimeoutCount = 6;
constexpr int kVersionLineMax = 8191;

// The commands whose versions -V lists, in order.
constexpr const char* kCommands[] = {
    "oxacctmrg", "oxacctval", "oxbind",    "oxcancel",  "oxcheckpriv",   "oxchres",     "oxclass",  "oxclusterauth",
    "oxconfig",  "oxctl",     "oxfavorjob", "oxfavoruser", "oxfs",        "oxhold",      "oxmkres",  "oxmodify",
    "oxmovejob", "oxmovespool", "oxpreempt", "oxprio",   "oxq",           "oxqres",      "oxrmres",  "oxrunscheduler",
    "oxspawn",   "oxspawn.stdio", "oxstatus", "oxsubmit", "oxsummary",    "oxuserproxy",
};
// The resource manager's commands that -E lists, in order.
constexpr const char* kResmgrCommands[] = {
    "oxracctmrg", "oxrclusterauth", "oxrconfig", "oxrctl", "oxrmovespool", "oxrq", "oxrstatus",
};

// The environments the master made and their texts: never freed, since the process's environment (or a
// copy the C library made of it) may still point into any of them.
std::deque<std::string>* environment_texts = new std::deque<std::string>;
// Both containers are deques because adding at the end leaves the elements already there in place.
// A vector of strings would move its strings when it grows, and a short text stored inside its
// string object would then leave a dangling pointer in the environment.
std::deque<std::vector<char*>>* environments = new std::deque<std::vector<char*>>;

// The first line of a file, at most kVersionLineMax characters; false when it cannot be read.
bool first_line(const char* path, std::string* out) {
    // An empty file counts as read: the result is true and the text is empty. False is kept for a
    // file that cannot be opened, which write_to_stderr takes as nothing to compare.
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, *out);
    if (out->size() > kVersionLineMax) out->resize(kVersionLineMax);
    return true;
}

// Runs path with one argument "-v" on the master's standard output and waits for it. The program is
// executed directly, never through a shell.
void run_version(const string& path) {
    // The child writes to the same standard output past this process's stdio buffer, so lines
    // still buffered here would otherwise come out after the child's.
    std::fflush(nullptr);
    Process p;
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-v"), nullptr};
    const int pid = p.spawnv(nullptr, -1, nullptr, path.c_str(), argv);
    // A program that cannot be started is passed over, so one missing command does not end the
    // version listing.
    if (pid <= 0) return;
    int st;
    // A signal may interrupt the wait, which is then taken up again. Any other error ends the
    // loop, and the exit status is not looked at.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

// ".oxrc" runs as the product user: the child gives up root before it executes the file.
class OxrcProcess : public Process {
public:
    // The identity is looked up before the spawn and only applied in the child, so the child needs
    // no lookup of the user's ids.
    OxrcProcess(uid_t uid, gid_t gid, const string& user) : uid_(uid), gid_(gid), user_(user) {}
    void initialize() override {
        // Without root the identity cannot be changed, so the file then runs as whatever user the
        // master runs as.
        if (::geteuid() != 0) return;
        // The group steps must come before setuid, since they need the root rights that setuid
        // gives up. A failure at any step ends the child before the file is executed; _exit is
        // used so that the master's exit handlers and stdio buffers, copied into the child, are
        // not run or flushed there. The parent sees it as an ordinary exit status of 127.
        if (::setgid(gid_) != 0 || ::initgroups(user_.c_str(), gid_) != 0 || ::setuid(uid_) != 0) ::_exit(127);
    }

private:
    uid_t uid_;
    gid_t gid_;
    string user_;
};

// A catalogue text written to out alone. The start-up report goes to standard output this way rather than by
// making out the process's default printer: the master's other threads may already be logging then (a notice
// to the central manager that cannot be sent), and their lines belong on standard error, not in the report.
void say(Printer* out, int set, int number, const char* dflt, ...) __attribute__((format(printf, 4, 5)));
// The format attribute on the declaration has the compiler check the arguments against dflt. A
// caller's arguments must therefore fit the default text, and a catalogue text that replaces it
// has to take the same ones.
void say(Printer* out, int set, int number, const char* dflt, ...) {
    string text;
    va_list ap;
    va_start(ap, dflt);
    vdprintfToBuf(&text, set, number, dflt, ap);
    va_end(ap);
    out->print(text);
}

void print_version_line(Printer* out, const char* name) {
    say(out, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", name, OX_RELEASE_TEXT, OX_BUILD_ID, OX_BUILD_DATE,
        OX_BUILD_PLATFORM, kProtocolVersion);
}

bool equal_ignoring_case(const string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// The callable form of print_version_line for other sources, as the function itself is local to
// this one.
void master_print_version_line(Printer* out, const char* name) { print_version_line(out, name); }

// Replaces the process environment by a copy the master owns, adding a default search path when
// none is found. The old array is only read until the new one is complete, so environ points to a
// terminated list at every moment.
void Master::init_environ() {
    dprintfx(1, "Entering Master::init_environ\n");
    std::vector<char*>& env = environments->emplace_back();
    bool has_path = false;
    // The pointer stored is to the characters of the string inside the deque, not to the caller's
    // text. Those strings must not be changed afterwards, as a longer text could move its
    // characters.
    auto keep = [&env](const char* text) { env.push_back(environment_texts->emplace_back(text).data()); };
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "PATH", 4) == 0) has_path = true;
        keep(*e);
    }
    if (!has_path) keep(kDefaultPath);
    // The terminator has to be in place before data() is taken: a later push_back could move the
    // array that environ points to.
    env.push_back(nullptr);
    environ = env.data();
    dprintfx(1, "New environment\n");
    for (char** e = environ; *e; ++e) {
        // The values may hold secrets: only the search path is logged whole, the others by name.
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            dprintfx(1, "%s\n", *e);
        } else {
            const char* eq = std::strchr(*e, '=');
            // The precision cuts the output at the equals sign: for HOME=/root it is 4 and only
            // HOME is logged. An entry without an equals sign is logged whole.
            dprintfx(1, "%.*s\n", eq ? static_cast<int>(eq - *e) : static_cast<int>(std::strlen(*e)), *e);
        }
    }
    dprintfx(1, "Leaving Master::init_environ\n");
}

// Runs .oxrc from the product user's home directory and waits for it to end. The result is 0 when
// there is nothing to run or the file is refused, -1 when it cannot be started or waited for, and
// otherwise the raw wait status. A script that exits with 1 thus gives 256, not 1.
int Master::run_oxbarrc() {
    Master* m = theMaster;
    if (!m || !m->config_) return 0;
    const string& user = m->config_->oxbar_cfg().userid;
    OxPasswd pw;
    if (getpwnam_ox(user.c_str(), &pw) != 0) return 0;
    const string path = pw.dir + "/.oxrc";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (!oxrc_may_run(st, pw.uid)) {
        dprintfx(1, "%s is not run: it must be a file owned by %s or root that others cannot write.\n", path.c_str(),
                 user.c_str());
        return 0;
    }
    // Flushed before the spawn so that output buffered here appears ahead of anything the script
    // writes.
    std::fflush(nullptr);
    OxrcProcess p(pw.uid, pw.gid, user);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int pid = p.spawnv(nullptr, -1, nullptr, path.c_str(), argv);
    if (pid <= 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Judges the result of a stat call, so it needs no file access of its own. A regular file of root
// with mode 0755 passes; the same file with mode 0757, a directory, or a file of some third user
// does not.
bool oxrc_may_run(const struct stat& st, uid_t productUid) {
    // Whoever can change the file runs a program as the product user.
    return S_ISREG(st.st_mode) && (st.st_uid == productUid || st.st_uid == 0) && (st.st_mode & S_IWOTH) == 0;
}

void Master::refuseStart() {
    // At start-up the refusals of this pass are all written before the process ends; afterwards the shutdown
    // runs on its own thread.
    if (!in_start_params_) {
        beginShutdown(1);
        return;
    }
    // Only the record is made here; init_params acts on it at its end. With shutdownStarted
    // already 1, a later beginShutdown starts no second shutdown, and a later exit() ends the
    // process at once without stopping daemons. A repeated refusal changes nothing, so exitCode
    // stays 1.
    shutting_down_lock.p();
    if (shutdownStarted == 0) {
        shutdownStarted = 1;
        exitCode = 1;
        start_refused_ = true;
    }
    shutting_down_lock.v();
}

// Takes the master's settings from config_, at start-up and again from reconfigCmd, which calls it
// holding the configuration lock for write. A failed check logs its reason, calls refuseStart and
// lets the pass go on, so one start shows all such problems together. Code after a refusal must
// therefore cope with the bad value, such as an empty program path.
void Master::init_params() {
    dprintfx(1, "Entering Master::init_params\n");
    // The two conditions differ for a master started again with a restart: it is still in its
    // start-up pass, so refusals are collected, but it is not a first start and gets no new
    // printer below.
    const bool first_start = reconfigCount == 0 && restarted == 0;
    in_start_params_ = reconfigCount == 0;
    const bool version = versionOption != 0;

    const char* malloctype = std::getenv("MALLOCTYPE");
    if (malloctype && *malloctype && !version) {
        const char* ox = std::getenv("OX_MALLOCTYPE");
        // The variable is tolerated only when OX_MALLOCTYPE repeats the same value.
        // MALLOCTYPE=debug passes with OX_MALLOCTYPE=debug, and is refused when OX_MALLOCTYPE is
        // unset or different. A version listing skips this check and the next, since it starts no
        // daemons.
        if (!ox || std::strcmp(ox, malloctype) != 0) {
            dprintfx(1, "MALLOCTYPE = %s\n", malloctype);
            dprintfx(1, "Oxbarrow daemons cannot be run with environment variable MALLOCTYPE set. Oxbarrow has NOT been started.\n");
            refuseStart();
        }
    }
    const char* ldr = std::getenv("LDR_CNTRL");
    if (ldr && *ldr && !version &&
        (::strcasecmp(ldr, "large_page_data=y") == 0 || ::strcasecmp(ldr, "large_page_data=m") == 0)) {
        dprintfx(1, "LDR_CNTRL = %s\n", ldr);
        dprintfx(1, "Oxbarrow daemons cannot be run with large pages enabled.\n You must disable large pages in your environment before starting Oxbarrow.  Oxbarrow has NOT been started.\n");
        refuseStart();
    }

    // Set up before the configuration is looked at, so that the messages of the checks below have
    // a printer that writes to the terminal.
    if (first_start) {
        auto* err = new Printer(new PrinterToStderr(), 1);
        err->catalog("oxbar.cat", myName(), 0);
        Printer::setDefPrinter(err);
    }

    OxConfig* cfg = config_;
    if (!cfg) {
        dprintfx(1, "Leaving Master::init_params\n");
        return;
    }

    // The names are compared without regard to case, so "dce" is refused as "DCE" is. Any other
    // value passes here.
    const string& mechanism = cfg->get_string(Kw::SEC_MECHANISM);
    for (const char* refused : {"DCE", "ZKSEC"}) {
        if (equal_ignoring_case(mechanism, refused)) {
            dprintfx(0x83, 1, 77, "%1$s: 2512-047 Version %2$s of Oxbarrow for Linux does not support %3$s security.\n",
                     myName(), OX_RELEASE_TEXT, refused);
            dprintfx(1, "Oxbarrow will be terminated.\n");
            refuseStart();
        }
    }

    const string& product_user = cfg->oxbar_cfg().userid;
    {
        OxPasswd pw;
        if (getpwnam_ox(product_user.c_str(), &pw) != 0) {
            dprintfx(0x83, 1, 151,
                     "%1$s: 2512-712 Oxbarrow daemons cannot be run while OxbarUserid \"%2$s\" is not in /etc/passwd file.\n",
                     myName(), product_user.c_str());
            dprintfx(1, "Oxbarrow will be terminated.\n");
            refuseStart();
        }
    }

    // This is also the program restart_master executes, which is why it must be both named and
    // executable before the master goes on. A reconfiguration that changes the keyword changes
    // what the next restart runs.
    masterProgram = cfg->get_string(Kw::MASTER);
    if (masterProgram.empty()) {
        DunoxErrorLog("MASTER not specified in config file. Exiting");
        dprintfx(1, "MASTER not specified in config file.\n");
        dprintfx(1, "Oxbarrow will be terminated\n");
        refuseStart();
    }
    dprintfx(1, "CONFIG - Master::init_params - Master_executable = %s\n", masterProgram.c_str());
    // An empty path has been refused already; testing it as well would only add a second,
    // misleading message.
    if (!masterProgram.empty()) {
        const int rc = ::access(masterProgram.c_str(), X_OK);
        if (rc != 0) {
            const int e = errno;
            DunoxErrorLog("MASTER=%s: cannot execute. Exiting", masterProgram.c_str());
            dprintfx(1, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", masterProgram.c_str(), rc, e);
            dprintfx(1, "Oxbarrow will be terminated\n");
            refuseStart();
        }
    }

    masterLog = cfg->get_string(Kw::MASTER_LOG);
    if (masterLog.empty()) {
        DunoxErrorLog("MASTER_LOG not specified in config file. Exiting.");
        dprintfx(1, "MASTER_LOG not specified in config file.\n");
        dprintfx(1, "Oxbarrow will be terminated\n");
        refuseStart();
    }
    dprintfx(1, "CONFIG - Master::init_params - Master_log = %s\n", masterLog.c_str());

    machineAuthenticate = cfg->get_bool(Kw::MACHINE_AUTHENTICATE) ? 1 : 0;
    dprintfx(1, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", machineAuthenticate);
    const string& host = netConfig().hostName;
    // This host's machine stanza: read from the configuration in hand (the caller may hold its lock for
    // write).
    Stanza* self = host == "default" ? nullptr : cfg->find_stanza(host, kStanzaMachine, "Master::init_params");
    // Kept apart from the pointer because the stanza's reference is given back further down, when
    // its flags have been read. A host named "default" is never looked up and so counts as not
    // listed.
    const bool listed = self != nullptr;
    if (listed) dprintfx(1, "%s is on the cluster machine list\n", host.c_str());
    if (machineAuthenticate && !listed) {
        DunoxErrorLog("This machine is not in machine list. Exiting");
        dprintfx(1, "Oxbarrow cannot continue; this host not in machine list\n");
        refuseStart();
    }

    // An empty first entry counts as no administrator at all. The listing below likewise stops at
    // the first empty entry, so names after it are not logged.
    const std::vector<string>& admins = cfg->get_list(Kw::OXBAR_ADMIN);
    if (admins.empty() || admins.front().empty()) {
        DunoxErrorLog("OXBAR_ADMIN not specified in config file. Exiting");
        dprintfx(1, "OXBAR_ADMIN not specified in config file\n");
        dprintfx(1, "Oxbarrow will be terminated\n");
        refuseStart();
    } else {
        for (const string& a : admins) {
            if (a.empty()) break;
            dprintfx(1, "%s is a Oxbarrow administrator \n", a.c_str());
        }
    }

    // The local sockets of every daemon live in COMM: it is checked before any daemon can start.
    (void)commDirectory();

    // A missing directory is only a warning here. It becomes fatal in write_to_stderr when the
    // full version listing needs it to find the commands.
    binDir = cfg->get_string(Kw::BIN);
    if (binDir.empty())
        dprintfx(1, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(1, "CONFIG - Master::init_params - OxbarBin = %s\n", binDir.c_str());

    // Cleared on every pass before the families are set up, so that an alternate role from the
    // former configuration does not linger in the bits tested below.
    failoverRoles = 0;
    cmr_init();

    publishObituaries = cfg->get_bool(Kw::PUBLISH_OBITUARIES) ? 1 : 0;
    obituaryLines = cfg->get_int(Kw::OBITUARY_LOG_LENGTH);
    dprintfx(1, "CONFIG - Master::init_params - PublishObituaries = %d\n", publishObituaries);
    dprintfx(1, "CONFIG - Master::init_params - Lines = %d\n", obituaryLines);

    restartsPerHour = cfg->get_int(Kw::RESTARTS_PER_HOUR);
    dprintfx(1, "CONFIG - Master::init_params - RestartsPerHour = %d\n", restartsPerHour);
    // Bounds how quickly daemons can be restarted: a value of 500 is cut to 120, which gives an
    // interval of 3600000 / 120 = 30000 ms. Zero and negative values are not touched here but
    // handled by restart_interval_ms.
    if (restartsPerHour > kMaxRestartsPerHour) {
        restartsPerHour = kMaxRestartsPerHour;
        dprintfx(1, "Reduced RESTARTS_PER_HOUR to %d\n", restartsPerHour);
    }
    restartInterval = restart_interval_ms(restartsPerHour);
    daemonSet.setRestartInterval(restartInterval);

    // This value and the accounting one after it are only checked and warned about; neither is
    // stored or corrected in this method.
    const int limit_policy = cfg->get_int(Kw::JOB_LIMIT_POLICY);
    if (limit_policy < 1) {
        dprintfx(1, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", limit_policy);
        dprintfx(1, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(1, "%8s will be used\n\n", " ");
    }
    const int acct_policy = cfg->get_int(Kw::JOB_ACCT_Q_POLICY);
    if (acct_policy < 1) {
        dprintfx(1, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", acct_policy);
        dprintfx(1, "%8s Default value (%d) will be used\n\n", " ", 300);
    }

    // One row per fail-over family, so that the same reading, warning and timer code serves all
    // three. The pointers lead to the master's own fields, which the loop fills in place, while
    // primary is a copy of the flag's value.
    struct Family {
        const char* tag;
        Kw interval_kw;
        Kw count_kw;
        const char* interval_name;
        const char* count_name;
        int* heartbeat;
        int* timeout;
        int* interval;
        int primary;
        int alternate_role;
        IntervalTimer* timer;
    };
    const int cm_primary = cmPrimary;
    // These must run before the table is built, because the table copies resdPrimary and
    // regmgrPrimary by value and would not see a later change.
    resdr_init();
    regmgrr_init();
    Family families[] = {
        {"CM", Kw::CENTRAL_MANAGER_HEARTBEAT_INTERVAL, Kw::CENTRAL_MANAGER_TIMEOUT,
         "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "CENTRAL_MANAGER_TIMEOUT", &cmHeartbeat, &cmTimeout, &cmrInterval,
         cm_primary, 0x40, &cmrTimer},
        {"RESD", Kw::RESOURCE_MANAGER_HEARTBEAT_INTERVAL, Kw::RESOURCE_MANAGER_TIMEOUT,
         "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_TIMEOUT", &resdHeartbeat, &resdTimeout,
         &resdrInterval, resdPrimary, 0x1000, &resdrTimer},
        {"REGMGR", Kw::FAILOVER_HEARTBEAT_INTERVAL, Kw::FAILOVER_HEARTBEAT_RETRIES, "FAILOVER_HEARTBEAT_INTERVAL",
         "FAILOVER_HEARTBEAT_RETRIES", &regmgrHeartbeat, &regmgrTimeout, &regmgrrInterval, regmgrPrimary, 0x400,
         &regmgrrTimer},
    };
    for (Family& f : families) {
        // The raw settings are logged next to the values in use, so the log shows both what was
        // configured and what replaced it.
        const FailoverTimes t = failover_times(cfg->get_int(f.interval_kw), cfg->get_int(f.count_kw));
        dprintfx(1, "CONFIG - Master::init_params - %s_heartbeat = %d\n", f.tag, cfg->get_int(f.interval_kw));
        if (t.heartbeatReplaced) {
            dprintfx(1, "WARNING: Value specified for %s\n", f.interval_name);
            dprintfx(1, "%8s is invalid. Default value (%d) will be used.\n\n", " ", kDefaultHeartbeat);
        }
        dprintfx(1, "CONFIG - Master::init_params - %s_timeout = %d\n", f.tag, cfg->get_int(f.count_kw));
        if (t.countReplaced) {
            dprintfx(1, "WARNING: Value specified for %s (%d) \n", f.count_name, cfg->get_int(f.count_kw));
            dprintfx(1, "%8s is invalid. Default value (%d) will be used.\n\n", " ", kDefaultTimeoutCount);
        }
        *f.heartbeat = t.heartbeat;
        *f.timeout = t.timeout;
        // A primary's timer runs at the heartbeat and an alternate's at the longer time-out. With
        // 300 s and a count of 6, the primary fires every 300 s and the alternate every 1800 s. On
        // a machine with neither role the interval keeps the value it had.
        if (f.primary)
            *f.interval = t.heartbeat;
        else if (failoverRoles & f.alternate_role)
            *f.interval = t.timeout;
        // The intervals are kept in seconds and the timer takes milliseconds, so 300 becomes
        // 300000. An interval of 0 stays 0, the value stopTimers uses to stop a timer.
        f.timer->update_interval(*f.interval * 1000);
    }

    start_fs_monitor();
    // The pass waits here until the script has ended, on a reconfiguration too. Its result is not
    // used, so a failing script does not keep the master from starting.
    run_oxbarrc();

    if (self) {
        const bool startd = self->get_bool(SKey::startd);
        const bool schedd = self->get_bool(SKey::schedd_host);
        // Gives back the reference from find_stanza. Both flags are copied first because the
        // stanza must not be used after this.
        self->rel_ref("Master::init_params");
        // A version listing starts no daemon and tells the central manager nothing.
        if (!startd && !schedd && !version) {
            dprintfx(1, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
            tellNoDaemonsRunHere();
        }
    }

    if (config_ && config_->fromDatabase()) {
        std::string why;
        if (openConfigDbPool(*config_, 10, 20, &why) != 0) {
            dprintfx(1, "%s: The connection pool of the configuration database cannot be opened: %s.\n",
                     myName(), why.c_str());
            // Unlike refuseStart, this does not return: the master cannot carry on without its
            // pool. If a refusal was already recorded in this pass, exit() finds the shutdown
            // begun and ends the process immediately.
            exit(1);
        }
    }

    // From here on refuseStart begins a shutdown thread of its own instead of leaving a record for
    // this method.
    in_start_params_ = false;
    if (start_refused_) {
        start_refused_ = false;
        dprintfx(1, "Leaving Master::init_params\n");
        // Called directly and on this thread: refuseStart has already set shutdownStarted, so
        // beginShutdown would take the shutdown as running and start nothing. The process ends
        // with the exitCode recorded there.
        startShutdown(this);  // does not return
    }
    dprintfx(1, "Leaving Master::init_params\n");
}

// Spreads the permitted restarts evenly over an hour, in milliseconds: 12 per hour gives 300000.
// Zero or less would divide by zero or give a negative interval, so a fixed 32767 ms is used
// instead.
int restart_interval_ms(int restartsPerHour) {
    if (restartsPerHour <= 0) return 32767;
    return 3600000 / restartsPerHour;
}

// Turns a heartbeat interval and a retry count into two times in seconds, and notes which inputs
// were replaced so that the caller can warn. The heartbeat is settled first because the time-out
// is a multiple of it: 60 and 3 give 60 and 180, 60 and 0 give 60 and 360, and 0 and 0 give 300
// and 1800.
FailoverTimes failover_times(int interval, int count) {
    FailoverTimes t;
    t.heartbeat = interval;
    if (interval < 1) {
        t.heartbeat = kDefaultHeartbeat;
        t.heartbeatReplaced = true;
    }
    if (count < 1) {
        t.timeout = kDefaultTimeoutCount * t.heartbeat;
        t.countReplaced = true;
    } else {
        t.timeout = count * t.heartbeat;
    }
    return t;
}

// The start-up report on the terminal that started the master (first start only).
void Master::tellNoDaemonsRunHere() {
    // init_params can get here before the master has started, too early to queue anything. The
    // notice is then only marked as due; once started_ is set, it is queued directly.
    if (!started_) {
        no_daemons_notice_due_ = true;
        return;
    }
    queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
}

// Writes the report, or the version listing, and then cuts the master off from the terminal. The
// order matters: whatever can stop the start is checked while standard output is still open and
// before the waiting parent is released, since that release tells the terminal the start has
// succeeded.
void Master::write_to_stderr() {
    // A restarted master lets its parent go at once and leaves on the next line, as it has no
    // report to write.
    if (restarted && background) release_waiting_parent();
    if (reconfigCount || restarted || noDaemons) return;
    OxConfig* cfg = config_;
    if (!cfg) return;

    const std::vector<string>& cms = cfg->get_list(Kw::CENTRAL_MANAGER_LIST);
    const string cm_name = cms.empty() ? string() : cms.front();
    if (cm_name.empty()) {
        dprintfx(1, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        refuseStart();
    }

    auto* err_printer = new OxPrinter(new PrinterToStderr(), 1);
    auto* out_printer = new OxPrinter(new PrinterToStdout(), 1);
    // References of its own keep both printers alive while this method uses them, whatever happens
    // to the default printer meanwhile. Each way out by return must give both back.
    err_printer->get_ref();
    out_printer->get_ref();
    err_printer->catalog("oxbar.cat", myName(), 0);
    out_printer->catalog("oxbar.cat", myName(), 0);
    Printer::setDefPrinter(err_printer);

    if (versionOption) {
        say(out_printer, 21, 2, "***********************************************\n");
        say(out_printer, 21, 3, "%s\n", netConfig().hostName.c_str());
        print_version_line(out_printer, base_name_);
        // The version programs write to standard output themselves, while the lines above go
        // through out_printer. The flush in run_version keeps the two in sequence.
        if (!binDir.empty()) run_version(binDir + "/Oxbar_region_mgr");
        for (Kw k : {Kw::RESOURCE_MGR, Kw::SCHEDD, Kw::STARTD, Kw::STARTER, Kw::KBDD}) {
            const string& prog = cfg->get_string(k);
            if (!prog.empty()) run_version(prog);
        }
        // The value 1 lists the negotiator and the scheduler commands; any other nonzero value
        // lists the resource manager's commands from their fixed directory instead.
        if (versionOption == 1) {
            const string& negotiator = cfg->get_string(Kw::NEGOTIATOR);
            if (!negotiator.empty()) run_version(negotiator);
            if (binDir.empty()) {
                dprintfx(1, "BIN not specified in config file; version option cannot complete.\n");
                exit(1);
            }
            for (const char* c : kCommands) run_version(binDir + "/" + c);
        } else {
            resmgrBinDir = kResmgrBinDir;
            struct stat st;
            if (::stat(resmgrBinDir.c_str(), &st) != 0) {
                dprintfx(1, "%s does not exist; version option cannot complete.\n", resmgrBinDir.c_str());
                exit(1);
            }
            for (const char* c : kResmgrCommands) run_version(resmgrBinDir + "/" + c);
        }
        // The listing ends the process here with status 0, so nothing below, such as the port
        // checks, is reached with a version option.
        exit(0);
    }

    std::string scheduler_version, resmgr_version;
    // The comparison is made only when both files can be read. A machine with just one of the two
    // packages therefore passes, as there is nothing to disagree with.
    if (first_line(kSchedulerVersionFile, &scheduler_version) && first_line(kResmgrVersionFile, &resmgr_version) &&
        scheduler_version != resmgr_version) {
        dprintfx(0x83, 1, 8,
                 "Oxbarrow cannot start because different versions of the scheduler and resource manager are installed on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 scheduler_version.c_str(), resmgr_version.c_str());
        refuseStart();
        out_printer->rel_ref();
        err_printer->rel_ref();
        // Returning leaves the parent unreleased. By now init_params has finished, so refuseStart
        // has started the shutdown thread, which ends the process.
        return;
    }

    if (validateRunnableDaemons() < 0) {
        dprintfx(1, "Oxbarrow will be terminated.\n");
        refuseStart();
        out_printer->rel_ref();
        err_printer->rel_ref();
        return;
    }

    portsInUse = 0;
    const struct {
        const char* name;
        Kw port;
    } ports[] = {
        {"Oxbar_startd", Kw::STARTD_STREAM_PORT},
        {"Oxbar_negotiator", Kw::NEGOTIATOR_STREAM_PORT},
        {"Oxbar_negotiator_collector", Kw::NEGOTIATOR_COLLECTOR_PORT},
        {"Oxbar_schedd", Kw::SCHEDD_STREAM_PORT},
        {"Oxbar_schedd_status", Kw::SCHEDD_STATUS_PORT},
        {"Oxbar_master", Kw::MASTER_STREAM_PORT},
    };
    // All ports are tried before the start is given up, so the administrator sees every conflict
    // at once. Only a result of exactly 1 counts as in use.
    for (const auto& p : ports) {
        const int port = cfg->get_int(p.port);
        if (Socket::portInUse(port) == 1) {
            portsInUse = 1;
            give_startup_errors(p.name, port);
        }
    }
    // The name "final" makes give_startup_errors write its closing line and exit, so the code
    // below runs only when no conflict was found.
    if (portsInUse) give_startup_errors("final", 0);

    if (!quietmode) {
        print_version_line(out_printer, base_name_);
        say(out_printer, 21, 1, "CentralManager = %s\n", cm_name.c_str());
    }
    out_printer->rel_ref();
    // Before the waiting parent is let go: a master that will not start daemons must not look started.
    if (!cfg->get_bool(Kw::START_DAEMONS)) {
        DunoxErrorLog("START_DAEMONS flag was set to False. Exiting.");
        dprintfx(1, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
    // Text still buffered for standard output must leave before descriptor 1 is closed, or it
    // would be lost or end up in /dev/null.
    std::fflush(nullptr);
    ::close(0);
    ::close(1);
    if (background) release_waiting_parent();
    // open returns the lowest free descriptor, so with 0 and 1 just closed this one becomes
    // standard input and the next standard output. Swapping the two calls, or opening another file
    // between them, would put the wrong file on each. Leaving them closed would let a later socket
    // or log file take number 1 and receive stray output.
    if (::open("/dev/null", O_RDONLY) < 0)
        dprintfx(1, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
    if (::open("/dev/null", O_RDWR) < 0)
        dprintfx(1, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
    err_printer->rel_ref();
}

// Writes the two heading lines before the first conflict only, then one line per port. For "final"
// it writes the closing line and does not return; the port argument is not used then.
void Master::give_startup_errors(const char* name, int port) {
    if (!startup_errors_given_) {
        startup_errors_given_ = true;
        dprintfx(0x83, 21, 5,
                 "Oxbarrow daemons are already running on this machine or the ports they require are already in use.\n");
        dprintfx(0x83, 21, 6,
                 "The following daemons must be killed, or the corresponding ports made available, before startup can continue:\n");
    }
    if (std::strcmp(name, "final") == 0) {
        dprintfx(0x83, 21, 7, "Oxbarrow not started.\n");
        exit(1);
    }
    dprintfx(1, "\t%s, port %d\n", name, port);
}

// Returns 0 for a usable directory and otherwise an errno value, which commDirectory can pass to
// strerror. Mode 0755 gives 0. Modes 0750 (others cannot enter) and 0775 (the group can write)
// give EACCES, and so does 1777, since the sticky bit makes no difference here.
int comm_access_problem(const char* dir) {
    struct stat st;
    if (::stat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Everyone must reach the sockets; nobody but the owner may replace them.
    if ((st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) return EACCES;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return EACCES;
    return 0;
}

const string& Master::commDirectory() {
    // The first directory that passes is kept for the life of the process. A reconfiguration with
    // another COMM neither checks nor uses the new value, so the sockets stay where the running
    // daemons expect them.
    if (!comm_dir_.empty()) return comm_dir_;
    const string comm = config_ ? config_->get_string(Kw::COMM) : string();
    const int problem = comm_access_problem(comm.c_str());
    if (problem != 0) {
        const string& host = netConfig().hostName;
        string subject = "Oxbarrow Problem\n";
        string line1 = string::format(
            "Access is not permitted for all users to the communication directory %s specified by the COMM configuration keyword. errno=%d [%s]\n",
            comm.c_str(), problem, std::strerror(problem));
        string line2 =
            string::format("Oxbarrow daemons cannot run on %s with this communication directory access problem.\n",
                           host.c_str());
        string line3 =
            string::format("The \"COMM\" keyword in the configuration file must be changed on %s\n", host.c_str());
        dprintfx(1, "%s", line1.c_str());
        dprintfx(1, "%s", line2.c_str());
        dprintfx(1, "%s", line3.c_str());
        // The log gets the three lines one by one, while the mail carries them as one body with
        // blank lines between them.
        string body = line1 + "\n" + line2 + "\n" + line3;
        dprintfx(1, "Reporting communication directory access problem to administrators.\n");
        mail_to_admin(subject, body, 0);
        // The mail has to go out before this, as exit() does not return. comm_dir_ is thus only
        // ever set to a directory that passed the check, and callers need not test the result.
        exit(1);
    }
    comm_dir_ = comm;
    return comm_dir_;
}
