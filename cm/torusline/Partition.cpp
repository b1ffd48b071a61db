// The Torusline partition: record, defaults, the copy from a stored record, drain test and ids.
#include "cm/torusline/Partition.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cm/torusline/TlFlags.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {

using tlflags::kTlTrace;

}  // namespace

cmTlPartition::cmTlPartition(TlMachine* m) : machine(m) {
    // The partition's own switch copies: counted, and deleted with the last reference.
    switches_.setDeleteElems(0);
}

cmTlPartition::~cmTlPartition() = default;

// A partition fresh from setDefaultParameters fails this test, because its state is
// TL_PARTITION_FREE; it must have become ready, and no step or external job may be attached to it.
bool cmTlPartition::isReusable() const {
    return state_ == TL_PARTITION_READY && external_job.empty() && own_partition && step == nullptr &&
           reusable && partition_type_ == TL_HPC;
}

void cmTlPartition::setDefaultParameters() {
    owner_ = "root";
    state_ = TL_PARTITION_FREE;
    // Without a machine the image names stay as they are, while the owner, state, type and
    // description are still set.
    if (machine) {
        mloader_image_ = machine->mloader_image_;
        tlrts_image_ = machine->tlrts_image_;
        linux_image_ = machine->linux_image_;
        ramdisk_image_ = machine->ramdisk_image_;
        cnload_image_ = machine->cnload_image_;
        ioload_image_ = machine->ioload_image_;
        linux_smp_mloader_image_ = machine->linux_smp_mloader_image_;
        linux_smp_cnload_image_ = machine->linux_smp_cnload_image_;
        linux_smp_ioload_image_ = machine->linux_smp_ioload_image_;
    }
    description_ = kOwnPartitionDescription;
    partition_type_ = TL_HPC;
    own_partition = true;
}

// Resolves the record's names against the machine and keeps pointers to the machine's own objects,
// so these must outlive their use here. Answers 1 on success. At the first name not found it
// answers 0, with the lists filled only up to that point.
int cmTlPartition::initializeFromTlPartition(TlPartition* record) {
    if (!machine) {
        dprintfx(D_ALWAYS, "cmTlPartition::initializeFromTlPartition() ERROR: tl_mach == NULL\n");
        return 0;
    }
    // The lists are emptied before the record's are read, so the record must be a separate object.
    wire_names_.clear();
    bp_names_.clear();
    node_card_names_.clear();
    ionodes_per_bp_.clear();
    bps.clear();
    wires.clear();
    node_cards.clear();
    io_nodes.clear();
    for (int i = 0; i < record->wire_names_.size(); ++i) {
        const string& name = record->wire_names_[i];
        TlWire* w = machine->findWire(name);
        if (!w) {
            dprintfx(D_ALWAYS,
                     "cmTlPartition::initializeFromTlPartition() ERROR: wire \"%s\" not found in tl_mach\n",
                     name.c_str());
            return 0;
        }
        wire_names_.insert(w->name_);
        wires.push_back(w);
    }
    for (int i = 0; i < record->bp_names_.size(); ++i) {
        const string& name = record->bp_names_[i];
        TlBP* bp = machine->findBP(name);
        if (!bp) {
            dprintfx(D_ALWAYS,
                     "cmTlPartition::initializeFromTlPartition() ERROR: bp \"%s\" not found in tl_mach\n",
                     name.c_str());
            return 0;
        }
        bp_names_.insert(bp->name_);
        bps.push_back(bp);
        // Every node card name is looked up in each BP of the record. With two BPs and one card
        // name, both BPs must have that card, or the whole copy fails.
        for (int j = 0; j < record->node_card_names_.size(); ++j) {
            const string& nc = record->node_card_names_[j];
            TlNodeCard* card = bp->findNodeCard(nc);
            if (!card) {
                dprintfx(
                    D_ALWAYS,
                    "cmTlPartition::initializeFromTlPartition() ERROR: nc \"%s\" not found in bp \"%s\" of "
                    "tl_mach\n",
                    nc.c_str(), bp->name_.c_str());
                return 0;
            }
            node_card_names_.insert(card->name_);
            node_cards.push_back(card);
            // In the same way, every I/O node name must be found in each card taken over.
            for (int k = 0; k < record->ionodes_per_bp_.size(); ++k) {
                const string& ion = record->ionodes_per_bp_[k];
                TlIONode* found = nullptr;
                UiList<TlIONode>::cursor_t cur = nullptr;
                // The name may be bare or prefixed with the card: node J01 on card N04 is found as
                // "J01" and as "N04-J01". The loop ends at the first hit.
                for (TlIONode* n = card->ionodes_.list().next(cur); n && !found;
                     n = card->ionodes_.list().next(cur))
                    if (n->name_ == ion || card->name_ + "-" + n->name_ == ion) found = n;
                if (!found) {
                    dprintfx(D_ALWAYS,
                             "cmTlPartition::initializeFromTlPartition() ERROR: IONode \"%s\" not found in "
                             "NC \"%s\" "
                             "of tl_mach\n",
                             ion.c_str(), card->name_.c_str());
                    return 0;
                }
                // Keeps the record's spelling of the name, whereas wires, BPs and node cards are
                // stored under the machine's own names.
                ionodes_per_bp_.insert(ion);
                io_nodes.push_back(found);
            }
        }
    }
    // The plain fields are copied only after all names were resolved, so a failed call leaves the
    // id, state and images as they were.
    id_ = record->id_;
    state_ = record->state_;
    connection_ = record->connection_;
    node_mode_ = record->node_mode_;
    owner_ = record->owner_;
    users_ = record->users_;
    mloader_image_ = record->mloader_image_;
    tlrts_image_ = record->tlrts_image_;
    linux_image_ = record->linux_image_;
    ramdisk_image_ = record->ramdisk_image_;
    description_ = record->description_;
    small_ = record->small_;
    size_ = record->size_;
    shape_ = record->shape_;
    cnload_image_ = record->cnload_image_;
    ioload_image_ = record->ioload_image_;
    partition_type_ = record->partition_type_;
    linux_smp_mloader_image_ = record->linux_smp_mloader_image_;
    linux_smp_cnload_image_ = record->linux_smp_cnload_image_;
    linux_smp_ioload_image_ = record->linux_smp_ioload_image_;
    loaded = true;
    return 1;
}

