// Jobs from a peer: a whole job with its steps, nodes, tasks, limits, resources and machine assignment,
// read new or into a job the daemon holds; what was read writes again and reads back the same.
#include <atomic>

#include "FuzzMachines.h"
#include "FuzzTarget.h"
#include "job/AttributedList.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"

namespace {

// Both counts must be back at zero after each input, so no counted job or step may outlive a call
// of fuzz_one or fuzz_seeds.
std::atomic<int> g_live_steps{0};
std::atomic<int> g_live_jobs{0};

// Counted subclasses, installed through the factory hooks as a daemon installs its own.
class CountedStep : public Step {
public:
    CountedStep() { ++g_live_steps; }
    ~CountedStep() override { --g_live_steps; }
};

class CountedJob : public Job {
public:
    CountedJob() { ++g_live_jobs; }
    ~CountedJob() override { --g_live_jobs; }
};

// Installed on first use, after every registration made when the program started.
void install_once() {
    // The initializer of a function's static runs once, so later calls leave the hooks alone.
    static const bool installed = [] {
        Step::_allocFcn = []() -> Step* { return new CountedStep(); };
        Job::_allocFcn = []() -> Job* { return new CountedJob(); };
        return true;
    }();
    (void)installed;
}

// Two machines the registry knows (the steps' machine lists read them in place) and one it does not.
const char* const kKnownMachines[] = {"node7", "node8"};
// make_job creates this machine with new instead of asking the registry, so reading it back must
// not register it.
const char* const kUnknownMachine = "node9";

// Must run before make_job, which looks up the first known machine in the registry, and before
// fuzz_one counts the machines. The reference reset_known_machine returns is given back at once.
void reset_machines() {
    install_once();
    for (const char* name : kKnownMachines) reset_known_machine(name)->rel_ref("fuzz");
}

// The flag shapes the record, so writer and reader must set the same one.
const unsigned kRouteFlags[] = {0, Job::kRouteWithJobCommandFile | 17};
const int kModes[] = {0, 1, 2};

std::string encode(Element* e, int version, unsigned flag) {
    OxMemoryStream w;
    w.setPeerVersion(version);
    w.setRouteFlag(flag);
    FUZZ_CHECK(w.route(e));
    return record_bytes(w);
}

// Builds a running step with two nodes, the first on m1 and the second on m2. Step 0 is named prep
// and later ones run, which gives the dependency on prep a step to refer to.
void fill_step(Step& s, int number, OxMachine* m1, OxMachine* m2) {
    s.number_ = number;
    s.name_ = number == 0 ? "prep" : "run";
    s.state_ = Step::RUNNING;
    s.previous_state_ = Step::STARTING;
    s.flags_ = Step::kFlagUserHold | Step::kFlagFavored;
    s.dispatch_time_ = 1700000100 + number;
    s.job_key_ = 0x12 + number;
    // Derived from job_key_, so it has to follow that assignment.
    s.job_key_text_ = string(s.job_key_);
    s.task_geometry_ = "{(0,1) (2,3)}";
    s.dependency_ = "(prep == 0)";
    s.sysprio_ = -17;
    s.setMessages("waiting for machines");
    s.queuePosition(3 + number);
    s.step_rusage_.counters_[13] = 77;
    StepVars& v = *s.stepVars();
    v.class_name_ = "small";
    v.group_name_ = "physics";
    v.environment_[0] = "A=1";
    v.wallClockLimit().hard_ = 600;
    v.wallClockLimit().soft_ = 500;
    for (int n = 0; n < 2; ++n) {
        auto* node = new Node();
        node->number_ = n;
        node->min_instances_ = 1;
        node->max_instances_ = 2;
        node->requirements_ = "(Memory >= 8192)";
        auto* task = new Task();
        task->instances_ = 4;
        task->taskVars()->executable_ = "/usr/bin/make";
        task->resourceReqs().add("ConsumableCpus", 1);
        // The amount is 536870912, passed as a 64-bit value, whereas the CPU count above is a
        // plain int.
        task->resourceReqs().add("ConsumableMemory", int64_t{512} << 20);
        node->tasks().insert_last(task);
        OxMachine* m = n == 0 ? m1 : m2;
        AttributedListBase::cursor_t cur = nullptr;
        // The base class's insert_last leaves cur at the new entry, and attribute_at(cur) then
        // reaches the usage stored beside that machine.
        node->machines().AttributedListBase::insert_last(m, cur);
        AttributedList<OxMachine, NodeMachineUsage>::attribute_at(cur)->count_ = 2;
        s.nodes().insert_last(node);
        AttributedListBase::cursor_t scur = nullptr;
        // The step keeps a list of its own with a Status for each machine, so it needs a separate
        // cursor. After both rounds it holds m1 and then m2.
        s.machines().AttributedListBase::insert_last(m, scur);
        AttributedList<OxMachine, Status>::attribute_at(scur)->state_ = Step::RUNNING;
    }
}

// The job comes back without a reference for the caller, who must take one with get_ref and drop
// it with rel_ref. At least one step is needed, because m2 is handed on only through the steps'
// lists.
Job* make_job(int steps) {
    Job* job = Job::allocate();
    job->name_ = "nightly";
    job->setId("node1.example.org", 17);
    job->submit_host_ = "login1";
    job->queue_date_ = 1700000000;
    job->credential()->owner_ = "alice";
    job->credential()->uid_ = 1001;
    job->credential()->group_ = "users";
    job->jcf_lines_[0] = "#OX job_name = nightly";
    Machine* known = Machine::get_machine(kKnownMachines[0]);
    auto* m1 = static_cast<OxMachine*>(known);
    m1->set_cpus(16);
    auto* m2 = new OxMachine(kUnknownMachine);
    m2->set_cpus(4);
    for (int k = 0; k < steps; ++k) {
        Step* s = Step::allocate();
        fill_step(*s, k, m1, m2);
        job->stepList().addStep(s);
    }
    // The lookup's reference is dropped only after the steps have put the machine in their lists.
    known->rel_ref("fuzz");
    return job;
}

}  // namespace

