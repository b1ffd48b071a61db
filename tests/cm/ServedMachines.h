// A daemon with a schedd machine and test machines that serve the class "small", named after the running
// test, with a step filer; released again at tear-down.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/StepFiling.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "config/OxConfig.h"
#include "machine/MachineQueue.h"

class ServedMachinesFixture : public CmFixture {
  public:
    // Starts the daemon with the machines <test>.schedd and <test>.0 .. <test>.<count-1>, each serving
    // "small" with four starters (<test><tag_>. as the prefix when a tag is set). before runs between the
    // lookup of the schedd and that of the class.
    template <typename Before>
    void startServed(int count, Before before) {
        prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + tag_ + ".";
        std::string admin = prefix_ + "schedd: type = machine\n" + scheddExtra_;
        for (int i = 0; i < count; ++i) admin += prefix_ + std::to_string(i) + ": type = machine\n";
        config_.admin(admin + adminExtra_);
        startDaemon();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine((prefix_ + "schedd").c_str()));
        before();
        {
            ConfigReadLock config;
            daemon_->queues().classpath.lock().p();
            small_ = daemon_->queues().classpath.do_get("small");
            daemon_->queues().classpath.lock().v();
        }
        for (int i = 0; i < count; ++i) {
            auto* m = static_cast<cmMachine*>(Machine::get_machine((prefix_ + std::to_string(i)).c_str()));
            machines_.push_back(m);
            serve(m, 4);
        }
        filer_ = std::make_unique<StepFiler>(*daemon_);
    }
    void startServed(int count) {
        startServed(count, [] {});
    }

    // Takes the machines off the server list (reset clears what the test set on each), stops the daemon and
    // drops the machine references.
    template <typename Reset>
    void stopServed(Reset reset) {
        filer_.reset();
        daemon_->machines().serverpath.lock().p();
        for (cmMachine* m : machines_) {
            m->lock().p();
            if (m->hasStatus(cmMachine::kOnServerpath)) daemon_->machines().serverpath.do_dequeue(m);
            m->status = cmMachine::kNotVerified;
            reset(m);
            m->lock().v();
        }
        daemon_->machines().serverpath.lock().v();
        // The schedd's queue goes first, its thread joined: an order it still held would otherwise drop its
        // step's last reference after the daemon has gone.
        schedd_->setQueue(kScheddQueue, nullptr);
        daemon_.reset();
        for (cmMachine* m : machines_) m->rel_ref("test");
        schedd_->rel_ref("test");
    }

    // The machine serves the class "small" with starters starters and joins the server list.
    void serve(cmMachine* m, int starters) {
        daemon_->machines().serverpath.lock().p();
        m->lock().p();
        daemon_->queues().classpath.lock().p();
        RunClassRec* r = m->get_runclass(small_);
        daemon_->queues().classpath.lock().v();
        r->max = starters;
        m->maxStarters = starters;
        m->setStatus(cmMachine::kNotVerified, false);
        if (!m->hasStatus(cmMachine::kOnServerpath)) {
            daemon_->machines().serverpath.do_enqueue(m, m);
            m->setStatus(cmMachine::kOnServerpath, true);
        }
        m->lock().v();
        daemon_->machines().serverpath.lock().v();
    }

    // Machine records outlive a daemon (the process keeps them by name): a test whose results must not
    // depend on what ran before it in the process tags its names apart.
    std::string tag_;
    // More keywords of the schedd machine's stanza.
    std::string scheddExtra_;
    // More administration-file text (user and group stanzas) after the machines.
    std::string adminExtra_;
    std::string prefix_;
    cmMachine* schedd_ = nullptr;
    ClassRec* small_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::unique_ptr<StepFiler> filer_;
};
