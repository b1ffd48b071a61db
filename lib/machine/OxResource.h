// Consumable resources of a machine or of the cluster (floating resources) and the list that holds them.
#pragma once

#include <cstdint>
#include <vector>

#include "job/Context.h"
#include "job/ContextList.h"
#include "machine/MachineFields.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

// Names of the machine consumables the platform fills from a startd's report; any other name on a machine is
// a configured resource, and the resources of the cluster's own list are its floating resources.
inline constexpr const char* kConsumableCpus = "ConsumableCpus";
inline constexpr const char* kConsumableMemory = "ConsumableMemory";
inline constexpr const char* kConsumableVirtualMemory = "ConsumableVirtualMemory";
inline constexpr const char* kConsumableLargePageMemory = "ConsumableLargePageMemory";

// One consumable resource: its configured (initial) amount, its total, and what steps use of it. There is one
// multiprogramming level: the used book is the amount of level 0.
class OxResource : public Context {
    OX_FIELDS(OxResource)

    // Flag bits.
    enum : int {
        kChanged = 0x1,          // the amounts changed since they were last sent
        kAll = 0x2,              // configured with the ALL reserved word (ConsumableCpus: every cpu)
        kGenerated = 0x4,        // created by the platform, not configured
        kTotalFromStartd = 0x8,  // the total is what the startd reported
    };

    OxResource();
    OxResource(const string& name, int64_t amount);

    OX_Type sub_type() const override { return OX_Type(kTypeResource); }

    const string& name() const { return name_; }
    int64_t initial() const { return initial_; }
    // Sets the configured amount.
    void initial(int64_t amount) { initial_ = amount; }
    int64_t total() const { return total_; }
    void setTotal(int64_t amount) { total_ = amount; }
    int flags() const { return flags_; }
    void setFlag(int bit, bool on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }
    void markChanged() { setFlag(kChanged, true); }
    int resourceType() const { return resource_type_; }
    void setResourceType(int t) { resource_type_ = t; }

    // The multiprogramming level the next operations use; only level 0 exists.
    void set_mpl_id(int mplId) { mpl_id_ = mplId < 0 ? 0 : mplId; }
    int mpl_id() const { return mpl_id_; }

    // Real amount in use, and what is left of the total (0 when more is used than there is).
    int64_t used() const;
    int64_t available() const;
    ResourceAmountUnsigned<unsigned long, long>& usedBook() { return used_; }

    // Records that stepId uses amount more (a negative amount is refused: answers 0) and raises the used
    // book.
    int consume(int64_t amount, const string& stepId);
    // Gives back everything stepId uses; answers the amount given back.
    int64_t deleteUsage(const string& stepId);
    int64_t amountUsedByStep(const string& stepId) const;
    // Drops the records of steps that use none of it any more.
    void scrubUsages();

    // Who uses how much of it: the central manager's own account, never routed.
    struct Usage {
        string stepId;
        int64_t amount;
    };
    const std::vector<Usage>& usages() const { return usages_; }
    // Takes the usage records over and sets the real use to their sum: a machine's report, which routes
    // the use its sender saw and may replace the resource, changes neither.
    void keepUsages(std::vector<Usage> usages);

  private:
    int64_t routedUsed() const { return used(); }
    // A received amount in use; a negative one counts as 0.
    void receiveUsed(int64_t amount);

    string name_;
    int64_t initial_ = 0;
    int64_t total_ = 0;
    int flags_ = 0;
    int resource_type_ = 0;
    int mpl_id_ = 0;
    ResourceAmountUnsigned<unsigned long, long> used_;
    std::vector<Usage> usages_;  // the central manager's book of who uses what; never routed
};

// A requirement's amount in the units of the resource it is charged to. Requirements count memory in
// bytes; a machine counts its memory resources in megabytes, a part of one counting whole. Floating
// resources count as requirements do.
int64_t resource_units(const string& name, int64_t amount, bool onMachine);

// The consumable resources of a machine or of the cluster, in configuration order.
class OxResourceList : public ContextList<OxResource> {
public:
    OxResourceList() = default;

    OX_Type sub_type() const override { return OX_Type(kTypeResourceList); }

    // The resource named name (compared without regard to case) with mplId selected on it; null when the
    // list has none.
    OxResource* getResource(const string& name, int mplId = 0);
    // Appends a resource of that name and amount (initial and total) and answers it; an existing resource of
    // the name is answered unchanged.
    OxResource* addResource(const string& name, int64_t amount);

    // A walk in list order: the first resource (cursor reset), then the next ones; null at the end.
    OxResource* getFirstResource(cursor_t& cur) const;
    OxResource* getNextResource(cursor_t& cur) const;

    // Drops, on every resource, the usage records of steps that use none of it any more.
    void scrubResourceList();
};
