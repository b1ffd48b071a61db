// Job submission to the schedd of this host (SubmitJob 240) and the copy of standard input.
#include "client/OxSubmit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/ApiProcess.h"
#include "client/JcfJob.h"
#include "client/JobCommandFile.h"
#include "client/OxJobCommands.h"
#include "config/HostUser.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/ConnectionHeader.h"
#include "net/MachineEndpoints.h"
#include "net/NetMachineQueue.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/Clock.h"
#include "util/FileWrite.h"

extern char** environ;

namespace {

constexpr int kSubmitJobCode = SUBMIT_JOB;

int route_string(OxStream& s, const string& text) {
    StringElement e(text);
    return s.route(static_cast<Element&>(e));
}

// The submitter as this process knows it; the schedd replaces it with the authenticated caller.
void fill_credential(Job* job) {
    Credential* c = job->credential();
    if (!c) return;
    c->uid_ = static_cast<int>(getuid());
    c->gid_ = static_cast<int>(getgid());
    c->owner_ = user_name_of(getuid());
    OxGroup g;
    if (getgrgid_ox(getgid(), &g) == 0) c->group_ = g.name;
}

// This process's umask, for the job's tasks. Read from /proc where it is shown, so that no other thread of
// the caller ever creates a file under a changed mask; else set and put back at once.
int process_umask() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found && mask <= 0777) return static_cast<int>(mask);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<int>(mask & 0777);
}

bool read_text(const char* file, string* text, string* why) {
    FILE* f = std::fopen(file, "r");
    if (!f) {
        *why = string::format("cannot open %s: %s", file, std::strerror(errno));
        return false;
    }
    char buf[8192];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) *text += string(std::string_view(buf, n));
    const bool bad = std::ferror(f) != 0;
    const int saved = errno;
    std::fclose(f);
    if (bad) *why = string::format("cannot read %s: %s", file, std::strerror(saved));
    return !bad;
}

string submit_dir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? string(buf) : string("/");
}

// One SubmitJob exchange with the schedd of this host.
// An inbound schedd of another member cluster, over its stream port with a MUNGE credential.
std::unique_ptr<Socket> connect_inbound_schedd(ApiProcess& p, const OxMClusterUsage& usage, ConnectionHeader* header,
                                               string* why) {
    const NetConfig& nc = p.netConfig();
    header->host = nc.hostName.empty() ? OfficialHostname() : nc.hostName;
    string cred, err;
    if (munge_encode_credential(nc.mungeSocket.c_str(), credential_payload(header->command, header->host), &cred,
                                &err) != 0) {
        *why = string::format("Cannot make a credential for the schedd: %s", err.c_str());
        return nullptr;
    }
    header->credential.assign(cred.data(), cred.length());
    string failures;
    for (const string& inbound : usage.inbound_hosts) {
        const string address = usage.connectHost(inbound);
        std::unique_ptr<Socket> socket(
            Socket::connectTcp(address.c_str(), usage.inbound_schedd_port, nc.connectTimeoutMs, &err));
        if (socket) return socket;
        failures += string::format("%s%s port %d: %s", failures.empty() ? "" : "; ", address.c_str(),
                                   usage.inbound_schedd_port, err.c_str());
    }
    *why = string::format("Cannot connect to an inbound schedd of the cluster: %s", failures.c_str());
    return nullptr;
}

// inbound: the member whose inbound schedd takes the job; null for this cluster's schedd.
int exchange(ApiProcess& p, Job* job, const string& text, const string& monitor, const string& argument,
             Job** filled, string* why, const OxMClusterUsage* inbound = nullptr) {
    const NetConfig& nc = p.netConfig();
    ConnectionHeader header;
    header.command = kSubmitJobCode;
    std::unique_ptr<Socket> socket =
        inbound ? connect_inbound_schedd(p, *inbound, &header, why) : connect_local_schedd(p, &header, why);
    if (!socket) return -1;
    socket->setTimeouts(nc.readTimeoutMs, nc.readTimeoutMs);
    OxStream stream(std::make_unique<FdDescriptor>(socket->fd()), XDR_ENCODE);
    if (!header.encode(stream) || !encode_submit_request(stream, job, text, monitor, argument)) {
        *why = "Cannot send the job to the schedd.";
        return -1;
    }
    return decode_submit_answer(stream, filled, why);
}

}  // namespace

