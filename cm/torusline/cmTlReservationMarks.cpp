// Reservations on the machine model: the include marks of the reservation whose steps are being scheduled,
// and the reservation books that withhold a reserved partition's parts from everybody else. Every name of
// the partition record is resolved before anything is marked or booked, so a record that names a part the
// model lacks leaves the model as it was.
#include <vector>

#include "cm/torusline/cmTlMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

constexpr uint64_t kTlTrace = 0x20000;
constexpr uint64_t kTlDetail = 0x10000000000ULL;

// The parts a reservation's partition record names, resolved in the model.
struct ReservedParts {
    std::vector<cmTlWire*> wires;
    struct OnBP {
        cmTlBP* bp = nullptr;
        std::vector<cmTlNodeCard*> cards;
        std::vector<cmTlIONode*> ionodes;  // of the one card of a partition below a node card
    };
    std::vector<OnBP> bps;
    bool hasCards = false;
    bool ioNodes = false;  // exactly one node card and fewer than 32 c-nodes
};

// Error texts of one operation: "RES: <op>() ERROR: ..."; false at the first name the model lacks, with
// its line logged.
bool resolve(cmTlMachine& m, TlPartition& rp, const char* op, ReservedParts& out) {
    out.hasCards = rp.node_card_names_.size() > 0;
    out.ioNodes = rp.node_card_names_.size() == 1 && rp.size_ < 32;
    for (int i = 0; i < rp.wire_names_.size(); ++i) {
        cmTlWire* w = m.findCmWire(rp.wire_names_[i]);
        if (!w) {
            dprintfx(D_ALWAYS, "RES: %s() ERROR: wire \"%s\" not found in tl machine\n", op,
                     rp.wire_names_[i].c_str());
            return false;
        }
        out.wires.push_back(w);
    }
    for (int i = 0; i < rp.bp_names_.size(); ++i) {
        ReservedParts::OnBP on;
        on.bp = m.findCmBP(rp.bp_names_[i]);
        if (!on.bp) {
            dprintfx(D_ALWAYS, "RES: %s() ERROR: bp \"%s\" not found in tl machine\n", op,
                     rp.bp_names_[i].c_str());
            return false;
        }
        for (int j = 0; j < rp.node_card_names_.size(); ++j) {
            auto* card = dynamic_cast<cmTlNodeCard*>(on.bp->findNodeCard(rp.node_card_names_[j]));
            if (!card) {
                dprintfx(D_ALWAYS, "RES: %s() ERROR: nc \"%s\" not found in bp \"%s\" of tl machine\n", op,
                         rp.node_card_names_[j].c_str(), on.bp->name_.c_str());
                return false;
            }
            on.cards.push_back(card);
            if (!out.ioNodes) continue;
            for (int k = 0; k < rp.ionodes_per_bp_.size(); ++k) {
                const string& name = rp.ionodes_per_bp_[k];
                cmTlIONode* found = nullptr;
                // Named alone or after its card, as the partition listings name them.
                for (cmTlIONode* n : card->ionode_ptrs)
                    if (n->name_ == name || card->name_ + "-" + n->name_ == name) found = n;
                if (!found) {
                    dprintfx(D_ALWAYS,
                             "RES: %s() ERROR: IONode \"%s\" not found in NC \"%s\" of tl machine\n", op,
                             name.c_str(), card->name_.c_str());
                    return false;
                }
                on.ionodes.push_back(found);
            }
        }
        out.bps.push_back(std::move(on));
    }
    return true;
}

// Exactly one unit moves: the mark is set to 1 and applied.
void moveOne(ResourceAmount<int>& book, TlApply how) {
    book.resetRequirement();
    book.increaseRequirement(1);
    tlApply(book, how);
}

}  // namespace

// ---- include marks of one part ----

void cmTlNodeCard::reservationInclude(bool on) {
    for (cmTlIONode* n : ionode_ptrs) n->reservation_include = on;
    reservation_include = on;
    if (!on) reservation_include_part = 0;
}

void cmTlNodeCard::initializeReservationIncludeResources() {
    reservationInclude(false);
    reservation_include_part = 0;
}

