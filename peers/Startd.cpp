// Oxbar_startd: its policy, the record it reports, the reports and its orders.
#include "peers/Startd.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/ConfigParse.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/CpuManager.h"
#include "machine/McmManager.h"
#include "machine/OxAdapter.h"
#include "machine/OxMachine.h"
#include "machine/OxResource.h"
#include "machine/OxRunpolicy.h"
#include "machine/PCoreManager.h"
#include "net/CommandDriver.h"
#include "net/CommandTable.h"
#include "net/CtlParms.h"
#include "peers/PeerReports.h"
#include "peers/StartdLimits.h"
#include "peers/StartdControl.h"
#include "peers/StartdRun.h"
#include "peers/StartdStats.h"
#include "peers/StartdReport.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"
#include "util/TextHelpers.h"

namespace {

// The steps' owners run their script copy and read their host file in the spool, by path, so the folder
// must let them through. The machine's schedd makes it 0700 when it starts first (its own files there are
// 0600 and its folders 0700): search permission is added, never read permission. A folder of another owner
// or a symbolic link is left as it is.
void openSpoolToOwners(const std::string& spool) {
    struct stat st{};
    if (::lstat(spool.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 0111) != 0111 && ::chmod(spool.c_str(), mode | 0111) != 0)
        dprintfx(1, "Startd: cannot open the spool folder %s to the steps' owners: %s.\n", spool.c_str(),
                 std::strerror(errno));
}

constexpr const char* kStartdName = "Oxbar_startd";
constexpr const char* kStartdSocket = "Oxbar_startd_stream";
constexpr int kDefaultStartdPort = 9611;
// How often the startd looks for a change between its reports.
constexpr int kChangeCheckMs = 5000;

bool is_memory_resource(const string& name) {
    return strcasecmpx(name.c_str(), kConsumableMemory) == 0 ||
           strcasecmpx(name.c_str(), kConsumableVirtualMemory) == 0 ||
           strcasecmpx(name.c_str(), kConsumableLargePageMemory) == 0;
}

// What a change report compares: the slow facts, not the load or the free space.
bool same_shape(const HostFacts& a, const HostFacts& b) {
    if (a.cpus != b.cpus || a.memoryMb != b.memoryMb || a.smt != b.smt || a.cores.size() != b.cores.size() ||
        a.modules.size() != b.modules.size() || a.interfaceName != b.interfaceName ||
        a.interfaceAddress != b.interfaceAddress)
        return false;
    for (size_t i = 0; i < a.cores.size(); ++i)
        if (a.cores[i].cpus != b.cores[i].cpus) return false;
    for (size_t i = 0; i < a.modules.size(); ++i)
        if (a.modules[i].cpus != b.modules[i].cpus) return false;
    return true;
}

}  // namespace

StartdPolicy startd_policy_from_stanza(const Stanza* machine, const Stanza* adapter) {
    StartdPolicy p;
    if (machine) {
        p.machineMode = machine->get_string(SKey::machine_mode);
        // The run policy holds the statement, as the central manager reads it from the same stanza.
        if (!machine->get_string(SKey::start).empty()) p.startExpr = "START = " + machine->get_string(SKey::start);
        p.maxStarters = machine->get_int(SKey::max_starters);
        p.speed = machine->get_double(SKey::speed);
        for (const NameValue& item : machine->get_items(SKey::class_)) {
            bool known = false;  // the first item of a name counts
            for (const auto& c : p.classes) known = known || c.name == item.name;
            if (!known) p.classes.push_back({item.name, static_cast<int>(item.count)});
        }
        for (const NameValue& item : machine->get_items(SKey::resources)) {
            StartdPolicy::Resource r{item.name, 0, false};
            if (strcasecmpx(item.value.c_str(), "ALL") == 0) {
                r.all = true;
            } else {
                int64_t bytes = 0;
                string why;
                if (!parse_size_value(item.value.c_str(), is_memory_resource(item.name) ? "mb" : "b", false, &bytes,
                                      &why))
                    continue;
                r.amount = is_memory_resource(item.name) ? bytes / (1024 * 1024) : bytes;
            }
            p.resources.push_back(r);
        }
    }
    if (adapter) {
        p.adapterName = adapter->name();
        p.interfaceName = adapter->get_string(SKey::interface_name);
        if (!adapter->get_string(SKey::network_type).empty()) p.networkType = adapter->get_string(SKey::network_type);
    }
    return p;
}

