// oxstatus over 4,096 machines: the central manager's share (routing the machines of the answer), the
// client's share (decoding them, the records, the sort, the summary and the standard listing), and end to
// end (the real oxstatus program, standard and -l, against the real Oxbar_negotiator with 4,096 reported
// machines); the peak memory of each; and the class query's handler over the machines with 8 run classes
// each.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "BenchDevNull.h"
#include "BenchMemory.h"
#include "BenchMunge.h"
#include "CmBench.h"
#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/transactions/ClassQueryCmd.h"
#include "cm/transactions/QueryCmd.h"
#include "commands/CommandFrame.h"
#include "commands/OxstatusListings.h"
#include "commands/OxstatusRecords.h"
#include "integration/PeerCluster.h"
#include "job/Element.h"
#include "log/Printer.h"
#include "machine/OxMachine.h"
#include "machine/OxMachineGroup.h"
#include "stream/NetRecordStream.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

const int kMachines = std::getenv("OX_BENCH_MACHINES") ? std::atoi(std::getenv("OX_BENCH_MACHINES")) : 4096;

std::string machine_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%04d.bench", i);
    return name;
}

// A machine as its startd and schedd report it: 8 cpus on two modules, two consumables, a run policy
// (with runClasses run classes of 2 starters each, c0, c1, ...).
OxMachine* reported_machine(const std::string& name, int i, int runClasses = 0) {
    auto* m = new OxMachine(name.c_str());
    m->set_architecture(i % 8 == 0 ? "ppc64le" : "x86_64");
    m->set_opsys("Linux");
    m->set_cpus(8);
    m->set_real_memory(65536);
    m->set_swap_space(8 << 20);
    m->set_disk(100 << 20);
    m->set_load_average(0.25 * (i % 9));
    m->set_startd_state(i % 3 == 0 ? "Running" : "Idle");
    m->set_running_tasks(i % 3 == 0 ? 2 : 0);
    m->set_schedd_state(i % 64 == 0 ? 0 : 7);
    m->set_total_jobs(i % 64 == 0 ? 40 : 0);
    auto* rp = new OxRunpolicy();
    rp->setMaxStarters(4);
    for (int c = 0; c < runClasses; ++c) {
        OxRunclass* rc = rp->add_runclass(string::format("c%d", c), 2);
        rc->setStartersInUse(c % 3 == 0 ? 1 : 0);
    }
    m->setRunpolicy(rp);
    m->resources().addResource("ConsumableCpus", 8);
    m->resources().addResource("ConsumableMemory", 65536);
    m->cpuManager()->setCpuCount(8);
    m->mcmManager()->addMcm(0, 0, 4);
    m->mcmManager()->addMcm(1, 4, 4);
    m->get_ref("bench");
    return m;
}

struct Machines {
    Machines() {
        for (int i = 0; i < kMachines; ++i) list.push_back(reported_machine(machine_name(i), i));
    }
    ~Machines() {
        for (OxMachine* m : list) m->rel_ref("bench");
    }
    std::vector<OxMachine*> list;
};

