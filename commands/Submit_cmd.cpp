// oxsubmit: its command line, the submission, its messages and the wait for the completion notices.
#include "commands/Submit_cmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>

#include "client/OxSubmit.h"
#include "commands/CommandFrame.h"
#include "commands/Submit_cmd_print.h"
#include "job/Job.h"
#include "job/Step.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "log/Printer.h"

namespace {

constexpr int kMaxWords = 9;
constexpr char kMarker[] = "FOOBAR";
constexpr int kNoticeBytes = 256;

bool option_word(const char* w) {
    return w[0] == '-';
}

// "-" alone, or followed by a newline or a blank: standard input.
bool stdin_word(const char* w) {
    return w[0] == '-' && (w[1] == '\0' || w[1] == '\n' || w[1] == ' ');
}

void usage_line() {
    dprintfx(
        0x83, 2, 19,
        "%1$s: Usage: oxsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n",
        MyName);
}

void extended_usage() {
    dprintfx(
        0x83, 2, 144,
        "%1$s: Usage: oxsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n"
        "\n"
        "  -H        Extended help: this text.\n"
        "  -?        The short usage.\n"
        "  -v        The command's name, release, service level, date and build platform.\n"
        "  -q        Quiet mode: no informational messages.\n"
        "  -S        A scale-across job, scheduled on resources of several clusters.\n"
        "  -s        The command does not exit until all steps of the job have completed.\n"
        "  -X        A blank-delimited list of cluster names, or the reserved word any. One name submits\n"
        "            the job to that cluster; with several, one of them is chosen by the installation\n"
        "            exit CLUSTER_METRIC; any lets that exit choose among all the clusters it defines.\n"
        "  cmdfile   The job command file.\n"
        "  -         The job command file is read from standard input until end of file.\n"
        "\n"
        "oxsubmit submits a job to Oxbarrow, which dispatches it by its requirements. NQS jobs can be\n"
        "submitted too, when the job command file holds the shell script for the NQS node.\n",
        MyName);
}

// A listener for the completion notices of -s, on the loopback address: only processes of this host
// (the schedd's step-notify program) reach it.
struct NoticeListener {
    int fd = -1;
    string argument;  // "<host>:<port>"

    bool open() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        char host[257] = {};
        if (gethostname(host, 256) != 0) return false;
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
        // The notices come to the loopback address the listener is bound to, whatever the host is called.
        argument = string::format("127.0.0.1:%d", ntohs(a.sin_port));
        // Listening before the job is sent: a step that ends at once must find its notice taken.
        return listen(fd, 5) == 0;
    }
    void close() {
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        fd = -1;
    }
};

// Waits until every step of the job has sent its notice. 0, or -1 after a receive error.
int wait_for_steps(NoticeListener& l, Job* job) {
    std::set<std::string> waiting;
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
        waiting.insert(std::string(s->id().view()));
    while (!waiting.empty()) {
        int c = accept(l.fd, nullptr, nullptr);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            dprintfx(0x83, 2, 106, "%1s: 2512-096 Error receiving notification of job step completion.\n",
                     MyName);
            return -1;
        }
        char buf[kNoticeBytes];
        std::memset(buf, 0, sizeof buf);
        ssize_t n = recv(c, buf, sizeof buf, 0);
        shutdown(c, SHUT_RDWR);
        ::close(c);
        if (n < 0) {
            dprintfx(0x83, 2, 106, "%1s: 2512-096 Error receiving notification of job step completion.\n",
                     MyName);
            return -1;
        }
        // Only a notice that names a step of this job still waited for counts: a stray or repeated one
        // must not end the wait early.
        const string id = notice_step_id(buf, static_cast<int>(n));
        if (!id.empty()) waiting.erase(std::string(id.view()));
    }
    return 0;
}

}  // namespace

string SubmitArgs::clusterListText() const {
    string text = "OX_CLUSTER_LIST=";
    for (const string& c : clusters) text += c + " ";
    return text;
}

SubmitScan scan_submit_args(int count, char** words, SubmitArgs* args) {
    *args = SubmitArgs{};
    for (int i = 1; i < count; ++i) {
        const char* w = words[i];
        if (w[0] != '-') continue;
        if (w[1] == 'v') return SubmitScan::kVersion;
        if (w[1] == 'H') return SubmitScan::kExtendedUsage;
        if (w[1] == '?') return SubmitScan::kUsage;
    }
    if (count - 1 > kMaxWords || count - 1 < 1) return SubmitScan::kUsageError;
    bool have_file = false;
    for (int i = 1; i < count; ++i) {
        const char* w = words[i];
        if (!option_word(w)) {
            if (have_file) return SubmitScan::kUsageError;
            args->file = w;
            have_file = true;
            continue;
        }
        if (stdin_word(w)) {
            args->fromStdin = true;
            continue;
        }
        switch (w[1]) {
            case 'P':
                args->dump = true;
                continue;
            case 'q':
                args->quiet = true;
                continue;
            case 's':
                args->wait = true;
                continue;
            case 'S':
                args->scaleAcross = true;
                continue;
            case 'X':
                break;
            default:
                return SubmitScan::kUsageError;
        }
        // -X takes the rest of the line.
        if (have_file) return SubmitScan::kUsageError;
        if (i + 1 >= count) return SubmitScan::kUsage;
        std::vector<string> names;
        int j = i + 1;
        while (j < count && !option_word(words[j])) names.push_back(string(words[j++]));
        if (!names.empty() && j < count) {
            const char* t = words[j];
            if (stdin_word(t))
                args->fromStdin = true;
            else if (t[1] == 'P')
                args->dump = true;
            else if (t[1] == 'q')
                args->quiet = true;
            else
                return SubmitScan::kUsageError;
        }
        if (!args->fromStdin && names.size() >= 2) {
            args->file = names.back();
            have_file = true;
            names.pop_back();
        }
        args->clusters = names;
        args->clustersGiven = !names.empty();
        break;
    }
    if (!have_file && !args->fromStdin) return SubmitScan::kUsageError;
    if (args->fromStdin) args->file.clear();
    return SubmitScan::kSubmit;
}