void fill_startd_machine(OxMachine& m, const HostFacts& f, const StartdPolicy& policy, const string& state,
                         int configTime, int configMicrosec) {
    m.set_architecture(f.arch);
    m.set_opsys(f.opsys);
    m.set_cpus(f.cpus);
    m.set_real_memory(f.memoryMb);
    m.set_total_real_memory(f.memoryMb);
    m.set_free_real_memory(f.freeMemoryMb);
    m.set_swap_space(f.swapKb);
    m.set_disk(f.diskKb);
    m.set_tmp(f.tmpKb);
    m.set_load_average(f.load);
    m.set_smt_state(f.smt);
    m.set_machine_speed(policy.speed);
    m.set_startd_state(state);
    m.set_startd_running(1);
    m.set_startd_configtime(configTime);
    m.set_startd_microsec_time(configMicrosec);
    m.set_time_stamp(Clock::get().now());
    // The heartbeat status is a regional manager's word on the machine: a startd's own report leaves it
    // unknown, so that the report itself marks the startd available.

    auto* rp = new OxRunpolicy();
    rp->setMachineMode(policy.machineMode);
    if (!policy.startExpr.empty()) rp->setStartExpr(policy.startExpr);
    rp->setMaxStarters(policy.maxStarters);
    for (const auto& c : policy.classes) rp->add_runclass(c.name, c.starters);
    m.setRunpolicy(rp);

    auto* eth = new OxAdapter(policy.adapterName.empty() ? f.interfaceName : policy.adapterName);
    eth->setInterfaceName(f.interfaceName);
    eth->setInterfaceAddress(f.interfaceAddress);
    eth->setNetworkType(policy.networkType);
    m.adapters().insert_last(eth);

    for (const auto& r : policy.resources) {
        OxResource* res = m.resources().addResource(r.name, r.all ? f.cpus : r.amount);
        if (r.all) res->setFlag(OxResource::kAll, true);
    }

    m.cpuManager()->setCpuCount(f.cpus);
    for (const ProbedCore& c : f.cores) {
        OxPCore* core = m.pcoreManager()->addCore(c.id, 0, 0);
        Vector<int> cpus;
        for (int cpu : c.cpus) cpus.insert(cpu);
        core->setCpuList(cpus);
    }
    for (const ProbedModule& mod : f.modules) {
        OxMcm* mcm = m.mcmManager()->addMcm(mod.id, 0, 0);
        Vector<int> cpus;
        for (int cpu : mod.cpus) cpus.insert(cpu);
        mcm->setCpuList(cpus);
    }
}

void StartdChangeTimer::IntervalAction() { startd_.checkForChange(); }

Startd::Startd()
    : PeerProcess(kStartdName, kStartdSocket,
                  PeerKeywords{Kw::STARTD_LOG, Kw::MAX_STARTD_LOG, Kw::STARTD_LOG_BUFFER, Kw::STARTD_LOG_TRUNCATE,
                               Kw::STARTD_DEBUG, Kw::STARTD_STREAM_PORT},
                  kDefaultStartdPort),
      state_lock_("startd state", kRankLeaf),
      change_timer_(*this) {}

Startd::~Startd() {
    // The timers and the connection threads run this class's code: they end before it goes.
    change_timer_.stop();
    reportTimer().stop();
    if (limits_) limits_->stop();
    stopListeners();
    waitForConnections();
    if (reporter_) reporter_->stop();
    run_.reset();
    reporter_.reset();
}

