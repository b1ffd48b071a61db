// A group of machines whose scheduling attributes are equal.
#pragma once

#include <vector>

#include "cm/cmMachine.h"
#include "thread/Semaphore.h"
#include "util/RefCounted.h"

// Stand-in: machine groups are not formed yet; a group only carries its lock and its pending marks, which
// the machine reports set.
class cmMachineGroup : public RefCounted {
public:
    cmMachineGroup() : groupLock("groupLock", kRankMachineGroup) {}

    // REQUIRES: groupLock held for write.
    void setPending(cmMachine* m);
    void unsetPending(cmMachine* m);
    // REQUIRES: groupLock held.
    bool isPending(cmMachine* m) const;

    // Taken around member and pending changes, under the member's machine lock.
    Semaphore groupLock;

private:
    std::vector<bool> pending_;
};