// A central manager configured with the machines, each of which has reported as reported_machine says.
class ReportedCluster {
  public:
    explicit ReportedCluster(int runClasses = 0) {
        char tmpl[] = "/tmp/oxbar-bench-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        const passwd* pw = getpwuid(getuid());
        const group* gr = getgrgid(getgid());
        write("Oxbar.cfg", std::string("OxbarUserid = ") + (pw ? pw->pw_name : "root") +
                               "\nOxbarGroupid = " + (gr ? gr->gr_name : "root") +
                               "\nOxbarConfig = Oxbar_config\nOxbarDB = none\n");
        write("Oxbar_config", "COMM = " + dir_ + "/comm\nLOG = " + dir_ + "\nADMIN_FILE = " + dir_ +
                                  "/Oxbar_admin\nNEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n"
                                  "MASTER_STREAM_PORT = 0\nCM_DEBUG = \nCM_LOG = " +
                                  dir_ + "/NegotiatorLog\n");
        std::string admin;
        for (int i = 0; i < kMachines; ++i) admin += machine_name(i) + ": type = machine\n";
        for (int c = 0; c < runClasses; ++c) admin += string::format("c%d: type = class\n", c).c_str();
        write("Oxbar_admin", admin);
        daemon_ = std::make_unique<cm>();
        init_bench_cm(*daemon_, dir_);
        string err;
        ok_ = daemon_->readConfiguration(&err) == 0;
        if (!ok_) return;
        daemon_->config();
        daemon_->machines().monitorMachines.stop();
        for (int i = 0; i < kMachines; ++i) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine(machine_name(i).c_str()));
            OxMachine* report = reported_machine(machine_name(i), i, runClasses);
            m->lock().p();
            m->mergeReport(*report);
            m->status = cmMachine::kStartdAvailable | cmMachine::kReported;
            if (runClasses > 0) {
                // The run policy comes with the startd's report proper, which mergeReport does not take.
                m->setRunpolicy(report->runpolicy());
                m->set_initiators();
            }
            m->lock().v();
            report->rel_ref("bench");
            machines_.push_back(m);
        }
    }
    ~ReportedCluster() {
        daemon_.reset();
        for (cmMachine* m : machines_) m->rel_ref("bench");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }

  private:
    void write(const std::string& file, const std::string& text) {
        std::ofstream out(dir_ + "/" + file, std::ios::trunc);
        out << text;
    }
    std::string dir_;
    bool ok_ = false;
    std::unique_ptr<cm> daemon_;
    std::vector<cmMachine*> machines_;
};

// The request of oxstatus: every machine, the status-line filter.
std::vector<char> machine_request() {
    QueryParms parms(0);
    parms.query_flags_ = QUERY_ALL;
    parms.data_filter_ = OX_STATUS_LINE;
    OxMemoryStream w;
    Element* e = &parms;
    w.route(e);
    w.endofrecord(TRUE);
    return w.bytes();
}

// The machine query's handler on a stream that reads the request from memory and writes the answer there;
// the answer's bytes.
std::vector<char> answer_once() {
    static const std::vector<char> request = machine_request();
    PeerIdentity peer;
    peer.authenticated = true;
    const passwd* pw = getpwuid(getuid());
    peer.userName = pw ? pw->pw_name : "root";
    peer.uid = getuid();
    auto descriptor = std::make_unique<BufferDescriptor>(request.data(), request.size());
    BufferDescriptor* buffer = descriptor.get();
    OxStream s(std::move(descriptor), XDR_DECODE);
    s.setPeerIdentity(peer);
    auto* q = new QueryMachines(s, nullptr);
    q->get_ref("bench");
    q->do_command();
    s.endofrecord(TRUE);
    q->rel_ref("bench");
    return buffer->output();
}

// The class query's handler over the same machines, each with 8 run classes: the answer's bytes.
std::vector<char> class_answer_once() {
    static const std::vector<char> request = [] {
        QueryParms parms(0);
        parms.query_flags_ = QUERY_ALL;
        OxMemoryStream w;
        Element* e = &parms;
        w.route(e);
        w.endofrecord(TRUE);
        return w.bytes();
    }();
    PeerIdentity peer;
    peer.authenticated = true;
    const passwd* pw = getpwuid(getuid());
    peer.userName = pw ? pw->pw_name : "root";
    peer.uid = getuid();
    auto descriptor = std::make_unique<BufferDescriptor>(request.data(), request.size());
    BufferDescriptor* buffer = descriptor.get();
    OxStream s(std::move(descriptor), XDR_DECODE);
    s.setPeerIdentity(peer);
    auto* q = new QueryClassesInboundTransaction(s, nullptr);
    q->get_ref("bench");
    q->do_command();
    s.endofrecord(TRUE);
    q->rel_ref("bench");
    return buffer->output();
}

void BM_QueryClassesCentralManager(benchmark::State& state) {
    ReportedCluster cluster(8);
    if (!cluster.ok()) return state.SkipWithError("configuration");
    size_t bytes = 0;
    for (auto _ : state) bytes = class_answer_once().size();
    // Eight names with their figures.
    if (bytes < 8 * 16) state.SkipWithError("the answer is short");
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kMachines);
}