string notice_step_id(const char* bytes, int n) {
    std::string_view s(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    s = s.substr(0, s.find('\0'));
    if (!s.starts_with(kMarker)) return string();
    std::vector<std::string_view> fields;
    size_t i = sizeof kMarker - 1;
    if (i >= s.size() || (s[i] != ' ' && s[i] != '\t')) return string();
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') ++i;
        if (i > start) fields.push_back(s.substr(start, i - start));
    }
    if (fields.size() != 2) return string();
    std::string_view code = fields[1];
    if (code.starts_with('-')) code.remove_prefix(1);
    if (code.empty() || code.size() > 10) return string();
    for (char c : code) {
        if (c < '0' || c > '9') return string();
    }
    return string(fields[0]);
}

int oxsubmit_main(int count, char** words) {
    command_printers("oxsubmit", false);
    Printer::setDefPrinter(severe_printer);
    SubmitArgs args;
    switch (scan_submit_args(count, words, &args)) {
        case SubmitScan::kVersion:
            Printer::setDefPrinter(out_printer);
            print_version();
            set_rc(0);
            command_exit();
        case SubmitScan::kExtendedUsage:
            extended_usage();
            set_rc(0);
            command_exit();
        case SubmitScan::kUsage:
            usage_line();
            set_rc(0);
            command_exit();
        case SubmitScan::kUsageError:
            usage_line();
            set_rc(1);
            command_exit();
        case SubmitScan::kSubmit:
            break;
    }
    // Values inherited from the caller must never reach the submission.
    setenv("OX_CLUSTER_LIST", "", 1);
    setenv("OX_CLUSTER_OPTION", "", 1);

    char* temp = nullptr;
    string file = args.file;
    if (args.fromStdin) {
        temp = write_stdin();
        if (!temp) {
            set_rc(255);
            command_exit();
        }
        file = temp;
        if (!args.quiet)
            dprintfx(0x83, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", MyName, temp);
    }

    int result = 0;
    bool go = true;
    if (args.clustersGiven) {
        const string text = args.clusterListText();
        std::string_view v = text.view().substr(sizeof "OX_CLUSTER_LIST=" - 1);
        if (setenv("OX_CLUSTER_LIST", string(v).c_str(), 1) != 0) {
            dprintfx(0x83, 2, 232, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", MyName,
                     "OX_CLUSTER_LIST");
            go = false;
        }
    }
    if (go && args.scaleAcross && setenv("OX_CLUSTER_OPTION", "scale_across", 1) != 0) {
        dprintfx(0x83, 2, 232, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", MyName,
                 "OX_CLUSTER_OPTION");
        go = false;
    }
    NoticeListener listener;
    if (go && args.wait && !listener.open()) {
        dprintfx(0x83, 56, 35, "%s2539-860 %s cannot create a listen socket.\n", "", MyName);
        go = false;
    }

    Job* job = nullptr;
    int steps = 0;
    if (go) {
        JobManagement* jm = nullptr;
        OxError* error = nullptr;
        result = ox_submit_xtnd(file.c_str(), &jm, &job, args.wait ? kSubmitMonitorProgram : nullptr,
                                args.wait ? listener.argument.c_str() : nullptr, kSubmitJobVersion, nullptr,
                                &error, 1);
        if (error) {
            if (!args.quiet) {
                Printer::setDefPrinter(out_printer);
                error->explain(0, 1);
                Printer::setDefPrinter(severe_printer);
                error->explain(1, 1);
            }
            delete error;
        }
        if (result == 0) {
            if (args.dump) print_job(job, std::cout);
            std::cout.flush();
            steps = job->stepList().size();
            if (!args.quiet) {
                Printer::setDefPrinter(out_printer);
                if (steps == 1)
                    dprintfx(0x83, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", MyName,
                             job->schedd_host_.c_str(), job->number_);
                else
                    dprintfx(0x83, 2, 3,
                             "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n", MyName,
                             job->schedd_host_.c_str(), job->number_, steps);
                Printer::setDefPrinter(severe_printer);
            }
        }
        delete jm;
    } else {
        result = -1;
    }
    if (result != 0)
        dprintfx(0x83, 2, 20, "%1$s: 2512-051 This job has not been submitted to Oxbarrow.\n", MyName);
    if (temp) {
        rm_temp_file(temp);
        std::free(temp);
    }
    if (args.wait && result == 0) result = wait_for_steps(listener, job);
    listener.close();
    if (job) job->rel_ref("ox_submit_xtnd");
    set_rc(result & 0xff);
    command_exit();
}