int submit_for_reservation(ApiProcess& p, const char* file, Job** filled, string* why) {
    *filled = nullptr;
    string text;
    std::vector<string> faults;
    Job* fresh = job_from_command_file(p, file, nullptr, "submit_for_reservation", &text, &faults, why);
    if (!fresh) {
        for (const string& f : faults) *why += string::format("\n%s", f.c_str());
        return -1;
    }
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = fresh->getFirstJobStep(cur); s; s = fresh->getNextJobStep(cur))
        s->stepVars()->reservation_id_ = "MAKERES";
    const int rc = exchange(p, fresh, text, string(), string(), filled, why);
    fresh->rel_ref("submit_for_reservation");
    return rc;
}

JobManagement::~JobManagement() {
    if (job_) job_->rel_ref("JobManagement");
}

int encode_submit_request(OxStream& s, Job* job, const string& jcfText, const string& monitorProgram,
                          const string& monitorArgument) {
    s.encode();
    const unsigned flag = s.routeFlag();
    s.setRouteFlag(Job::kRouteWithJobCommandFile | kSubmitJobCode);
    Element* const& e = job;
    int ok = s.route(e);
    s.setRouteFlag(flag);
    ok =
        ok && route_string(s, jcfText) && route_string(s, monitorProgram) && route_string(s, monitorArgument);
    return ok && s.endofrecord(TRUE);
}

int decode_submit_answer(OxStream& s, Job** filled, string* message) {
    *filled = nullptr;
    s.decode();
    IntegerElement code;
    if (!s.route(static_cast<Element&>(code))) {
        *message = "The schedd sent no answer.";
        return -1;
    }
    if (code.value() != 0) {
        StringElement text;
        if (s.route(static_cast<Element&>(text))) *message = text.value();
        if (message->empty()) *message = string::format("The schedd refused the job (%d).", code.value());
        s.skiprecord();
        return code.value() < 0 ? code.value() : -1;
    }
    Element* e = nullptr;
    if (!s.route(e) || !e || e->type() != OX_CONTEXT || e->sub_type() != OX_Type(kTypeJob)) {
        Element::discard(e);
        *message = "The schedd's answer holds no job.";
        return -1;
    }
    auto* job = static_cast<Job*>(e);
    job->get_ref("ox_submit_xtnd");
    s.skiprecord();
    *filled = job;
    return 0;
}

Job* job_from_command_file(ApiProcess& p, const char* file, const char* text, const char* tag, string* jcfText,
                           std::vector<string>* faults, string* why) {
    if (text) {
        *jcfText = text;
    } else if (!read_text(file, jcfText, why)) {
        return nullptr;
    }
    // The schedd reads no longer text: say so here instead of sending what it must refuse.
    if (static_cast<unsigned>(jcfText->length()) > NetStream::kMaxStringBytes) {
        *why = string::format("The job command file %s is larger than %u bytes.", file, NetStream::kMaxStringBytes);
        return nullptr;
    }
    JobCommandFile jcf;
    parse_job_command_file(jcfText->view(), file, &jcf, faults);
    Job* fresh = Job::allocate();
    fresh->get_ref(tag);
    if (faults->empty()) {
        JcfJobOptions opt;
        opt.submitDir = submit_dir();
        opt.submitHost = p.netConfig().hostName.empty() ? OfficialHostname() : p.netConfig().hostName;
        opt.now = Clock::get().now();
        opt.environ = environ;
        opt.umask = process_umask();
        jcf_to_job(jcf, opt, fresh, faults);
    }
    if (!faults->empty()) {
        fresh->rel_ref(tag);
        *why = "The job command file has errors.";
        return nullptr;
    }
    fill_credential(fresh);
    return fresh;
}