int Startd::daemonOption(char letter, const char*) {
    if (letter != 'd') return -1;
    logToStderr_ = true;
    return 0;
}

void Startd::fillCommands(CommandTable& table) {
    table.set(VERIFY_JOBS, transaction_name(VERIFY_JOBS), &CommandDriver<StartdVerifyJobs>::run);
    table.set(FLUSH, transaction_name(FLUSH), &CommandDriver<StartdFlush>::run);
    table.set(RESUME, transaction_name(RESUME), &CommandDriver<StartdResume>::run);
    table.set(DRAIN, transaction_name(DRAIN), &CommandDriver<StartdDrain>::run);
    table.set(SUSPEND, transaction_name(SUSPEND), &CommandDriver<StartdSuspend>::run);
    table.set(DRAIN_CLASS, transaction_name(DRAIN_CLASS), &CommandDriver<StartdDrainClass>::run);
    table.set(RESUME_CLASS, transaction_name(RESUME_CLASS), &CommandDriver<StartdResumeClass>::run);
    table.set(START_STEP, transaction_name(START_STEP), &CommandDriver<StartdStartStep>::run);
    table.set(KILL_STEP, transaction_name(KILL_STEP), &CommandDriver<StartdKillStep>::run);
    table.set(STEP_STATUS, transaction_name(STEP_STATUS), &CommandDriver<StartdStepStatus>::run);
    table.set(STEP_LIMIT, transaction_name(STEP_LIMIT), &CommandDriver<StartdStepLimit>::run);
    table.set(WORKLOAD_STATS, transaction_name(WORKLOAD_STATS), &CommandDriver<StartdWorkloadStats>::run);
}

void Startd::setUp() {
    static constexpr const char* kTag = "Startd::setUp";
    Stanza* machine = machineStanza(kTag);
    Stanza* adapter = nullptr;
    if (machine) {
        // The first ethernet adapter stanza the machine names is its one adapter.
        for (const string& name : machine->get_list(SKey::adapter_stanzas)) {
            Stanza* a = config_->find_stanza(name, kStanzaAdapter, kTag);
            if (!a) continue;
            const string& type = a->get_string(SKey::network_type);
            if (type.empty() || strcasecmpx(type.c_str(), "ethernet") == 0) {
                adapter = a;
                break;
            }
            a->rel_ref(kTag);
        }
    } else {
        dprintfx(1, "%s: %s has no machine stanza; it reports the built-in defaults.\n", myName(),
                 netConfig().hostName.c_str());
    }
    policy_ = startd_policy_from_stanza(machine, adapter);
    if (adapter) adapter->rel_ref(kTag);
    if (machine) machine->rel_ref(kTag);
    execute_dir_ = config_ ? config_->get_string(Kw::EXECUTE) : string();
    if (execute_dir_.empty()) execute_dir_ = "/tmp";
    const timeval tv = Clock::get().time_of_day();
    config_time_ = static_cast<int>(tv.tv_sec);
    config_microsec_ = static_cast<int>(tv.tv_usec);
    dprintfx(1, "%s: Machine %s: %d classes, %d starters.\n", myName(), netConfig().hostName.c_str(),
             static_cast<int>(policy_.classes.size()), policy_.maxStarters);

    StartdRunSettings run;
    run.spool = config_ ? config_->get_string(Kw::SPOOL).c_str() : "";
    if (run.spool.empty()) run.spool = std::string(execute_dir_.c_str());
    // Made as the schedd makes it (0700), so that the owners get search permission below and nothing more.
    if (::mkdir(run.spool.c_str(), 0700) != 0 && errno != EEXIST)
        dprintfx(1, "%s: Cannot make the spool folder %s: %s.\n", myName(), run.spool.c_str(), std::strerror(errno));
    openSpoolToOwners(run.spool);
    run.machine = netConfig().hostName;
    reporter_ = std::make_unique<ScheddReporter>(netConfig().hostName, std::string(commDirectory().c_str()));
    run_ = std::make_unique<StartdRun>(run, reporter_.get());
    reporter_->setRun(run_.get());
    setUpLimitWatch();
}