void cmTlBP::reservationInclude(bool on) {
    forEachNodeCard([on](cmTlNodeCard* c) { c->reservationInclude(on); });
    for (cmTlQuarter& q : quarters) q.reservation_include = on;
    reservation_include = on;
}

void cmTlBP::initializeReservationIncludeResources() {
    reservationInclude(false);
    reservation_include_part = 0;
}

// ---- the machine ----

int cmTlMachine::initializeReservationIncludeResources() {
    forEachBP([](cmTlBP* bp) { bp->initializeReservationIncludeResources(); });
    forEachWire([](cmTlWire* w) { w->reservation_include = 0; });
    return 0;
}

int cmTlMachine::addReservationToIncludeResources(const string& reservationId, TlPartition* record) {
    if (!record) {
        dprintfx(D_ALWAYS,
                 "RES: addReservationToIncludeResources() ERROR: invoked with reservation %s which has NULL "
                 "partition object\n",
                 reservationId.c_str());
        return 1;
    }
    dprintfx(kTlTrace, "RES: addReservationToIncludeResources(%s)\n", reservationId.c_str());
    ReservedParts parts;
    if (!resolve(*this, *record, "addReservationToIncludeResources", parts)) return 1;
    for (cmTlWire* w : parts.wires) w->reservation_include = 1;
    for (ReservedParts::OnBP& on : parts.bps) {
        if (!parts.hasCards) {
            on.bp->reservationInclude(true);
            continue;
        }
        on.bp->reservation_include_part = 1;
        for (cmTlNodeCard* card : on.cards) {
            if (parts.ioNodes) {
                card->reservation_include_part = 1;
                for (cmTlIONode* n : on.ionodes) {
                    n->reservation_include = 1;
                    dprintfx(kTlDetail,
                             "RES: ION: addReservationToIncludeResources(): IONode \"%s\" of NC \"%s\" in "
                             "reservation %s is included.\n",
                             n->name_.c_str(), card->name_.c_str(), reservationId.c_str());
                }
            } else {
                card->reservationInclude(true);
            }
        }
        if (on.cards.size() > 1 && on.cards.back()->quarter)
            on.cards.back()->quarter->reservation_include = 1;
    }
    return 0;
}

int cmTlMachine::reservedPartitionWalk(TlPartition* rp, TlApply how, const char* op) {
    if (!rp) return 1;
    ReservedParts parts;
    if (!resolve(*this, *rp, op, parts)) return 1;
    for (cmTlWire* w : parts.wires) moveOne(w->reserved_whole, how);
    for (ReservedParts::OnBP& on : parts.bps) {
        if (!parts.hasCards) {
            moveOne(on.bp->reserved_whole, how);
            continue;
        }
        moveOne(on.bp->reserved_part, how);
        for (cmTlNodeCard* card : on.cards) {
            if (parts.ioNodes) {
                moveOne(card->reserved_part, how);
                for (cmTlIONode* n : on.ionodes) moveOne(n->reserved_whole, how);
            } else {
                moveOne(card->reserved_whole, how);
            }
        }
        if (on.cards.size() > 1 && on.cards.back()->quarter)
            moveOne(on.cards.back()->quarter->reserved_whole, how);
    }
    return 0;
}

int cmTlMachine::increaseRealResourcesByReservedPartition(TlPartition* rp) {
    return reservedPartitionWalk(rp, TlApply::GiveReal, "increaseRealResourcesByReservedPartition");
}

int cmTlMachine::decreaseRealResourcesByReservedPartition(TlPartition* rp) {
    return reservedPartitionWalk(rp, TlApply::TakeReal, "decreaseRealResourcesByReservedPartition");
}

int cmTlMachine::increaseVirtualResourcesByReservedPartition(TlPartition* rp) {
    return reservedPartitionWalk(rp, TlApply::GiveVirtual, "increaseVirtualResourcesByReservedPartition");
}

int cmTlMachine::decreaseVirtualResourcesByReservedPartition(TlPartition* rp) {
    return reservedPartitionWalk(rp, TlApply::TakeVirtual, "decreaseVirtualResourcesByReservedPartition");
}
