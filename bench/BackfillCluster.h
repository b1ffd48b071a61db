// The backfill benches' cluster: a central manager in process on the fake clock, with machines of 64 cpus
// that serve the given classes, and the steps the bench submits.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CmBench.h"
#include "cm/CmTestConfig.h"
#include "cm/Scheduler.h"
#include "cm/backfill/Hard.h"
#include "cm/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/reservations/cmReservation.h"
#include "cm/reservations/cmReservations.h"
#include "config/OxConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/MachineQueue.h"
#include "machine/OxRunpolicy.h"
#include "machine/RecurringSchedule.h"
#include "machine/Reservation.h"
#include "net/TransAction.h"
#include "thread/Clock.h"

constexpr int kCpus = 64;

class Cluster {
  public:
    // Machine records outlive a daemon (the process keeps them by name, charged by the steps started on
    // them): each cluster names its own, so a repetition never meets the full machines of the last one.
    // prefix names the machines and steps; classes are served on every machine; settings are more
    // configuration keywords.
    Cluster(int machines, int topDogs, const std::string& prefix = "bfb",
            const std::vector<std::string>& classes = {"batch"},
            const std::vector<std::pair<std::string, std::string>>& settings = {},
            const std::string& afterSchedd = "")
        : prefix_(prefix + std::to_string(++clusters_) + "-"), steps_prefix_(prefix), config_(dir_) {
        // afterSchedd: keywords of the schedd's stanza, then more stanzas, written before the machines.
        std::string admin = prefix_ + "schedd: type = machine\n" + afterSchedd;
        for (int i = 0; i < machines; ++i) admin += prefix_ + std::to_string(i) + ": type = machine\n";
        config_.admin(admin);
        config_.set("SCHEDULER_TYPE", "BACKFILL");
        config_.set("MAX_TOP_DOGS", std::to_string(topDogs));
        for (const auto& [key, value] : settings) config_.set(key, value);
        config_.write();
        daemon_ = std::make_unique<cm>();
        init_bench_cm(*daemon_, dir_.path());
        string err;
        daemon_->readConfiguration(&err);
        daemon_->config();
        ConfigReadLock config;
        schedd_ = static_cast<cmMachine*>(Machine::get_machine((prefix_ + "schedd").c_str()));
        schedd_->lock().p();
        schedd_->setQueue(kScheddQueue, new DropQueue(schedd_));
        schedd_->lock().v();
        daemon_->queues().classpath.lock().p();
        for (const std::string& name : classes)
            classes_.push_back(daemon_->queues().classpath.do_get(name.c_str()));
        daemon_->queues().classpath.lock().v();
        daemon_->machines().serverpath.lock().p();
        for (int i = 0; i < machines; ++i) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine((prefix_ + std::to_string(i)).c_str()));
            m->lock().p();
            m->set_cpus(kCpus);
            m->maxStarters = kCpus;
            daemon_->queues().classpath.lock().p();
            for (ClassRec* c : classes_) m->get_runclass(c)->max = kCpus;
            daemon_->queues().classpath.lock().v();
            m->setStatus(cmMachine::kNotVerified, false);
            daemon_->machines().serverpath.do_enqueue(m, m);
            m->setStatus(cmMachine::kOnServerpath, true);
            m->lock().v();
            machines_.push_back(m);
        }
        daemon_->machines().serverpath.lock().v();
        // Each startd's report brings its run policy and puts the machine into its group.
        for (cmMachine* m : machines_) {
            m->lock().p();
            m->setRunpolicy(new OxRunpolicy);
            m->lock().v();
            Hard::groupMachine(m);
        }
    }
    ~Cluster() {
        {
            ConfigReadLock config;
            dequeue_bench_steps(*daemon_, steps_);
            unserve_bench_machines(*daemon_, machines_);
        }
        daemon_.reset();
        for (cmStep* s : steps_) s->rel_ref("bench");
        for (cmJob* j : jobs_) j->rel_ref("bench");
        for (cmMachine* m : machines_) m->rel_ref(nullptr);
        schedd_->rel_ref(nullptr);
    }

    // An idle step of one node: machines machines of tasks tasks each, limit seconds, of the class.
    // reservation: the id of the reservation the step is firmly bound to (null: none); shape (when given)
    // sets more of the step before it is queued.
    void submit(int machines, int tasks, int limit, const char* cls = "batch", const char* reservation = nullptr,
                const std::function<void(cmStep*)>& shape = {}) {
        const int i = static_cast<int>(steps_.size());
        auto* job = new cmJob;
        job->get_ref("bench");
        job->queue_date_ = 1700000000 + i;
        jobs_.push_back(job);
        auto* s = new cmStep((steps_prefix_ + "." + std::to_string(i) + ".0").c_str());
        s->get_ref("bench");
        s->JobStep::setJob(job);
        s->setScheddMachine(schedd_);
        s->bindRecords(("user" + std::to_string(i % 20)).c_str(), ("group" + std::to_string(i % 5)).c_str(),
                       cls);
        s->userRec()->total_steps++;
        s->groupRec()->total_steps++;
        s->setArrivalSeq(++cmStep::GlobalStepCnt);
        s->sysprio_ = s->last_sysprio_ = -i;  // first come, first served
        s->setQueueTime(1700000000 + i);
        s->setJobQueueDate(1700000000 + i);
        s->stepVars()->wallClockLimit().hard_ = limit;
        s->stepVars()->wallClockLimit().soft_ = limit;
        if (reservation) {
            s->reservation_id_ = reservation;
            s->reservation_binding_ = RESERVATION_FIRM_BINDING;
        }
        auto* node = new Node;
        node->min_instances_ = node->max_instances_ = machines;
        auto* task = new Task;
        task->instances_ = tasks;
        node->tasks().insert_last(task);
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().insert_last(node, nc);
        if (shape) shape(s);
        daemon_->queues().global_steppath.enqueue(s, s);
        ConfigReadLock config;
        daemon_->lockQueues("bench");
        s->lock().p();
        cm::add_to_user(s);
        cm::enqueue_step(s);
        s->lock().v();
        daemon_->unlockQueues("bench");
        steps_.push_back(s);
    }
    // Files a reservation of count machines (consecutive from first, wrapping) as a make request files
    // it, owned by user0; schedule: a recurring one's; active: in its window already, holding its
    // machines.
    void reserve(const std::string& id, int first, int count, int64_t start, int duration,
                 const RecurringSchedule* schedule, bool active) {
        auto* r = new cmReservation();
        r->get_ref("bench");
        r->reservation_id_ = id.c_str();
        r->owner_ = "user0";
        r->group_ = "group0";
        r->schedd_host_ = schedd_->name();
        r->setup_interval_ = 300;
        r->setReservationStartTime(start);
        r->duration_ = duration;
        if (schedule) {
            r->setRecurringSchedule(*schedule);
            r->expiration_ = -1;
        }
        Vector<string> names;
        for (int i = 0; i < count; ++i)
            names.insert(machines_[static_cast<size_t>(first + i) % machines_.size()]->name());
        r->addMachines(names);
        if (active) r->state_ = RESERVATION_ACTIVE;
        ConfigReadLock config;
        daemon_->lockQueues("bench");
        r->initializeCM(nullptr, nullptr);
        daemon_->reservations().enqueue_reservation(r, false);
        if (active) r->setReservationStatus(RESERVATION_ACTIVE);
        daemon_->unlockQueues("bench");
        r->rel_ref("bench");
    }
    void cycle() {
        ConfigReadLock config;
        daemon_->scheduler()->do_dispatching();
    }
    int count(int state) const {
        int n = 0;
        for (cmStep* s : steps_) n += s->state() == state;
        return n;
    }
    size_t stepCount() const { return steps_.size(); }
    const std::vector<cmStep*>& steps() const { return steps_; }
    cm& daemon() { return *daemon_; }
    cmMachine* schedd() { return schedd_; }
    const std::vector<cmMachine*>& machines() const { return machines_; }

  private:
    static inline int clusters_ = 0;
    std::string prefix_;
    std::string steps_prefix_;
    FakeClock clock_;
    CmTestDir dir_;
    CmTestConfig config_;
    std::unique_ptr<cm> daemon_;
    cmMachine* schedd_ = nullptr;
    std::vector<ClassRec*> classes_;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

// The backfill benches' cycle: half the machines busy with whole-machine steps that end at times spread
// over a day, then the idle queue: 1-64 tasks per machine on 1-32 machines (one step in a hundred on 128),
// limits 10 min to 2 days (seeded). setup runs on the empty cluster, before the busy steps are placed.
inline std::unique_ptr<Cluster> build_backfill_cluster(int steps, int machines, int topDogs,
                                                       const std::function<void(Cluster&)>& setup = {}) {
    auto c = std::make_unique<Cluster>(machines, topDogs);
    if (setup) setup(*c);
    std::mt19937 rng(7);
    for (int i = 0; i < machines / 2; ++i) c->submit(1, kCpus, 600 + static_cast<int>(rng() % 86400));
    c->cycle();
    std::uniform_real_distribution<double> logLimit(std::log(600.0), std::log(172800.0));
    for (int i = 0; i < steps; ++i) {
        const int width = rng() % 100 == 0 ? 128 : 1 << (rng() % 6);
        const int tasks = 1 + static_cast<int>(rng() % kCpus);
        c->submit(width, tasks, static_cast<int>(std::exp(logLimit(rng))));
    }
    return c;
}