void Startd::setUpLimitWatch() {
    // Under API the central manager keeps no wall-clock queues: the report is the only way a limit ends a step.
    const bool api = config_ && strcasecmpx(config_->get_string(Kw::SCHEDULER_TYPE).c_str(), "API") == 0;
    StartdRun* run = run_.get();
    limits_ = std::make_unique<StartdLimitWatch>(
        api ? 0 : StartdLimitWatch::kBackstopSeconds,
        [run](const std::vector<string>& ids) {
            Vector<string> ask(0, 5);
            for (const string& id : ids) ask.insert(id);
            Vector<string> running = run->running(ask);
            std::vector<string> out;
            for (int i = 0; i < running.size(); ++i) out.push_back(running[i]);
            return out;
        },
        [this](const StartdLimitWatch::Due& d) { queueNegotiator(new StepLimitReport(d.stepId, d.limitType)); });
    StartdLimitWatch* watch = limits_.get();
    run_->setAcceptHook([watch](const string& id, int64_t hard, int64_t soft) {
        watch->add(id, Clock::get().now(), hard, soft);
    });
    run_->setResumeHook([watch](const string& id, int64_t seconds) { watch->shift(id, seconds); });
}

HostFacts Startd::probe() { return HostProbe().probe(execute_dir_, policy_.interfaceName); }

OxMachine* Startd::buildMachine(const HostFacts& facts) {
    auto* m = dynamic_cast<OxMachine*>(Machine::allocate_detached(netConfig().hostName.c_str()));
    if (!m) return nullptr;
    // A startd that runs tasks says so: Run and the Running state of the status listings come from here.
    const int tasks = run_ ? run_->runningTasks() : 0;
    string reported = state();
    if (tasks > 0 && reported == kIdle) reported = "Running";
    fill_startd_machine(*m, facts, policy_, reported, config_time_, config_microsec_);
    state_lock_.p();
    const std::vector<string> drained = drained_classes_;
    state_lock_.v();
    if (!drained.empty() && m->runpolicy()) {
        UiLink<OxRunclass>* cur = nullptr;
        while (OxRunclass* rc = m->runpolicy()->runclasses().list().next(cur)) {
            bool marked = false;
            for (const string& d : drained) marked = marked || d == rc->name() || d == CtlParms::kAllClasses;
            if (marked) rc->setFlags(rc->flags() | 0x2);
        }
    }
    m->set_running_tasks(tasks);
    // The starters in use, by class: a central manager that restarted verifies the machine by them.
    if (run_ && m->runpolicy()) {
        const std::map<std::string, int> in_use = run_->startersInUse();
        UiLink<OxRunclass>* cur = nullptr;
        while (OxRunclass* rc = m->runpolicy()->runclasses().list().next(cur)) {
            auto it = in_use.find(std::string(rc->name().view()));
            rc->setStartersInUse(it == in_use.end() ? 0 : it->second);
        }
    }
    return m;
}

void Startd::sendReports(bool adapters) {
    const HostFacts facts = probe();
    OxMachine* m = buildMachine(facts);
    if (!m) {
        dprintfx(1, "%s: Cannot build the machine record.\n", myName());
        return;
    }
    datum adapter_record, info_record;
    const bool have_adapters = adapters && encode_adapter_report(*m, &adapter_record);
    const bool have_info = encode_startd_report(*m, &info_record);
    Element::discard(m);
    state_lock_.p();
    last_ = facts;
    reported_ = true;
    state_lock_.v();
    if (adapters) {
        if (have_adapters)
            queueCollector(new PeerReport(SEND_ALL_ADAPTERS, std::move(adapter_record),
                                          PeerReport::Answer::kClusterSettings));
        else
            dprintfx(1, "%s: Cannot encode the adapter report.\n", myName());
    }
    if (have_info)
        queueCollector(new PeerReport(STARTD_INFO, std::move(info_record), PeerReport::Answer::kNone));
    else
        dprintfx(1, "%s: Cannot encode the machine report.\n", myName());
}

