// The machines layer's object: its lists and locks, and the machine numbers.
#include "cm/machines/cmMachines.h"

#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {
constexpr uint64_t kLockFlag = D_LOCKS;
}  // namespace

cmMachines::cmMachines()
    : machine_number_lock_("MachineNumber", kRankLeaf),
      serverpath(machine_prio_compare, "serverpath", kRankServerpath),
      Cloudserverpath(machine_prio_compare, "Cloudserverpath", kRankCloudserverpath) {}

cmMachines::~cmMachines() {
    // The object is withdrawn before its members are destroyed, so the() no longer hands it out
    // while they go.
    remove(this);
}

// The number is the count before the increment: the first machine gets 0, and with three numbered
// the next is stored in slot 3. The lock covers reading, storing and counting, so two records
// never share a number.
int cmMachines::numberMachine(cmMachine* machine) {
    static constexpr const char* kWho = "cmMachine constructor";
    dprintfx(kLockFlag, " LOCK: Update MachineNumber lock requested for %s\n", kWho);
    machine_number_lock_.p();
    dprintfx(kLockFlag, " LOCK: Update MachineNumber lock was acquired for %s\n", kWho);
    int number = machine_count_;
    machine_numbers_[number] = machine;
    ++machine_count_;
    machine_number_lock_.v();
    dprintfx(kLockFlag, " LOCK: MachineNumber lock was released for %s\n", kWho);
    return number;
}