int ox_submit_xtnd(const char* file, JobManagement** jm, Job** job, const char* monitorProgram,
                   const char* monitorArgument, int version, const char* text, OxError** error,
                   int fromCommand) {
    if (jm) *jm = nullptr;
    if (job) *job = nullptr;
    if (error) *error = nullptr;
    const char* who = fromCommand && *dprintf_command() ? dprintf_command() : "ox_submit_xtnd";
    auto out = std::make_unique<OxError>();
    auto fail = [&](int rc, const string& why) {
        const bool ended = why.length() > 0 && why[why.length() - 1] == '\n';
        out->add(1, string::format("%s: %s%s", who, why.c_str(), ended ? "" : "\n"));
        if (error) *error = out.release();
        return rc;
    };
    if (version != kSubmitJobVersion)
        return fail(-1, string::format("Job version %d is not supported.", version));
    if (!file || !jm || !job) return fail(-1, "No job command file was given.");

    ApiProcess* p = ApiProcess::create(1);
    if (!p->config())
        return fail(-1, string::format("Could not obtain configuration data: %s", p->configError().c_str()));

    // The cluster list: one name sends the job to that member's inbound schedd (this cluster's own name to
    // this cluster's schedd). Choosing among several, or "any", is the installation's CLUSTER_METRIC exit,
    // which this library does not run: such a list is refused rather than ignored.
    const char* clusters = std::getenv("OX_CLUSTER_LIST");
    std::vector<std::string> names;
    if (clusters) {
        std::string word;
        for (const char* c = clusters;; ++c) {
            if (*c && *c != ' ' && *c != '\t') {
                word += *c;
                continue;
            }
            if (!word.empty()) names.push_back(word);
            word.clear();
            if (!*c) break;
        }
    }
    if (names.size() > 1 || (names.size() == 1 && names[0] == "any"))
        return fail(-1, string::format("Submission to one of the clusters \"%s\" needs a cluster metric "
                                       "exit (CLUSTER_METRIC), which is not supported; name one cluster.",
                                       std::string(trim(clusters)).c_str()));
    OxMClusterUsage inbound;
    bool remote = false;
    if (names.size() == 1) {
        const OxCluster* own = p->config()->cluster();
        if (!own || own->name() != names[0].c_str()) {
            OxMCluster* member = own && own->multicluster() ? own->getRemoteCluster(string(names[0].c_str()), "ox_submit_xtnd") : nullptr;
            if (!member)
                return fail(-1, string::format("Cluster %s is not a member of this cluster's multicluster.",
                                               names[0].c_str()));
            inbound = member->usage();
            member->rel_ref("ox_submit_xtnd");
            if (inbound.inbound_hosts.empty())
                return fail(-1, string::format("The stanza of cluster %s names no inbound schedd.", names[0].c_str()));
            remote = true;
        }
    }
    const char* option = std::getenv("OX_CLUSTER_OPTION");
    const bool scale_across = option && equals_nocase(trim(option), "scale_across");

    string jcf_text;
    string why;
    std::vector<string> faults;
    Job* fresh = job_from_command_file(*p, file, text, "ox_submit_xtnd", &jcf_text, &faults, &why);
    if (!fresh) {
        for (const string& f : faults) out->add(1, string::format("%s: %s\n", who, f.c_str()));
        return fail(-1, why);
    }
    if (scale_across) {
        JobStep::step_cursor_t cur = nullptr;
        for (Step* s = fresh->getFirstJobStep(cur); s; s = fresh->getNextJobStep(cur)) {
            s->stepVars()->cluster_option_ = "scale_across";
            s->stepVars()->flags_ |= StepVars::kScaleAcross;
        }
    }

    Job* filled = nullptr;
    const string monitor = monitorProgram ? monitorProgram : "";
    const string argument = monitorArgument ? monitorArgument : "";
    const int rc = exchange(*p, fresh, jcf_text, monitor, argument, &filled, &why, remote ? &inbound : nullptr);
    // The schedd keeps the directive lines as sent and leaves them out of its answer.
    if (rc == 0) filled->jcf_lines_ = fresh->jcf_lines_;
    fresh->rel_ref("ox_submit_xtnd");
    if (rc != 0) return fail(rc, why);

    auto* m = new JobManagement();
    m->schedd_host_ = filled->schedd_host_;
    m->monitor_program_ = monitor;
    m->monitor_argument_ = argument;
    m->job_ = filled;
    filled->get_ref("JobManagement");
    *jm = m;
    *job = filled;
    if (error && !out->empty()) *error = out.release();
    return 0;
}

char* write_stdin() {
    std::vector<char> bytes;
    char buf[8192];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return nullptr;
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/oxsubmit.XXXXXX";
    if (write_synced_temp(path, bytes.data(), bytes.size(), 0600) != 0) return nullptr;
    return strdup(path.c_str());
}

void rm_temp_file(const char* name) {
    if (name) unlink(name);
}