void Startd::startReports() {
    // The steps of an earlier run first: their ends are reported and their orphans ended.
    if (run_) run_->recover();
    sendReports(true);
    change_timer_.update_interval(kChangeCheckMs);
    if (limits_) limits_->update_interval(StartdLimitWatch::kCheckMs);
}

void Startd::announceAgain() { sendReports(true); }

void Startd::periodicReport() {
    const HostFacts facts = probe();
    state_lock_.p();
    const bool adapters = !reported_ || facts.interfaceName != last_.interfaceName ||
                          facts.interfaceAddress != last_.interfaceAddress;
    state_lock_.v();
    sendReports(adapters);
}

void Startd::checkForChange() {
    const HostFacts facts = probe();
    state_lock_.p();
    const bool changed = !reported_ || !same_shape(facts, last_);
    const bool adapters = !reported_ || facts.interfaceName != last_.interfaceName ||
                          facts.interfaceAddress != last_.interfaceAddress;
    state_lock_.v();
    if (!changed) return;
    dprintfx(1, "%s: The machine changed; reporting it.\n", myName());
    sendReports(adapters);
}

string Startd::state() {
    state_lock_.p();
    string s = state_;
    state_lock_.v();
    return s;
}

void Startd::setState(const char* state) {
    state_lock_.p();
    const bool changed = state_ != state;
    state_ = state;
    state_lock_.v();
    if (changed) dprintfx(1, "%s: State is now %s.\n", myName(), state);
    sendReports(false);
}

void StartdOrder::do_command() {
    const char* name = transaction_name(code());
    const char* from = machine() ? machine()->name().c_str() : "an unknown machine";
    if (!peerIsDaemon()) {
        // An ordinary user's connection has no machine: the user is all the log can name.
        dprintfx(1, "%s refused: user %s may not give daemon orders.\n", name, stream()->userName().c_str());
        status_ = 0;
        return;
    }
    // The record holds nothing but its end.
    stream()->decode();
    status_ = stream()->skiprecord();
    if (!status_) {
        dprintfx(1, "%s from %s: cannot read the order.\n", name, from);
        return;
    }
    dprintfx(1, "Got %s order from %s.\n", name, from);
    auto* startd = dynamic_cast<Startd*>(PeerProcess::thePeer);
    if (startd) apply(*startd);
}

void StartdVerifyJobs::apply(Startd& startd) { startd.sendReports(false); }

void Startd::setClassesDrained(const std::vector<string>& names, bool drained) {
    state_lock_.p();
    for (const string& n : names) {
        if (drained) {
            bool have = false;
            for (const string& d : drained_classes_) have = have || d == n;
            if (!have) drained_classes_.push_back(n);
        } else if (n == CtlParms::kAllClasses) {
            drained_classes_.clear();
        } else {
            std::erase(drained_classes_, n);
        }
    }
    state_lock_.v();
    sendReports(false);
}

void StartdFlush::apply(Startd& startd) {
    startd.setState(Startd::kFlush);
    // The steps go back to be run again elsewhere (or here after a resume).
    if (StartdRun* run = startd.run()) {
        const Vector<string> ids = run->running(Vector<string>(0, 5));
        for (int i = 0; i < ids.size(); ++i) run->end(ids[i], StartdRun::kVacate);
    }
}

void StartdResume::apply(Startd& startd) {
    if (startd.state() == Startd::kSuspend && startd.run()) startd.run()->signalAll(SIGCONT);
    startd.setState(Startd::kIdle);
    startd_forward(startd, *this, RESUME);
}
