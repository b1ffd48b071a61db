// The fixture of the user-command tests that send records through the command table as an authenticated
// peer: served machines, a recording schedd queue, idle steps of the class "small", and the one-integer
// answers.
#pragma once

#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "cm/ScheddTestUtil.h"
#include "cm/ServeRecord.h"
#include "cm/ServedMachines.h"
#include "cm/StepFiling.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/transactions/MakeReservationCmd.h"
#include "cm/transactions/StartCommand.h"
#include "config/OxConfig.h"
#include "job/Credential.h"
#include "job/Element.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machine/OxAdapter.h"
#include "net/CommandTable.h"
#include "net/Security.h"
#include "net/StartParms.h"
#include "net/UserParms.h"
#include "stream/StreamDescriptor.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

inline const Peer kRoot{"root", 0};
inline const Peer kAlice{"alice", 5000};
inline const Peer kOxbar{"oxbar", 4242};

// A request's wait for a job step as the tests run it: on the fake clock, in the handler's thread.
inline std::function<void(long)> g_step_wait;
inline void test_step_wait(long ms) { g_step_wait(ms); }

class ServedCommandTest : public ServedMachinesFixture {
  public:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", policy());
        startServed(3);
        setSecurityPolicy(SecurityPolicy{"oxbar", {}});
        queue_ = new RecordingQueue(schedd_);
        schedd_->setQueue(kScheddQueue, queue_);
        // A wait moves the clock on; a test may file steps meanwhile.
        g_step_wait = [this](long ms) {
            ++waits_;
            SemaphoreConfig* config = SemaphoreConfig::process_lock();
            EXPECT_FALSE(Thread::hasControl()) << "the control lock is held while the step is awaited";
            EXPECT_EQ(config ? config->held_here() : 0, 0)
                << "the configuration is held while the step is awaited";
            clock_.advance(ms);
            if (onWait_) onWait_(waits_);
        };
        saved_wait_ = reservation_step_wait;
        reservation_step_wait = test_step_wait;
        for (cmMachine* m : machines_) {
            m->lock().p();
            m->setStatus(cmMachine::kRecovered, true);
            m->lock().v();
        }
    }
    void TearDown() override {
        reservation_step_wait = saved_wait_;
        g_step_wait = nullptr;
        forgetJobs();
        schedd_->setQueue(kScheddQueue, nullptr);
        setSecurityPolicy(SecurityPolicy{});
        stopServed([](cmMachine* m) {
            m->adapters().clearList();
            m->preemptedInitiators = 0;
        });
    }
    virtual const char* policy() const = 0;

    // An idle step of the class "small": one node per entry of nodes, each {min, max, tasks per instance}.
    struct NodeShape {
        int min, max, tasks;
    };
    cmStep* step(const std::string& id, std::vector<NodeShape> nodes = {{1, 1, 1}}, int blocking = 0) {
        cmStep* s = filer_->make((prefix_ + id).c_str(), schedd_);
        for (const NodeShape& shape : nodes) {
            auto* node = new Node;
            node->min_instances_ = shape.min;
            node->max_instances_ = shape.max;
            auto* task = new Task;
            task->instances_ = shape.tasks;
            ContextList<Task>::cursor_t tc = nullptr;
            node->tasks().insert_last(task, tc);
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().insert_last(node, nc);
        }
        s->stepVars()->blocking_ = blocking;
        return filer_->file(s);
    }
    std::string name(int i) const { return prefix_ + std::to_string(i); }
    // Sends Remove for the steps with the external scheduler's message; the reply.
    std::string cancel(std::vector<cmStep*> steps, const char* message) {
        OxCancelParms parms;
        parms.setUserName(kRoot.user);
        for (cmStep* s : steps) parms.steps_.insert(s->id());
        parms.message_ = message;
        OxMemoryStream w;
        Element* e = &parms;
        w.route(e);
        w.endofrecord(TRUE);
        return sendBytes(w.bytes(), kRoot, 39);
    }
    std::string messagesOf(cmStep* s) {
        string text;
        s->getMessages(text);
        return text.c_str();
    }

    // Sends Start with the record from peer through the command table; the reply ("none" when none came).
    std::string start(StartParms& parms, const Peer& peer = kRoot) {
        parms.setUserName(peer.user);
        OxMemoryStream w;
        Element* e = &parms;
        w.route(e);
        w.endofrecord(TRUE);
        return sendBytes(w.bytes(), peer);
    }
    std::string start(cmStep* s, std::vector<int> machines, const Peer& peer = kRoot) {
        StartParms parms;
        parms.step_id_ = s->id();
        for (int i : machines) parms.machines_.insert(string(name(i).c_str()));
        return start(parms, peer);
    }
    std::string sendBytes(const std::vector<char>& record, const Peer& peer, int code = 84) {
        // A schedd's daemon speaks for its own machine.
        const char* writer = peer.uid == kOxbar.uid ? schedd_->name().c_str() : nullptr;
        return serve_record(*daemon_, record, peer, {.code = code, .machine = schedd_, .writer = writer});
    }

    // What the machine has booked: steps, tasks and the class's starters in use.
    struct Booked {
        int steps, tasks, starters;
        bool operator==(const Booked&) const = default;
    };
    Booked booked(int i) {
        cmMachine* m = machines_[i];
        m->lock().pr();
        Booked b{m->steps_running.getReal(), m->tasks_running.getReal(),
                 m->runClasses.find("small")->count.getReal()};
        m->lock().v();
        return b;
    }
    int stateOf(cmStep* s) {
        s->lock().pr();
        const int st = s->state();
        s->lock().v();
        return st;
    }
    void setStarters(int i, int starters) { serve(machines_[i], starters); }
    // The orders to the schedd besides the eligibility times that idle steps send.
    std::vector<int> orders() const {
        std::vector<int> out;
        for (int code : queue_->codes())
            if (code != 235) out.push_back(code);
        return out;
    }

    // A job of alice's whose steps are filed with the requests given (one step per entry).
    std::vector<cmStep*> job(const std::string& name, const std::vector<std::string>& requests) {
        auto* j = new cmJob;
        j->get_ref("test");
        j->setId((prefix_ + name).c_str(), 1);
        j->credential()->owner_ = "alice";
        jobs_.push_back(j);
        std::vector<cmStep*> out;
        int number = 0;
        for (const std::string& asks : requests) {
            cmStep* s = filer_->make((prefix_ + name + "." + std::to_string(number)).c_str(), schedd_);
            s->number_ = number++;
            auto* node = new Node;
            node->min_instances_ = node->max_instances_ = 1;
            auto* task = new Task;
            task->instances_ = 1;
            ContextList<Task>::cursor_t tc = nullptr;
            node->tasks().insert_last(task, tc);
            ContextList<Node>::cursor_t nc = nullptr;
            s->nodes().insert_last(node, nc);
            s->requested_reservation_id_ = asks.c_str();
            j->stepList().addStep(s);
            s->setCmjob(j);
            out.push_back(filer_->file(s));
        }
        return out;
    }
    std::string boundTo(cmStep* s) {
        s->lock().pr();
        std::string out = s->reservation_id_.c_str();
        if (!s->requested_reservation_id_.empty())
            out += std::string(" asks ") + s->requested_reservation_id_.c_str();
        s->lock().v();
        return out;
    }
    // The steps forget their jobs, which are let go (the steps may outlive the test in queued orders).
    void forgetJobs() {
        ConfigReadLock config;
        for (cmJob* j : jobs_) {
            JobStep::step_cursor_t cur = nullptr;
            for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur))
                static_cast<cmStep*>(s)->setCmjob(nullptr);
        }
        for (cmJob* j : jobs_) j->rel_ref("test");
        jobs_.clear();
    }

    RecordingQueue* queue_ = nullptr;
    std::vector<cmJob*> jobs_;
    // The waits of a request for its job step, and what a test does at each (given its count).
    int waits_ = 0;
    std::function<void(int)> onWait_;
    ReservationStepWait saved_wait_ = nullptr;
};