// Settings: into a held job or a new one, peer version, decode mode, route flag; then the record.
void fuzz_one(const uint8_t* data, size_t size) {
    reset_machines();
    // Counted after the reset, so the known machines are part of the number that must not change.
    const int registered = Machine::machineCount();
    FuzzBytes in(data, size);
    const bool intoHeld = in.byte() & 1;
    const int version = in.pick(kFuzzVersions);
    const int mode = in.pick(kModes);
    const unsigned flag = in.pick(kRouteFlags);
    OxMemoryStream r(in.rest(), in.restSize());
    r.setPeerVersion(version);
    r.setDecodeMode(mode);
    r.setRouteFlag(flag);
    if (intoHeld) {
        // The held job has the same id as the seeds' jobs but one step where they have two, so a
        // seed brings a step the holder lacks.
        Job* held = make_job(1);
        held->get_ref("fuzz");
        Element* target = held;
        // The result is not checked, since a damaged record may fail. The job must keep its
        // identity all the same and still be writable, which encode checks.
        r.route(target);
        FUZZ_CHECK(target == held);
        encode(held, version, flag);
        held->rel_ref("fuzz");
    } else {
        Element* e = nullptr;
        if (Element::route_decode(r, e)) {
            // The reference is taken right after decoding, and the matching rel_ref below lets the
            // element go.
            e->get_ref("fuzz");
            // The input itself is not the yardstick: the first writing is compared with the
            // second, so an input in an unusual but accepted form does not fail.
            const std::string once = encode(e, version, flag);
            Element* again = nullptr;
            OxMemoryStream back(once.data(), once.size());
            // Version and flag repeat those of the writing. No decode mode is set, so this reading
            // runs in the stream's default whatever mode the settings chose.
            back.setPeerVersion(version);
            back.setRouteFlag(flag);
            FUZZ_CHECK(Element::route_decode(back, again));
            again->get_ref("fuzz");
            FUZZ_CHECK(again->sub_type() == e->sub_type());
            FUZZ_CHECK(encode(again, version, flag) == once);
            again->rel_ref("fuzz");
            e->rel_ref("fuzz");
        }
    }
    // Checked after both branches have dropped their references; a job or step still counted here
    // was leaked.
    FUZZ_CHECK(g_live_jobs == 0 && g_live_steps == 0);
    // Nothing a peer sends joins the machine registry.
    FUZZ_CHECK(Machine::machineCount() == registered);
}

std::vector<std::string> fuzz_seeds() {
    reset_machines();
    std::vector<std::string> seeds;
    // Three versions with two flags each, and three seeds for each pair, make 18 seeds.
    for (int version : {OxStream::kUnknownVersion, 212, 99}) {
        for (unsigned flag : kRouteFlags) {
            Job* job = make_job(2);
            job->get_ref("seed");
            const std::string record = encode(job, version, flag);
            {
                // The seed is a job the decoder takes whole.
                OxMemoryStream r(record.data(), record.size());
                r.setPeerVersion(version);
                r.setRouteFlag(flag);
                Element* e = nullptr;
                // Checked here so that a change in the format that makes the decoder refuse these
                // records shows up at once, and not as seeds that no longer reach deep code.
                FUZZ_CHECK(Element::route_decode(r, e) && e->sub_type() == kTypeJob);
                e->get_ref("seed");
                FUZZ_CHECK(static_cast<Job*>(e)->stepList().size() == 2);
                e->rel_ref("seed");
            }
            // The same record serves twice, once read as a new job and once into the held one.
            for (uint8_t held : {0, 1})
                seeds.push_back(with_settings({held, setting_of(kFuzzVersions, version), 0, setting_of(kRouteFlags, flag)}, record));
            // A step alone, as the central manager's orders carry one.
            JobStep::step_cursor_t cur = nullptr;
            // The step still belongs to job, so it is encoded before the job's reference is
            // dropped. Its mode byte is 1, where the whole jobs use 0.
            seeds.push_back(with_settings({0, setting_of(kFuzzVersions, version), 1, setting_of(kRouteFlags, flag)},
                                          encode(job->getFirstJobStep(cur), version, flag)));
            job->rel_ref("seed");
        }
    }
    return seeds;
}

std::vector<std::string> fuzz_dictionary() { return {}; }
