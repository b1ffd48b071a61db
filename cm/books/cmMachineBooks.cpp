// A machine's three books driven together.
#include "cm/books/cmMachineBooks.h"

#include <atomic>

#include "log/OxExcept.h"
#include "machine/OxCluster.h"
#include "machine/OxMachine.h"
#include "util/TextHelpers.h"

namespace {

// One switch for the whole process: cmMcm's text conversion reads it too, so it is atomic rather
// than tied to one machine's lock. It stays off until it is set.
std::atomic<bool> g_schedule_by_consumable_cpus{false};

// A null book fails the dynamic_cast just as a book of another class does, so both end in
// OXEXCEPT.
template <class T, class B>
T* daemon_book(B* book) {
    auto* own = dynamic_cast<T*>(book);
    if (!own) OXEXCEPT("cm/cmMachineBooks", "Machine book that is not the daemon's class.");
    return own;
}

}  // namespace

// The three pointers are borrowed from the machine, so the view must not be used after the machine
// or its books are gone.
cmMachineBooks::cmMachineBooks(OxMachine& machine)
    : cpu_(daemon_book<cmCpuManager>(machine.cpuManager())),
      pcore_(daemon_book<cmPCoreManager>(machine.pcoreManager())),
      mcm_(daemon_book<cmMcmManager>(machine.mcmManager())) {}

void cmMachineBooks::initializeVirtualResources(int i) {
    cpu_->initializeVirtualResources(i);
    pcore_->initializeVirtualResources(i);
    mcm_->initializeVirtualResources(i);
}

void cmMachineBooks::increaseRealResources(CpuUsage* u, const PCoreReq& r) {
    cpu_->increaseRealResources(u);
    pcore_->increaseRealResources(u, r);
    mcm_->increaseRealResources(u);
}

// The module book goes before the core book here, the reverse of the sibling operations. Its step
// reads the usage and its modules' cpu sets, not the core book's state, so it does not depend on
// the core step.
void cmMachineBooks::decreaseRealResources(CpuUsage* u, const PCoreReq& r) {
    cpu_->decreaseRealResources(u);
    mcm_->decreaseRealResources(u);
    pcore_->decreaseRealResources(u, r);
}

void cmMachineBooks::initializeRequirementsOnResources() {
    cpu_->initializeRequirementsOnResources();
    pcore_->initializeRequirementsOnResources();
    mcm_->initializeRequirementsOnResources();
}

void cmMachineBooks::increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r) {
    cpu_->increaseRequirementsOnResources(u);
    pcore_->increaseRequirementsOnResources(u, r);
    mcm_->increaseRequirementsOnResources(u);
}

void cmMachineBooks::decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r) {
    cpu_->decreaseRequirementsOnResources(u);
    pcore_->decreaseRequirementsOnResources(u, r);
    mcm_->decreaseRequirementsOnResources(u);
}

// No usage is passed: each book applies what its own requirements have gathered since they were
// last initialized. The requirements must therefore have been built on all three books first.
void cmMachineBooks::increaseRealResourcesByRequirements() {
    cpu_->increaseRealResourcesByRequirements();
    pcore_->increaseRealResourcesByRequirements();
    mcm_->increaseRealResourcesByRequirements();
}

void cmMachineBooks::decreaseRealResourcesByRequirements() {
    cpu_->decreaseRealResourcesByRequirements();
    pcore_->decreaseRealResourcesByRequirements();
    mcm_->decreaseRealResourcesByRequirements();
}

void cmMachineBooks::increaseVirtualResourcesByRequirements() {
    cpu_->increaseVirtualResourcesByRequirements();
    pcore_->increaseVirtualResourcesByRequirements();
    mcm_->increaseVirtualResourcesByRequirements();
}

void cmMachineBooks::decreaseVirtualResourcesByRequirements() {
    cpu_->decreaseVirtualResourcesByRequirements();
    pcore_->decreaseVirtualResourcesByRequirements();
    mcm_->decreaseVirtualResourcesByRequirements();
}

bool cmMachineBooks::scheduleByConsumableCpus() { return g_schedule_by_consumable_cpus.load(); }

void cmMachineBooks::setScheduleByConsumableCpus(bool on) { g_schedule_by_consumable_cpus.store(on); }

// The result is gathered in a local and stored once, so a concurrent reader never sees a passing
// "off" while the list is scanned. A null cluster or a list without the name stores off.
void cmMachineBooks::configure(const OxCluster* cluster) {
    bool byCpus = false;
    if (cluster)
        for (const string& r : cluster->settings().schedule_by_resources)
            byCpus = byCpus || strcasecmpx(r.c_str(), "ConsumableCpus") == 0;
    setScheduleByConsumableCpus(byCpus);
}
