// Consumable resources: amounts, usage by step, and the look-ups of the resource list.
#include "machine/OxResource.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "job/ContextFactory.h"
#include "job/ParseConsumableResourceNameCount.h"
#include "util/TextHelpers.h"

namespace {
// Keeps the account of consumable resources: each has a total, an amount in use and one record per
// step that uses it. consume and deleteUsage change the step's record and the used amount
// together, so the two stay in agreement, while receiveUsed sets only the amount. The list finds
// resources by name and walks them with a cursor that belongs to the caller.
const ContextRegistration<OxResource> kRegisterResource{kTypeResource};

// Amounts beyond the signed range are kept at its top, so used() never turns negative.
int64_t clamp_used(uint64_t v) {
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}
}  // namespace

const FieldTable& OxResource::field_table() {
    // The amount in use passes through accessors, so it is clamped on the way out and on the way
    // in. The usage records have no entry here.
    static const FieldTable table(
        "OxResource", &Context::field_table(),
        {
            field<&OxResource::name_>(kSpecResourceName, "ResourceName").key(),
            field<&OxResource::initial_>(kSpecResourceInitial, "ResourceInitial"),
            field<&OxResource::total_>(kSpecResourceTotal, "ResourceTotal"),
            accessor<&OxResource::routedUsed, &OxResource::receiveUsed>(kSpecResourceUsed, "ResourceUsed"),
            field<&OxResource::flags_>(kSpecResourceFlags, "ResourceFlags"),
            field<&OxResource::resource_type_>(kSpecResourceType, "ResourceType"),
        });
    return table;
}

OxResource::OxResource() : used_(AMOUNT_USED) {}

OxResource::OxResource(const string& name, int64_t amount)
    : name_(name), initial_(amount), total_(amount), used_(AMOUNT_USED) {}

int64_t OxResource::used() const { return clamp_used(used_.getReal()); }

int64_t OxResource::available() const {
    int64_t u = used();
    // Compares before subtracting: a total of 10 with 12 in use answers 0, not -2.
    return total_ > u ? total_ - u : 0;
}

void OxResource::receiveUsed(int64_t amount) {
    used_.setReal(amount < 0 ? 0UL : static_cast<unsigned long>(amount));
}

// Repeated use by one step adds up in one record: 3 and then 2 leave a single record of 5. The
// total is not consulted, so use may pass it. An amount of 0 still files a record, which
// scrubUsages later drops.
int OxResource::consume(int64_t amount, const string& stepId) {
    if (amount < 0) return 0;
    for (Usage& u : usages_) {
        if (u.stepId == stepId) {
            u.amount += amount;
            used_.increaseReal(static_cast<unsigned long>(amount));
            return 1;
        }
    }
    usages_.push_back({stepId, amount});
    used_.increaseReal(static_cast<unsigned long>(amount));
    return 1;
}

int64_t OxResource::deleteUsage(const string& stepId) {
    for (auto it = usages_.begin(); it != usages_.end(); ++it) {
        if (it->stepId != stepId) continue;
        // Copied before the erase, which invalidates the iterator.
        int64_t amount = it->amount;
        usages_.erase(it);
        used_.decreaseReal(static_cast<unsigned long>(amount));
        return amount;
    }
    return 0;
}

int64_t OxResource::amountUsedByStep(const string& stepId) const {
    for (const Usage& u : usages_)
        if (u.stepId == stepId) return u.amount;
    return 0;
}

int64_t resource_units(const string& name, int64_t amount, bool onMachine) {
    constexpr int64_t kBytesPerMb = int64_t{1} << 20;
    if (!onMachine || amount <= 0 || !isMemoryResource(name.c_str())) return amount;
    // Rounds up: 1048576 bytes give 1, 1572864 give 2. Adding the remainder's unit after the
    // division avoids the overflow that rounding up before it could cause near the top of the
    // range.
    return amount / kBytesPerMb + (amount % kBytesPerMb != 0 ? 1 : 0);
}

// Finding a resource also changes it: the level is selected on the match, and a call without mplId
// selects level 0 again.
OxResource* OxResourceList::getResource(const string& name, int mplId) {
    cursor_t cur = nullptr;
    for (OxResource* r = getFirstResource(cur); r; r = getNextResource(cur)) {
        if (strcasecmpx(r->name().c_str(), name.c_str()) == 0) {
            r->set_mpl_id(mplId);
            return r;
        }
    }
    return nullptr;
}

OxResource* OxResourceList::addResource(const string& name, int64_t amount) {
    // For a name already in the list, amount is ignored.
    if (OxResource* r = getResource(name)) return r;
    auto* r = new OxResource(name, amount);
    insert_last(r);
    return r;
}

OxResource* OxResourceList::getFirstResource(cursor_t& cur) const {
    cur = nullptr;
    return list().next(cur);
}

OxResource* OxResourceList::getNextResource(cursor_t& cur) const { return list().next(cur); }

void OxResource::scrubUsages() {
    usages_.erase(std::remove_if(usages_.begin(), usages_.end(), [](const Usage& u) { return u.amount <= 0; }),
                  usages_.end());
}

void OxResource::keepUsages(std::vector<Usage> usages) {
    usages_ = std::move(usages);
    uint64_t sum = 0;
    // A negative record counts as 0, and the unsigned sum has room beyond the signed range:
    // records of 5, -2 and 4 give 9.
    for (const Usage& u : usages_) sum += static_cast<uint64_t>(std::max<int64_t>(u.amount, 0));
    used_.setReal(static_cast<unsigned long>(sum));
}

void OxResourceList::scrubResourceList() {
    cursor_t cur = nullptr;
    for (OxResource* r = getFirstResource(cur); r; r = getNextResource(cur)) r->scrubUsages();
}
