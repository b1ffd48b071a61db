// The backfill policy's scheduling domains: classes that share a machine share a domain.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cm/CmFixture.h"
#include "cm/Scheduler.h"
#include "cm/records/cmMachine.h"
#include "machine/OxRunpolicy.h"

namespace {

class SchedulingDomainsTest : public CmFixture {
  protected:
    void SetUp() override {
        config_.set("SCHEDULER_TYPE", "BACKFILL")
            .admin("dom-m1: type = machine\ndom-m2: type = machine\ndom-m3: type = machine\n");
        startDaemon();
    }
    void TearDown() override {
        for (Machine* m : held_) m->rel_ref();
    }
    // A configured machine whose run policy serves classes (one starter each), its run classes rebuilt.
    cmMachine* serving(const char* name, const std::vector<const char*>& classes) {
        auto* m = static_cast<cmMachine*>(Machine::get_machine(name));
        held_.push_back(m);
        auto* policy = new OxRunpolicy();
        for (const char* c : classes) policy->add_runclass(c, 1);
        m->setRunpolicy(policy);
        m->lock().p();
        m->set_initiators();
        m->lock().v();
        return m;
    }
    // The class numbers scheduler_init gives: places in the class tree, from 1.
    std::map<std::string, int> classNumbers() {
        std::map<std::string, int> out;
        ClassTree& classes = daemon_->queues().classpath;
        classes.lock().p();
        int n = 0;
        for (ClassRec* c = classes.first(); c; c = classes.next()) out[c->name().c_str()] = ++n;
        classes.lock().v();
        return out;
    }
    std::vector<Machine*> held_;
};

// Three classes a < b < c; m1 serves b and c, m2 serves a and c, m3 nothing: m1 opens b's domain (c joins
// it), m2 finds c there (a joins), m3 opens the no-class domain.
TEST_F(SchedulingDomainsTest, ClassesSharingAMachineShareADomain) {
    serving("dom-m1", {"dom_b", "dom_c"});
    serving("dom-m2", {"dom_a", "dom_c"});
    serving("dom-m3", {});
    std::map<std::string, int> number = classNumbers();
    ASSERT_LT(number["dom_a"], number["dom_b"]);
    ASSERT_LT(number["dom_b"], number["dom_c"]);
    // This host's own stanza serves no class: it opens a no-class domain of its own when it has a record.
    Machine* self = Machine::find_machine(CmTestConfig::host().c_str());
    const int own = self ? 1 : 0;
    if (self) self->rel_ref();

    daemon_->scheduler()->scheduler_init();
    const std::string b = std::to_string(number["dom_b"]);
    EXPECT_TRUE(logged("For machine dom-m1, existing domain is 0, its domain is " + b + "\n"));
    EXPECT_TRUE(logged("For machine dom-m2, existing domain is 1, its domain is " + b + "\n"));
    EXPECT_TRUE(logged("For machine dom-m3, existing domain is 0, its domain is 99999999\n"));
    EXPECT_EQ(daemon_->scheduler()->domainCount(), 2 + own);
    EXPECT_TRUE(logged("Number of domains is " + std::to_string(2 + own) + "\n"));
}

// A machine whose classes meet no listed domain opens the domain of its smallest class, even when a later
// machine would join them.
TEST_F(SchedulingDomainsTest, DisjointMachinesOpenDomainsOfTheirOwn) {
    serving("dom-m1", {"dom_c"});
    serving("dom-m2", {"dom_a", "dom_b"});
    serving("dom-m3", {"dom_b", "dom_c"});
    std::map<std::string, int> number = classNumbers();
    Machine* self = Machine::find_machine(CmTestConfig::host().c_str());
    const int own = self ? 1 : 0;
    if (self) self->rel_ref();

    daemon_->scheduler()->scheduler_init();
    EXPECT_TRUE(logged("For machine dom-m1, existing domain is 0, its domain is " +
                       std::to_string(number["dom_c"]) + "\n"));
    EXPECT_TRUE(logged("For machine dom-m2, existing domain is 0, its domain is " +
                       std::to_string(number["dom_a"]) + "\n"));
    // b now carries a's domain, found first in m3's order.
    EXPECT_TRUE(logged("For machine dom-m3, existing domain is 1, its domain is " +
                       std::to_string(number["dom_a"]) + "\n"));
    EXPECT_EQ(daemon_->scheduler()->domainCount(), 2 + own);
}

}  // namespace