// One unusable BP is enough for 1. A partition without a machine or BPs answers 0. With a null
// check only the drain marks count; with a check that has no class, the first BP already gives 1.
int cmTlPartition::isOnDrain(const TlClassCheck* check) const {
    if (!machine || bps.empty()) return 0;
    for (const TlBP* bp : bps) {
        if (bp->drained_) {
            dprintfx(kTlTrace, "TL: BP \"%s\" of partition \"%s\" is on drain list\n", bp->name_.c_str(),
                     id_.c_str());
            return 1;
        }
        if (check && (!check->hasClass() || !check->canUseBP(bp->name_))) {
            dprintfx(kTlTrace, "TL: BP \"%s\" of partition \"%s\" cannot be used by job class.\n",
                     bp->name_.c_str(), id_.c_str());
            return 1;
        }
    }
    return 0;
}

// Compares only the first b.size() characters, so 0 means that a begins with b: ("R01-M0", "R01")
// gives 0, but ("R01", "R01-M0") gives 1. As the order of the arguments matters, it is no sorting
// order.
int CmpBPID(const string& a, const string& b) {
    if (b.size() > a.size()) return 1;
    return std::strncmp(b.c_str(), a.c_str(), b.size());
}

// An id is "OX", twelve digits of local time and a two-digit counter, 16 characters in all. Since
// the time counts whole seconds, only the counter separates ids made within one second, which is
// enough for 99 of them in this process.
string generatePartitionID() {
    // Several threads may start steps at once: each id takes its own counter value.
    static std::atomic<int> counter{0};
    int n, next;
    n = counter.load();
    do {
        // The counter runs from 1 to 99 and then starts at 1 again, which keeps the suffix at two
        // digits. When another thread was faster, the failed exchange reloads n and next is worked
        // out anew.
        next = n >= 99 ? 1 : n + 1;
    } while (!counter.compare_exchange_weak(n, next));
    time_t now = Clock::get().now();
    struct tm tm {};
    ::localtime_r(&now, &tm);
    char buf[16];
    ::strftime(buf, sizeof buf, "OX%y%m%d%H%M%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s%02d", buf, next);
    return string(out);
}

// Any type outside the four listed, TL_HPC among them, gives null, so the result must be tested
// before it is used as text.
const char* htcModeLetter(int type) {
    switch (type) {
        case TL_HTC_SMP:
            return "s";
        case TL_HTC_DUAL:
            return "d";
        case TL_HTC_VN:
            return "v";
        case TL_HTC_LINUX_SMP:
            return "l";
        default:
            return nullptr;
    }
}

// Accepts 1 to 256 characters. A dash may stand inside the name but not first: "a-b" passes, "-a"
// does not.
bool isUserName(const string& name) {
    if (name.empty() || name.size() > 256 || name[0] == '-') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name.c_str()[i];
        // The cast is needed because isalnum is undefined for negative char values. The loop runs
        // by size(), so a null character inside the name is refused as well.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}