void BM_OxstatusCentralManagerShare(benchmark::State& state) {
    ReportedCluster cluster;
    if (!cluster.ok()) return state.SkipWithError("configuration");
    size_t bytes = 0;
    state.counters["peak_MiB"] = child_peak_mb([] { answer_once(); });
    for (auto _ : state) bytes = answer_once().size();
    if (bytes < static_cast<size_t>(kMachines) * 100) state.SkipWithError("the answer is short");
    state.counters["answer_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.SetItemsProcessed(state.iterations() * kMachines);
}

// The central manager's answer to oxstatus's machine query, as its handler routes it over the reported
// machines. Made in a child process: the central manager installs its own machine class, which the
// client's decoding must not build.
std::vector<char> handler_answer() {
    const int fd = memfd_create("oxstatus-answer", 0);
    const pid_t pid = fork();
    if (pid == 0) {
        ReportedCluster cluster;
        if (!cluster.ok()) _exit(1);
        const std::vector<char> bytes = answer_once();
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) _exit(1);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::vector<char> bytes;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        bytes.resize(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
        lseek(fd, 0, SEEK_SET);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    close(fd);
    return bytes;
}

// From the answer's bytes to the last line of the summary: the machines read as the query library reads
// them, their records, the sort, the summary and the standard listing.
void BM_OxstatusClientShare(benchmark::State& state) {
    const std::vector<char> answer = handler_answer();
    if (answer.empty()) return state.SkipWithError("no answer from the handler");
    if (!out_printer) command_printers("oxstatus", false);
    DevNull out;
    oxstatus::StatusCluster cluster;
    for (int i = 0; i < kMachines; ++i) cluster.machines.push_back(string(machine_name(i).c_str()));
    cluster.schedulerType = "BACKFILL";
    size_t listed = 0;
    auto once = [&] {
        oxstatus::StatusRun run;
        run.cluster_is_remote = true;
        run.CentralManager = run.activeCM = string(machine_name(0).c_str());
        oxstatus::StatusSummary summary;
        summary.machines = oxstatus::CreateMachStatusSummary(cluster, nullptr, run);
        std::vector<oxstatus::MACH_STATUS_SHORT> records;
        records.reserve(static_cast<size_t>(kMachines));
        OxMemoryStream r(answer.data(), answer.size());
        for (;;) {
            Element* e = read_answer_object(r);
            auto* m = dynamic_cast<OxMachine*>(e);
            if (!m) {
                if (e) Element::discard(e);
                break;
            }
            m->get_ref("bench");
            records.emplace_back();
            oxstatus::CreateMachStatusShort(*m, records.back(), "", run);
            oxstatus::UpdateMachStatusSummary(records.back(), summary);
            oxstatus::AppendToArchOpsysSummary(records.back(), summary.groups);
            m->rel_ref("bench");
            if (!r.skiprecord()) break;
        }
        std::stable_sort(records.begin(), records.end(), oxstatus::Name_Comp);
        oxstatus::PrintStandard(records, run);
        oxstatus::DisplaySummary(summary, cluster, run);
        listed = records.size();
    };
    state.counters["peak_MiB"] = child_peak_mb(once);
    for (auto _ : state) once();
    if (static_cast<int>(listed) != kMachines) state.SkipWithError("the answer did not decode whole");
    state.counters["answer_MiB"] = static_cast<double>(answer.size()) / (1 << 20);
    state.SetItemsProcessed(state.iterations() * kMachines);
}

// A startd report of the machine (its group instance, then the machine) sent to the collector port, with
// the machine's name in the header.
bool report(int port, OxMachine& m) {
    OxMachineGroupInstance inst;
    inst.setArch(m.get_architecture());
    inst.setCpus(m.get_cpus());
    inst.setRealMemory(m.get_real_memory());
    OxMemoryStream w;
    Element* e = &inst;
    w.route(e);
    e = &m;
    w.route(e);
    w.endofrecord(TRUE);
    datum body;
    w.takeBytes(body);

    const int fd = connect_tcp(port);
    if (fd < 0) return false;
    OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_ENCODE);
    ConnectionHeader h;
    h.command = 20;
    h.host = m.name();
    string cred, err;
    bool ok =
        munge_encode_credential(munge_socket().c_str(), credential_payload(20, h.host), &cred, &err) == 0;
    if (ok) {
        h.credential.assign(cred.data(), cred.length());
        ok = h.encode(s) == 1 && s.route(body) && s.endofrecord(TRUE);
    }
    ::shutdown(fd, SHUT_WR);
    ok = ok && closed_by_peer(fd, 20000);
    ::close(fd);
    return ok;
}

// The peak resident memory of a process from /proc, in kilobytes (0 when unknown).
long vm_hwm_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void BM_OxstatusEndToEnd(benchmark::State& state) {
    static Munge munge;
    PeerCluster cluster;
    cluster.set("CM_DEBUG", "").set("MACHINE_UPDATE_INTERVAL", "3600");
    std::string admin;
    for (int i = 0; i < kMachines; ++i) admin += machine_name(i) + ": type = machine\n";
    cluster.admin(admin);
    cluster.writeCentralManager();
    std::unique_ptr<DaemonProcess> cm = cluster.negotiator();
    cm->start();
    const int collector = cm->boundPort("Oxbar_negotiator_collector");
    const int stream = cm->boundPort("Oxbar_negotiator");
    if (collector <= 0 || stream <= 0) {
        state.SkipWithError("the central manager did not start");
        return;
    }
    cluster.setCentralManagerPorts(collector, stream);
    cluster.writePeers();
    {
        // The reports go from 16 threads at once, as the machines' startds would send them.
        Machines machines;
        std::atomic<int> next{0}, failed{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 16; ++t)
            senders.emplace_back([&] {
                for (int i = next++; i < kMachines; i = next++)
                    if (!report(collector, *machines.list[static_cast<size_t>(i)])) ++failed;
            });
        for (std::thread& t : senders) t.join();
        if (failed) {
            state.SkipWithError("a machine report was not taken");
            return;
        }
    }
    if (!cm->waitFor("Marking startd available in machine object for ", kMachines, 300000)) {
        state.SkipWithError("the central manager did not take every report");
        return;
    }

    const std::string out = cluster.file("oxstatus.out");
    long childPeak = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("OXBAR_CFG", (cluster.localFolder() + "/Oxbar.cfg").c_str(), 1);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            const std::string binary = std::string(OX_BINARY_DIR) + "/commands/oxstatus";
            if (state.range(0) == 1)
                ::execl(binary.c_str(), "oxstatus", "-l", static_cast<char*>(nullptr));
            else
                ::execl(binary.c_str(), "oxstatus", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int st = 0;
        rusage u{};
        ::wait4(pid, &st, 0, &u);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        childPeak = std::max(childPeak, u.ru_maxrss);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("oxstatus failed");
            break;
        }
    }
    const std::string listing = DaemonProcess::read_file(out);
    state.counters["machines_listed"] = state.range(0) == 1 ? DaemonProcess::count_in(listing, "Name                = ")
                                                            : DaemonProcess::count_in(listing, ".bench ");
    state.counters["oxstatus_peak_rss_MiB"] = static_cast<double>(childPeak) / 1024;
    state.counters["cm_peak_rss_MiB"] = static_cast<double>(vm_hwm_kb(cm->pid())) / 1024;
    cm->signal(SIGTERM);
    cm->waitExit();
}

}  // namespace

// The client's share runs first: the central manager's object installs its own machine class, which the
// client's decoding must not build.
BENCHMARK(BM_OxstatusClientShare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OxstatusCentralManagerShare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryClassesCentralManager)->Unit(benchmark::kMillisecond);
// Argument 0: the standard listing; 1: the long listing (-l), each machine's block printed as it is read.
BENCHMARK(BM_OxstatusEndToEnd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5)->Arg(0)->Arg(1);
