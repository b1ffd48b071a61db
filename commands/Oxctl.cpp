// oxctl: starts, stops, recycles and reconfigures the daemons of hosts, drains, resumes, flushes and suspends
// them, purges the jobs of machines from the schedds, and runs the version and configuration checks.
#include "commands/Oxctl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "client/ControlCommand.h"
#include "commands/CommandFrame.h"
#include "config/ConfigParse.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "db/ConfigDb.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"
#include "machine/Machine.h"
#include "util/TextHelpers.h"

namespace {

// Used unless OX_RSH_COMMAND holds something other than an empty value or the word default.
constexpr const char* kDefaultRsh = "/usr/bin/rsh";
// Characters a configured program path may hold beside those of a word.
constexpr const char* kPathExtra = "/";

void short_usage() {
    dprintfx(0x83, 8, 7, "%1$s: Usage: oxctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", "oxctl");
}

void long_usage() {
    dprintfx(0x83, 8, 15,
             "%1$s: Usage: oxctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
             "\n"
             "  -H              display usage\n"
             "  -v              display command version\n"
             "  -q              display error messages only\n"
             "  -g              send command to all machines in the cluster\n"
             "  -h <hostname>   send command to <hostname>\n"
             "\n"
             "  keyword is one of:\n"
             "    version\n"
             "    start [drained]\n"
             "    stop\n"
             "    recycle\n"
             "    reconfig\n"
             "    dumplogs\n"
             "    flush\n"
             "    suspend\n"
             "    drain [schedd | startd [<classlist> | avuzoduzes]]\n"
             "    resume [schedd | startd [<classlist> | avuzoduzes]]\n"
             "    purge <machinelist>\n"
             "    capture <eventname>\n"
             "    ckconfig\n"
             "    rmshm\n",
             "oxctl");
}

// Does nothing on purpose. With a handler in place an interrupt no longer ends this process, and
// since it is installed without SA_RESTART a blocked call returns EINTR, which is why run_and_wait
// repeats its read and waitpid.
void on_sigint(int) {}

// Runs words[0] with the argument vector words, without a shell, and waits for it. The child keeps only the
// standard descriptors. The wait status, or -1 when it could not be started.
int run_and_wait(const std::vector<string>& words) {
    if (words.empty()) return -1;
    // The pointers lead into the caller's strings, so words must stay unchanged until the child
    // has called exec. The closing null is what execv requires.
    std::vector<char*> argv;
    for (const string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    // Tells a program that ran apart from one that could not be started. Both ends close on exec:
    // success gives the parent end of file, while a failed exec sends errno through the pipe.
    // Without it a program that itself exits with 127 would look like a failed start.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    // Sends out buffered text before the fork, so that messages already written come ahead of what
    // the command prints.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Whatever the command holds open stays with it; the exec-error pipe closes itself on success.
        const long max = ::sysconf(_SC_OPEN_MAX);
        // Descriptors 0 to 2 are kept for the command. The write end of the pipe is spared because
        // it is still needed if exec fails. When the system reports no limit, 1024 is used as the
        // bound.
        for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd)
            if (fd != report[1]) ::close(fd);
        ::signal(SIGINT, SIG_DFL);
        ::execv(argv[0], argv.data());
        // Reached only when exec has failed. errno is saved first because a later call could
        // change it, and _exit leaves without running the parent's exit handlers in the child.
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    // Blocks until the child has either started the program or failed to. The parent's own write
    // end has to be closed by now, otherwise end of file would not arrive and the read would hang.
    do n = ::read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    int st = 0;
    // The child is collected even after a failed exec, so no zombie process stays behind.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A complete errno in the pipe means that the program did not start. Otherwise the raw wait
    // status is returned, not the exit code: on Linux a program that exits with 2 gives 512, so
    // callers need WIFEXITED and WEXITSTATUS.
    return n == static_cast<ssize_t>(sizeof e) ? -1 : st;
}

// poll without descriptors serves as a sleep of 100 milliseconds; a signal can end it sooner.
void pause_tenth() {
    ::poll(nullptr, 0, 100);
}

// Follows symbolic links and accepts regular files. An empty path, a directory or a path that
// cannot be examined gives false.
bool is_file(const string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// 2512-629 for a program keyword whose value names no file.
[[noreturn]] void program_missing(const char* keyword, const string& value) {
    dprintfx(0x83, 26, 181,
             "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not "
             "found on "
             "the system.  Please verify that the full path name of the executable is specified.\n",
             MyName, keyword, value.c_str(), value.c_str());
    std::exit(1);
}

// The state of one invocation, filled in step by step by oxctl_main and handed to the helpers
// below. cfg, local and the methods built on them go through ctl, so it must be set before they
// are called.
struct Run {
    bool quiet = false;
    bool all = false;
    string host;     // -h as typed
    string keyword;  // the first word after the options
    int keywordIndex = 0;
    int count = 0;
    char** words = nullptr;
    CtlParms parms;
    ControlCommand* ctl = nullptr;
    string target;
    string rsh = kDefaultRsh;
    string startDrained;  // "-d" for start drained
    int errors = 0;

    int code() const { return parms.command; }
    const OxConfig* cfg() const { return ctl->config(); }
    // Compares names exactly, so h has to be in the same form as the one localHost gives.
    // oxctl_main completes a -h name with formFullHostname for that reason.
    bool local(const string& h) const { return h == ctl->localHost(); }

    // Reports and counts, but does not stop: the loop goes on to the next host and the count turns
    // the final exit status into 1. It prints under -q too, whereas sent keeps quiet.
    void sendError(const string& h) {
        dprintfx(0x83, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", MyName,
                 keyword.c_str(), h.c_str());
        ++errors;
    }
    void sent(const string& h) const {
        if (!quiet)
            dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", MyName, keyword.c_str(),
                     h.c_str());
    }

    // The remote shell with the host, -n and the remote words; its wait status, or -1. Every word must be
    // safe to hand to the other host's shell.
    int remote(const string& h, const std::vector<string>& remoteWords) {
        // With rsh, -n keeps the remote command from reading this command's standard input. For
        // host node2 and the words p -d the default call is /usr/bin/rsh node2 -n p -d.
        std::vector<string> w{rsh, h, "-n"};
        for (const string& r : remoteWords) w.push_back(r);
        return run_and_wait(w);
    }

    // The configurator program: CONFIGURATOR, which must name a file.
    string configurator() const {
        // Ends the command when the keyword names no file, so callers can use the path without
        // testing it.
        const string& c = cfg()->get_string(Kw::CONFIGURATOR);
        if (!is_file(c)) program_missing("CONFIGURATOR", c);
        return c;
    }
};

// The words of the command line passed on to the remote control program: less -g and less -h with its host.
bool passed_on_words(const Run& r, std::vector<string>* out) {
    // The options are removed only in front of the keyword; words behind it are copied as they
    // are. From oxctl -q -h node2 start drained the result is -q start drained, and the joined
    // form -hnode2 is dropped as well.
    for (int i = 1; i < r.count; ++i) {
        const char* w = r.words[i];
        if (i < r.keywordIndex) {
            if (std::strcmp(w, "-g") == 0) continue;
            if (std::strcmp(w, "-h") == 0) {
                ++i;
                continue;
            }
            if (std::strncmp(w, "-h", 2) == 0) continue;
        }
        // Stops at the first refused word and may leave out partly filled, so the caller must
        // discard it when the answer is false.
        if (!safe_control_word(w)) return false;
        out->push_back(w);
    }
    return true;
}

// Whether the machine stanzas of the administration file name the host.
bool in_machine_list(const string& h) {
    // Takes the names from getClusterMachineNames and wants an exact match with h.
    std::vector<string> machines;
    getClusterMachineNames(machines, 0);
    return std::find(machines.begin(), machines.end(), h) != machines.end();
}

void start_on(Run& r, const string& h) {
    // Under the machine-list check only the machines of the administration file are started.
    if (r.cfg()->get_bool(Kw::MACHINE_AUTHENTICATE)) {
        // The object is needed just to show that it can be obtained, so the reference is given
        // back at once. Failing to get it counts as an error, while a host that is missing from
        // the list is reported and skipped without raising the exit status.
        Machine* m = Machine::get_machine(h.c_str());
        if (!m) {
            dprintfx(0x83, 8, 14, "%1$s: 2512-188 Error allocating machine object for %2$s.\n", MyName,
                     h.c_str());
            ++r.errors;
            return;
        }
        m->rel_ref(nullptr);
        if (!in_machine_list(h)) {
            dprintfx(0x83, 8, 5, "%s: Host name %s not in machine list.\n", MyName, h.c_str());
            dprintfx(0x83, 8, 6, "%s: Not starting Oxbarrow on %s.\n", MyName, h.c_str());
            return;
        }
    }
    int rc;
    // The local host runs the master program directly, with options built here. Another host runs
    // its own oxrctl from BIN with the user's words, so there start drained travels as words and
    // not as -d.
    if (r.local(h)) {
        if (!r.quiet)
            dprintfx(0x83, 8, 2, "%1$s: Attempting to start Oxbarrow on host %2$s\n", MyName, h.c_str());
        std::vector<string> w{r.ctl->masterProgram()};
        if (!r.startDrained.empty()) w.push_back(r.startDrained);
        if (r.quiet) w.push_back("-q");
        const string dir = r.ctl->configDirectory();
        // The configuration directory is passed on with -C unless it is empty or /tmp.
        if (!dir.empty() && dir != "/tmp") {
            w.push_back("-C");
            w.push_back(dir);
        }
        rc = run_and_wait(w);
    } else {
        const OxConfig* cfg = r.cfg();
        std::vector<string> w{cfg->get_string(Kw::BIN) + "/oxrctl"};
        // The program path may contain a slash, the user's words may not gain that exception. One
        // refused word stops the start on this host and counts as an error.
        if (!safe_control_word(w[0], kPathExtra) || !passed_on_words(r, &w)) {
            r.sendError(h);
            return;
        }
        rc = r.remote(h, w);
        pause_tenth();
    }
    // Reached when the program, or the remote shell, could not be launched. One that ran and
    // failed returns its wait status instead and prints its own messages.
    if (rc == -1) dprintfx(0x83, 8, 6, "%s: Not starting Oxbarrow on %s.\n", MyName, h.c_str());
}

void master_run_on(Run& r, const string& h, const char* option) {
    const string master = r.ctl->masterProgram();
    // -f first keeps the check in the foreground, so that its end is the command's to wait for.
    if (r.local(h)) {
        run_and_wait({master, "-f", option});
        return;
    }
    // The remote shell does not take over this environment, so LANG is put in front of the command
    // as an assignment, which keeps the output in the user's language. Unset, it is sent as an
    // empty LANG=. The @ is allowed for values such as de_DE@euro.
    const char* lang = std::getenv("LANG");
    const string value = lang ? lang : "";
    if (!safe_control_word(master, kPathExtra) || (!value.empty() && !safe_control_word(value, "@"))) {
        r.sendError(h);
        return;
    }
    r.remote(h, {string("LANG=") + value, master, "-f", option});
}

void rmshm_on(Run& r, const string& h) {
    // Checked before the host is looked at, so a missing CONFIGURATOR ends the whole command at
    // the first target. The same path is then used on remote hosts.
    const string c = r.configurator();
    if (r.local(h)) {
        run_and_wait({c, "-d"});
        return;
    }
    if (!safe_control_word(c, kPathExtra)) {
        r.sendError(h);
        return;
    }
    r.remote(h, {c, "-d"});
}

// Sends the transaction to one daemon and sorts the outcome into refused, failed and accepted. The
// explanation about authority is given for the master alone; a refusal from a schedd is reported
// like any other sending error.
void send_to(Run& r, const string& h, int daemon) {
    const int was_sent = r.ctl->sendTransaction(r.parms, daemon, h);
    if (was_sent && r.ctl->status() == ControlCommand::kNoAuthority && daemon == OX_MASTER) {
        if (equals_nocase(r.cfg()->get_string(Kw::SEC_MECHANISM), "ZKSEC"))
            dprintfx(0x83, 8, 35,
                     "%1$s: 2512-193 %2$s is enabled for this Oxbarrow cluster. Only members of the %3$s "
                     "group %4$s "
                     "are permitted to issue this command.\n",
                     MyName, "ZKSEC", "UNIX", r.cfg()->get_string(Kw::SEC_ADMIN_GROUP).c_str());
        else
            dprintfx(0x83, 1, 18,
                     "%1$s: 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n",
                     MyName);
        ++r.errors;
    } else if (!was_sent || r.ctl->status() != ControlCommand::kAccepted) {
        r.sendError(h);
    } else {
        r.sent(h);
    }
    // Clears the shared control object, so that this host's result is not taken for the next
    // one's.
    r.ctl->setStatus(0);
}

// The hosts whose masters registered with the configuration database, in name order; none when it cannot be
// read (said once).
void getRegisteredHostNames(const Run& r, std::vector<string>& list) {
    std::vector<std::string> names;
    std::string err;
    // On failure the list keeps what it had, which is nothing for the caller below, so the loop
    // over hosts simply has no turns.
    if (registered_hosts(r.cfg()->oxbar_cfg().db.c_str(), &names, &err) != 0) {
        dprintfx(1, "%s: The registered hosts cannot be read from the configuration database: %s\n", MyName,
                 err.c_str());
        return;
    }
    for (const std::string& n : names) list.emplace_back(n.c_str());
}

// The configuration is held by the configurator: it runs on the registered hosts instead. Ends with 0.
[[noreturn]] void configurator_path(Run& r) {
    // Builds one command line for all the hosts. The default case stands for stop, since
    // oxctl_main comes here for shutdown, recycle, reconfig and rmshm only; another keyword sent
    // this way would stop the hosts.
    std::vector<string> cmd{r.configurator()};
    switch (r.code()) {
        case CtlParms::RECONFIG:
            cmd.insert(cmd.end(), {"-u", "reconfig"});
            break;
        case CtlParms::RECYCLE:
            cmd.insert(cmd.end(), {"-u", "recycle"});
            break;
        case CtlParms::RMSHM:
            cmd.push_back("-d");
            break;
        default:
            cmd.insert(cmd.end(), {"-u", "stop"});
            break;
    }
    std::vector<string> hosts;
    if (r.all) {
        getRegisteredHostNames(r, hosts);
        dprintfx(0x80000, "%s: %d registered hosts.\n", MyName, static_cast<int>(hosts.size()));
    } else {
        hosts.push_back(r.target);
    }
    for (const string& h : hosts) {
        // A refused name costs that host alone. The error is printed and the loop continues.
        if (!safe_control_word(h)) {
            r.sendError(h);
            continue;
        }
        if (r.local(h)) {
            run_and_wait(cmd);
            r.sent(h);
            continue;
        }
        dprintfx(0x80000, "Sending %s command to node %s\n", r.keyword.c_str(), h.c_str());
        const int st = r.remote(h, cmd);
        // The -1 test has to come first, because -1 is not a wait status that the macros can take
        // apart. Here, unlike in start_on, a non-zero exit of the remote shell also counts as not
        // reached.
        if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            dprintfx(0x83, 8, 16, "%s: Unable to reach host %s.\n", MyName, h.c_str());
        else
            r.sent(h);
    }
    std::exit(0);
}

// The resource manager's control program, RESMGR_CTL, with word (drain or resume). False when none is
// configured.
bool resource_manager(Run& r, const char* word) {
    const string& prog = r.cfg()->get_string(Kw::RESMGR_CTL);
    if (prog.empty()) return false;
    if (!is_file(prog)) program_missing("RESMGR_CTL", prog);
    std::vector<string> w{prog};
    // Passes on the user's choice of hosts: -g, or -h with the name as typed, or neither, which
    // leaves the choice to the program. The options go before the word.
    if (r.all) {
        w.push_back("-g");
    } else if (!r.host.empty()) {
        if (!safe_control_word(r.host)) {
            r.sendError(r.host);
            // True says that a resource manager is configured, not that it did its work. Returning
            // false here would make the caller hand the schedd to the masters after all.
            return true;
        }
        w.push_back("-h");
        w.push_back(r.host);
    }
    w.push_back(word);
    run_and_wait(w);
    return true;
}

void verify_result(const Run& r, int rc) {
    // Only kVerified lets the caller continue. Each other result ends with status 1, and one
    // without a case of its own does so without a message.
    switch (rc) {
        case ControlCommand::kVerified:
            return;
        case ControlCommand::kNoConfig:
            report_missing_configuration(theApiProcess);
            break;
        case ControlCommand::kNoAdministrators:
            dprintfx(0x83, 1, 8,
                     "%1$s: 2512-007 OXBAR_ADMIN not specified in configuration file!\nNo administrator "
                     "commands are "
                     "permitted.\n",
                     MyName);
            break;
        case ControlCommand::kNotAdministrator:
            dprintfx(0x83, 1, 18,
                     "%1$s: 2512-025 Only the Oxbarrow administrator is permitted to issue this command.\n",
                     MyName);
            break;
        case ControlCommand::kDceAdministrators:
            dprintfx(0x83, 8, 35,
                     "%1$s: 2512-193 %2$s is enabled for this Oxbarrow cluster. Only members of the %3$s "
                     "group %4$s are permitted to issue this command.\n",
                     MyName, "DCE", "DCE", r.cfg()->get_string(Kw::SEC_ADMIN_GROUP).c_str());
            break;
        case ControlCommand::kFileNotFound:
            dprintfx(0x83, 1, 26, "%1$s: 2512-034 File %2$s not found.\n", MyName,
                     r.ctl->missingFile().c_str());
            break;
        default:
            break;
    }
    std::exit(1);
}

}  // namespace

int oxctl_main(int count, char** words) {
    command_printers("oxctl", false);
    refuse_non_ascii(count, words, 1);
    // Looked for ahead of getopt, which also returns ? for an unknown option. Any word that begins
    // with -? counts, wherever it stands, and gives the long usage with status 0.
    for (int i = 1; i < count; ++i)
        if (std::strncmp(words[i], "-?", 2) == 0) {
            long_usage();
            std::exit(0);
        }

    Run r;
    r.count = count;
    r.words = words;
    bool have_host = false;
    ::opterr = 0;
    ::optind = 1;
    int c;
    // The leading + makes getopt stop at the first word that is not an option. The words behind
    // the keyword stay in their order, and optind ends up as the index of the keyword.
    while ((c = ::getopt(count, words, "+h:avgqs?H")) != -1) {
        switch (c) {
            case 'h':
            case 'g':
                // -g and -h exclude each other, and the conflict is noticed at whichever comes
                // second: -h node2 -g names -g as the option and -h as the incompatible one.
                if ((c == 'h' && r.all) || (c == 'g' && have_host)) {
                    dprintfx(
                        0x83, 1, 31,
                        "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: "
                        "%3$s.\n",
                        MyName, c == 'h' ? "-h" : "-g", c == 'h' ? "-g" : "-h");
                    short_usage();
                    std::exit(1);
                }
                if (c == 'h') {
                    have_host = true;
                    r.host = ::optarg;
                } else {
                    r.all = true;
                }
                break;
            case 'q':
                r.quiet = true;
                break;
            case 'v':
                print_version();
                std::exit(0);
            case 'H':
                long_usage();
                std::exit(0);
            case 'a':
            case 's':
                long_usage();
                std::exit(1);
            default:
                short_usage();
                std::exit(1);
        }
    }
    r.keywordIndex = ::optind;
    if (r.keywordIndex >= count) {
        if (!r.quiet) long_usage();
        std::exit(1);
    }
    // Options must stand in front of the keyword, so start -q is refused with status 1 and, unless
    // -q came earlier, the long usage.
    for (int i = r.keywordIndex; i < count; ++i)
        if (words[i][0] == '-') {
            if (!r.quiet) long_usage();
            std::exit(1);
        }
    r.keyword = words[r.keywordIndex];

    // The keyword and its words are checked before the control object is built, so a mistyped
    // keyword is reported without reading the configuration. Each negative result handled here
    // ends the command.
    switch (r.parms.setCtlParms(count, words, r.keywordIndex)) {
        case 0:
            break;
        case -1:
            dprintfx(0x83, 8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n",
                     MyName);
            if (!r.quiet) long_usage();
            std::exit(1);
        case -2:
            dprintfx(0x83, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", MyName,
                     r.keyword.c_str());
            if (!r.quiet) long_usage();
            std::exit(1);
        case -3:
            dprintfx(0x83, 8, 12,
                     "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", MyName);
            if (!r.quiet) long_usage();
            std::exit(1);
        case -4:
            dprintfx(0x83, 1, 32,
                     "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", MyName,
                     words[r.keywordIndex + 1], "dumplogs");
            if (!r.quiet) long_usage();
            std::exit(1);
        default:
            break;
    }

    // The control object reads the configuration; what goes wrong meanwhile is told on standard error.
    Printer::setDefPrinter(severe_printer);
    // Messages go to the severe printer during construction. The normal printer is restored on
    // both paths, and on failure before explain, so that the explanation uses it.
    try {
        r.ctl = new ControlCommand(MyName);
    } catch (const OxError& e) {
        Printer::setDefPrinter(out_printer);
        e.explain(1);
        std::exit(1);
    }
    Printer::setDefPrinter(out_printer);
    // Must precede verify_result, which hands theApiProcess to report_missing_configuration.
    theApiProcess = r.ctl->process();
    const OxConfig* cfg = r.cfg();
    if (cfg && equals_nocase(cfg->get_string(Kw::SEC_MECHANISM), "ZKSEC")) {
        // Under ZKSEC both group keywords need a value, and the first empty one ends the command.
        // The test for a null configuration matters here, because the check of the configuration
        // comes just afterwards.
        for (Kw k : {Kw::SEC_ADMIN_GROUP, Kw::SEC_SERVICES_GROUP})
            if (cfg->get_string(k).empty()) {
                dprintfx(0x83, 8, 34,
                         "%1$s: 2512-191 %2$s is enabled for this Oxbarrow cluster. The %3$s keyword of the "
                         "configuration file must be assigned a value.\n",
                         MyName, "ZKSEC",
                         k == Kw::SEC_ADMIN_GROUP ? "SEC_ADMIN_GROUP" : "SEC_SERVICES_GROUP");
                std::exit(1);
            }
    }
    // Starting the daemons is an administrator's work as much as stopping them.
    verify_result(r, r.ctl->verifyConfig());

    // Without -g and -h the work is purely local: the configurator is run once and the command
    // ends, ahead of the remote shell check and the database branch. It comes after verify_result,
    // so it takes an administrator as well.
    if (r.code() == CtlParms::RMSHM && !r.all && r.host.empty()) {
        run_and_wait({r.configurator(), "-d"});
        std::exit(0);
    }

    r.target = have_host ? formFullHostname(r.host) : r.ctl->localHost();
    // -g is reported as invalid for ckconfig but does not end the command. Since -g rules out -h,
    // target is the local host and the check runs there.
    if (r.all && r.code() == CtlParms::CKCONFIG) {
        dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
                 MyName, "ckconfig", "-g");
        r.all = false;
    }

    // Named classes are verified before anything is sent; the entry for all classes needs no such
    // check. The host list depends on the options: drain -h node2 gives flag 0 and node2, resume
    // -h node2 gives flag 1 and node2, and -g gives flag 0 and an empty list.
    if ((r.code() == CtlParms::DRAINCLASS || r.code() == CtlParms::RESUMECLASS) &&
        !(r.parms.classes.size() > 0 && r.parms.classes[0] == CtlParms::kAllClasses)) {
        std::vector<string> hosts;
        int flag = 0;
        if (r.code() == CtlParms::RESUMECLASS && have_host) {
            flag = 1;
            hosts.push_back(r.target);
        } else if (!r.all) {
            hosts.push_back(r.target);
        }
        const int rc = r.ctl->verifyClasses(r.parms, flag, hosts);
        if (rc == 0 || rc == -1 || rc == -2) std::exit(22);
    }

    // A reconfiguration asked from a host outside the machine list under the machine-list check: the
    // configuration this command read is not the cluster's current one.
    if (r.code() == CtlParms::RECONFIG && cfg->get_bool(Kw::MACHINE_AUTHENTICATE) &&
        !in_machine_list(r.ctl->localHost()))
        r.ctl->config()->set_config_count(0);

    const string& rsh = cfg->get_string(Kw::OX_RSH_COMMAND);
    // The configured shell must exist even when the target turns out to be the local host, because
    // this test comes before the targets are known.
    if (!rsh.empty() && rsh != "default") {
        if (!is_file(rsh)) program_missing("OX_RSH_COMMAND", rsh);
        r.rsh = rsh;
    }

    const int code = r.code();
    // With the configuration in a database these four keywords go through the configurator, and
    // configurator_path does not return. The targets, the interrupt handler and the sending loop
    // below are for the other cases.
    if ((code == CtlParms::SHUTDOWN || code == CtlParms::RECYCLE || code == CtlParms::RECONFIG ||
         code == CtlParms::RMSHM) &&
        cfg->oxbar_cfg().uses_database())
        configurator_path(r);

    std::vector<string> targets;
    // A single target needs no list. For -g the two start keywords ask for the names with 0
    // straight away; other keywords ask with 1 and turn to 0 only when that call returns 0.
    if (!r.all) {
        targets.push_back(r.target);
    } else if (code == CtlParms::START || code == CtlParms::START_DRAINED) {
        getClusterMachineNames(targets, 0);
    } else if (getClusterMachineNames(targets, 1) == 0) {
        getClusterMachineNames(targets, 0);
    }

    // Read by start_on for the local host. Remote hosts receive the user's own words instead.
    if (code == CtlParms::START_DRAINED) r.startDrained = "-d";
    // For the other keywords an interrupt must not end the loop halfway, with some hosts told and
    // others not. Purge, version and start drained keep the default, so they can be broken off.
    if (code != CtlParms::PURGE && code != CtlParms::VERSION && code != CtlParms::START_DRAINED) {
        struct sigaction sa {};
        sa.sa_handler = on_sigint;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGINT, &sa, nullptr);
    }

    // Drain and resume of the schedd belong to the resource manager when one is configured; without it the
    // masters drain and resume their schedds.
    bool masters = true;
    if (code == CtlParms::DRAIN || code == CtlParms::DRAINSCHEDD) {
        // The call stands first in the condition because it does the work: with the operands
        // exchanged, a plain drain would no longer reach the resource manager. Only drain schedd
        // is then finished; a plain drain still goes to the masters.
        if (resource_manager(r, "drain") && code == CtlParms::DRAINSCHEDD) masters = false;
    } else if (code == CtlParms::RESUME || code == CtlParms::RESUMESCHEDD) {
        if (resource_manager(r, "resume") && code == CtlParms::RESUMESCHEDD) masters = false;
    }
    // The error count matters even when no master is addressed, since resource_manager may have
    // refused the host name.
    if (targets.empty() || !masters) std::exit(r.errors > 0 ? 1 : 0);

    for (const string& h : targets) {
        // A host name goes to the network and to other programs only in its plain form.
        if (!safe_control_word(h)) {
            r.sendError(h);
            continue;
        }
        // Purge is addressed to the schedd of each target. Keywords without a case of their own go
        // to the master as a transaction, while the start, version, check and rmshm cases run a
        // program instead.
        switch (code) {
            case CtlParms::START:
            case CtlParms::START_DRAINED:
                start_on(r, h);
                break;
            case CtlParms::VERSION:
                master_run_on(r, h, "-V");
                break;
            case CtlParms::CKCONFIG:
                master_run_on(r, h, "-c");
                break;
            case CtlParms::RMSHM:
                rmshm_on(r, h);
                break;
            case CtlParms::PURGE:
                send_to(r, h, OX_SCHEDD);
                break;
            default:
                send_to(r, h, OX_MASTER);
                // Spaces out the hosts by a tenth of a second, so that the masters are not all
                // told to recycle or reread at the same moment.
                if (code == CtlParms::RECYCLE || code == CtlParms::RECONFIG) pause_tenth();
                break;
        }
    }
    // One failed host is enough for status 1, whatever the others answered.
    std::exit(r.errors > 0 ? 1 : 0);
}
