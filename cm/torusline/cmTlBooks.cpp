// The Torusline resource books: the marks through which a partition's demand is applied to the parts it
// occupies, their moves into the real and time-point books, and the per-cycle clean-up. The books count
// use, so "decrease" takes (the use goes up) and "increase" gives back.
#include "cm/torusline/cmTlMachine.h"

#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

// The value is bit 40, so the constant has to be 64 bits wide.
constexpr uint64_t kTlDetail = 0x10000000000ULL;

// These four helpers give null for a null pointer or for a part of another class. The loops below
// skip such entries, so a partition may list parts that have no books here.
cmTlBP* cmBP(TlBP* b) {
    return dynamic_cast<cmTlBP*>(b);
}
cmTlNodeCard* cmCard(TlNodeCard* c) {
    return dynamic_cast<cmTlNodeCard*>(c);
}
cmTlIONode* cmIONode(TlIONode* n) {
    return dynamic_cast<cmTlIONode*>(n);
}
cmTlWire* cmWire(TlWire* w) {
    return dynamic_cast<cmTlWire*>(w);
}

// Null counts as not small and, in the next helper, as not under a node card. The two differ for a
// partition of whole node cards: it can be small without being under one.
bool isSmall(const cmTlPartition* p) {
    return p && p->small_ != 0;
}
// A partition below one node card lives on I/O nodes.
bool underNodeCard(const cmTlPartition* p) {
    return p && p->size_ < 32;
}

}  // namespace

// Lists the indexes of the set bits in rising order: bits 0, 2 and 3 give {0, 2, 3}. clear() keeps
// the vector's storage, which is what lets check_solution() reuse its vectors from candidate to
// candidate.
void tlPositions(const TlBits& mask, std::vector<int>& out) {
    out.clear();
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) out.push_back(static_cast<int>(i));
}

std::vector<int> tlPositions(const TlBits& mask) {
    std::vector<int> out;
    tlPositions(mask, out);
    return out;
}

// Moves a book by the requirement marked on it, so the marks have to be in place before this is
// called. The real and virtual books move separately. There is no default case: a new TlApply
// value without a case here would leave the book as it is.
void tlApply(ResourceAmount<int>& book, TlApply how) {
    switch (how) {
        case TlApply::GiveVirtual:
            book.increaseVirtualResourcesByRequirements();
            break;
        case TlApply::TakeVirtual:
            book.decreaseVirtualResourcesByRequirements();
            break;
        case TlApply::GiveReal:
            book.increaseRealResourcesByRequirements();
            break;
        case TlApply::TakeReal:
            book.decreaseRealResourcesByRequirements();
            break;
    }
}

// Sets the real amount alone. The virtual amounts are not touched here;
// initializeVirtualResourcesFromVirtualSpace() resets those in a pass of its own.
void tlZero(ResourceAmount<int>& book) {
    book.setReal(0);
}

// ---- I/O nodes ----

void cmTlIONode::traceBooks(const char* where) const {
    // The texts of the books are made only when the trace is on: the book moves run for every part.
    if (!dprintf_flag_is_set(kTlDetail)) return;
    dprintfx(kTlDetail, "TL: ION=%s: %s in %s\n", full_name_.c_str(), string(exclusive).c_str(), where);
}

void cmTlIONode::initializeRequirementsOnResources() {
    exclusive.resetRequirement();
    traceBooks("void cmTlIONode::initializeRequirementsOnResources()");
}

// Called from the node card's moveMarks() for partitions below card size, which claim I/O nodes in
// place of the card.
void cmTlIONode::increaseRequirementsOnResources() {
    exclusive.increaseRequirement(1);
    traceBooks("void cmTlIONode::increaseRequirementsOnResources()");
}

void cmTlIONode::decreaseRequirementsOnResources() {
    exclusive.decreaseRequirement(1);
    traceBooks("void cmTlIONode::decreaseRequirementsOnResources()");
}

// where is the signature of the method that began the move, so the trace names that method and not
// this helper.
void cmTlIONode::applyRequirements(TlApply how, const char* where) {
    tlApply(exclusive, how);
    traceBooks(where);
}

// The reservation book is reset along with the use, because the availability tests read both at
// the same time points.
void cmTlIONode::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    exclusive.resetVirtual(i);
    reserved_whole.resetVirtual(i);
    traceBooks("void cmTlIONode::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

// Clears the real books and the partition's labels together, so that no node shows a partition
// after its use has been zeroed.
void cmTlIONode::cleanPartitionData() {
    tlZero(exclusive);
    tlZero(reserved_whole);
    partition_id_ = "";
    currentPartitionState(rm_to_TlPartitionState_t(0));
    partition_mark = 0;
    traceBooks("void cmTlIONode::cleanPartitionData()");
}

// ---- quarters ----

void cmTlQuarter::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    // A quarter has steps_running where larger and smaller parts also have exclusive; the BP's
    // moveMarks() raises that one book for it.
    steps_running.resetVirtual(i);
    reserved_whole.resetVirtual(i);
}

void cmTlQuarter::cleanPartitionData() {
    tlZero(steps_running);
    tlZero(reserved_whole);
}

// ---- node cards ----

void cmTlNodeCard::initializeRequirementsOnResources() {
    // Goes over the card's own I/O nodes and not those of one partition, so marks from several
    // partitions are dropped together.
    for (cmTlIONode* n : ionode_ptrs) n->initializeRequirementsOnResources();
    exclusive.resetRequirement();
    steps_running.resetRequirement();
    traceBooks("void cmTlNodeCard::initializeRequirementsOnResources()");
}

void cmTlNodeCard::moveMarks(cmTlPartition* p, int by, const char* where) {
    // Example: with by 1, a partition of size 16 marks its I/O nodes and the card's steps_running,
    // and leaves the card's exclusive at its value. One of size 64 marks exclusive and
    // steps_running on each of its cards and no I/O node.
    if (!underNodeCard(p)) {
        exclusive.increaseRequirement(by);
    } else {
        // These are all the I/O nodes of the partition, whichever card this is. The BP calls this
        // once per card, so a partition under 32 has to lie on one card, or its I/O nodes would be
        // marked once for each.
        for (TlIONode* t : p->io_nodes)
            if (cmTlIONode* n = cmIONode(t)) {
                // The sign of by picks the call, and each call moves the mark by one. by therefore
                // has to be 1 or -1 to agree with the card's own books, which take it as an
                // amount.
                if (by > 0)
                    n->increaseRequirementsOnResources();
                else
                    n->decreaseRequirementsOnResources();
            }
    }
    // Raised for both kinds of partition, so a later partition that wants the whole card sees the
    // sub-card ones through this book.
    steps_running.increaseRequirement(by);
    traceBooks(where);
}

void cmTlNodeCard::increaseRequirementsOnResources(cmTlPartition* p) {
    moveMarks(p, 1, "void cmTlNodeCard::increaseRequirementsOnResources(cmTlPartition*)");
}

void cmTlNodeCard::decreaseRequirementsOnResources(cmTlPartition* p) {
    moveMarks(p, -1, "void cmTlNodeCard::decreaseRequirementsOnResources(cmTlPartition*)");
}

void cmTlNodeCard::applyRequirements(TlApply how, cmTlPartition* p, const char* where) {
    // Null means every I/O node on the card, which covers marks left by several partitions. A
    // partition below card size moves its own I/O nodes. For a larger one none are moved, matching
    // moveMarks(), which marked the card instead.
    if (!p) {
        for (cmTlIONode* n : ionode_ptrs) n->applyRequirements(how, where);
    } else if (underNodeCard(p)) {
        for (TlIONode* t : p->io_nodes)
            if (cmTlIONode* n = cmIONode(t)) n->applyRequirements(how, where);
    }
    // The card's books move in each of the three cases. Where moveMarks() left a requirement at
    // zero, there is nothing marked to apply.
    tlApply(exclusive, how);
    tlApply(steps_running, how);
    traceBooks(where);
}

void cmTlNodeCard::increaseVirtualResourcesByRequirements(cmTlPartition* p) {
    applyRequirements(TlApply::GiveVirtual, p,
                      "void cmTlNodeCard::increaseVirtualResourcesByRequirements(cmTlPartition*)");
}

void cmTlNodeCard::decreaseVirtualResourcesByRequirements(cmTlPartition* p) {
    applyRequirements(TlApply::TakeVirtual, p,
                      "void cmTlNodeCard::decreaseVirtualResourcesByRequirements(cmTlPartition*)");
}

void cmTlNodeCard::increaseRealResourcesByRequirements(cmTlPartition* p) {
    applyRequirements(TlApply::GiveReal, p,
                      "void cmTlNodeCard::increaseRealResourcesByRequirements(cmTlPartition*)");
}

void cmTlNodeCard::decreaseRealResourcesByRequirements(cmTlPartition* p) {
    applyRequirements(TlApply::TakeReal, p,
                      "void cmTlNodeCard::decreaseRealResourcesByRequirements(cmTlPartition*)");
}

// The I/O nodes and the four books of the card are brought to the same starting point together; a
// test may read the card and its nodes side by side.
void cmTlNodeCard::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    for (cmTlIONode* n : ionode_ptrs) n->initializeVirtualResourcesFromVirtualSpace(i);
    exclusive.resetVirtual(i);
    steps_running.resetVirtual(i);
    reserved_whole.resetVirtual(i);
    reserved_part.resetVirtual(i);
    traceBooks("void cmTlNodeCard::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

// Works downwards to the I/O nodes as well, so the card and its nodes drop their use and labels in
// one pass.
void cmTlNodeCard::cleanPartitionData() {
    for (cmTlIONode* n : ionode_ptrs) n->cleanPartitionData();
    tlZero(exclusive);
    tlZero(steps_running);
    tlZero(reserved_whole);
    tlZero(reserved_part);
    partition_id_ = "";
    currentPartitionState(0);
    reuse_weight = 0;
}

// ---- BPs ----

void cmTlBP::traceBooks(const char* where) const {
    // The texts of the books are made only when the trace is on: the book moves run for every part.
    if (!dprintf_flag_is_set(kTlDetail)) return;
    dprintfx(kTlDetail, "TL: BP=%s: ex: %s in %s\n", name_.c_str(), string(exclusive).c_str(), where);
    dprintfx(kTlDetail, "TL: BP=%s: ru: %s in %s\n", name_.c_str(), string(steps_running).c_str(), where);
}

// Clears the marks at all levels below the BP too: node cards, their I/O nodes and the quarters.
void cmTlBP::initializeRequirementsOnResources() {
    forEachNodeCard([](cmTlNodeCard* c) { c->initializeRequirementsOnResources(); });
    for (cmTlQuarter& q : quarters) q.initializeRequirementsOnResources();
    exclusive.resetRequirement();
    steps_running.resetRequirement();
    traceBooks("void cmTlBP::initializeRequirementsOnResources()");
}

void cmTlBP::moveMarks(cmTlPartition* p, int by, const char* where) {
    // A small partition marks its cards and quarters but not the BP's exclusive, so that others
    // can share the BP. Any other partition, or null, marks exclusive and leaves the cards and
    // quarters alone.
    if (isSmall(p)) {
        for (TlNodeCard* t : p->node_cards)
            if (cmTlNodeCard* c = cmCard(t)) {
                if (by > 0)
                    c->increaseRequirementsOnResources(p);
                else
                    c->decreaseRequirementsOnResources(p);
            }
        // A small partition fills its quarters four node cards at a time: the first card's quarter, and
        // the fifth card's when it spans two.
        auto markQuarter = [by](TlNodeCard* t) {
            // A card that is not of the expected class, or that has no quarter, is passed over.
            cmTlNodeCard* c = cmCard(t);
            if (c && c->quarter) c->quarter->steps_running.increaseRequirement(by);
        };
        if (!p->node_cards.empty()) markQuarter(p->node_cards[0]);
        // Example: 4 cards mark the quarter of card 0; 8 cards mark those of cards 0 and 4. This
        // needs the cards listed quarter by quarter, and covers a partition spanning two quarters
        // at most.
        if (p->node_cards.size() > 4) markQuarter(p->node_cards[4]);
    } else {
        exclusive.increaseRequirement(by);
    }
    // Counts small and whole-BP partitions alike. The availability tests for a whole BP read this
    // book to notice small partitions, whose marks do not show in exclusive.
    steps_running.increaseRequirement(by);
    traceBooks(where);
}

void cmTlBP::increaseRequirementsOnResources(cmTlPartition* p) {
    moveMarks(p, 1, "void cmTlBP::increaseRequirementsOnResources(cmTlPartition*)");
}

void cmTlBP::decreaseRequirementsOnResources(cmTlPartition* p) {
    moveMarks(p, -1, "void cmTlBP::decreaseRequirementsOnResources(cmTlPartition*)");
}

void cmTlBP::applyRequirements(TlApply how, cmTlPartition* p, const char* where) {
    // Three cases: null moves every card of the BP, a small partition moves its own cards, and a
    // larger one moves no cards because moveMarks() put no marks on them.
    if (!p) {
        forEachNodeCard([&](cmTlNodeCard* c) {
            switch (how) {
                case TlApply::GiveVirtual:
                    return c->increaseVirtualResourcesByRequirements(nullptr);
                case TlApply::TakeVirtual:
                    return c->decreaseVirtualResourcesByRequirements(nullptr);
                case TlApply::GiveReal:
                    return c->increaseRealResourcesByRequirements(nullptr);
                case TlApply::TakeReal:
                    return c->decreaseRealResourcesByRequirements(nullptr);
            }
        });
    } else if (isSmall(p)) {
        // p is passed on to the card, which uses it to choose between its I/O nodes and none; null
        // here would move all the I/O nodes on the card.
        for (TlNodeCard* t : p->node_cards) {
            cmTlNodeCard* c = cmCard(t);
            if (!c) continue;
            switch (how) {
                case TlApply::GiveVirtual:
                    c->increaseVirtualResourcesByRequirements(p);
                    break;
                case TlApply::TakeVirtual:
                    c->decreaseVirtualResourcesByRequirements(p);
                    break;
                case TlApply::GiveReal:
                    c->increaseRealResourcesByRequirements(p);
                    break;
                case TlApply::TakeReal:
                    c->decreaseRealResourcesByRequirements(p);
                    break;
            }
        }
    }
    // All the BP's quarters are gone through even for a small partition that marked one or two;
    // each moves by its own requirement. A whole-BP partition did not mark them, so they are left
    // out.
    if (!p || isSmall(p))
        for (cmTlQuarter& q : quarters) q.applyRequirements(how);
    tlApply(exclusive, how);
    tlApply(steps_running, how);
    traceBooks(where);
}

void cmTlBP::increaseVirtualResourcesByRequirements(cmTlPartition* p) {
    applyRequirements(TlApply::GiveVirtual, p,
                      "void cmTlBP::increaseVirtualResourcesByRequirements(cmTlPartition*)");
}

void cmTlBP::decreaseVirtualResourcesByRequirements(cmTlPartition* p) {
    applyRequirements(TlApply::TakeVirtual, p,
                      "void cmTlBP::decreaseVirtualResourcesByRequirements(cmTlPartition*)");
}

void cmTlBP::increaseRealResourcesByRequirements(cmTlPartition* p) {
    applyRequirements(TlApply::GiveReal, p,
                      "void cmTlBP::increaseRealResourcesByRequirements(cmTlPartition*)");
}

void cmTlBP::decreaseRealResourcesByRequirements(cmTlPartition* p) {
    applyRequirements(TlApply::TakeReal, p,
                      "void cmTlBP::decreaseRealResourcesByRequirements(cmTlPartition*)");
}

// Starts at the node cards and ends with the BP's own books, using the same i throughout so that
// all levels describe the same time point setting.
void cmTlBP::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    forEachNodeCard([&](cmTlNodeCard* c) { c->initializeVirtualResourcesFromVirtualSpace(i); });
    for (cmTlQuarter& q : quarters) q.initializeVirtualResourcesFromVirtualSpace(i);
    exclusive.resetVirtual(i);
    steps_running.resetVirtual(i);
    reserved_whole.resetVirtual(i);
    reserved_part.resetVirtual(i);
    traceBooks("void cmTlBP::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

// Zeroes the real books of the BP and everything beneath it. The virtual books need their own
// reset before they reflect this.
void cmTlBP::cleanPartitionData() {
    forEachNodeCard([](cmTlNodeCard* c) { c->cleanPartitionData(); });
    for (cmTlQuarter& q : quarters) q.cleanPartitionData();
    tlZero(exclusive);
    tlZero(steps_running);
    tlZero(reserved_whole);
    tlZero(reserved_part);
    partition_id_ = "";
    currentPartitionState(0);
    reuse_weight = 0;
}

// ---- switches and wires ----

void cmTlSwitch::cleanPartitionData() {
    // Empties the switch's connections. decreaseRealResourcesByRequirements() on the machine
    // enters them again from the switches of the partitions being put to use.
    connections_.clearList();
}

void cmTlWire::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    exclusive.resetVirtual(i);
    reserved_whole.resetVirtual(i);
}

// The state label is cleared with the name, since both are written together when a partition is
// put to use.
void cmTlWire::cleanPartitionData() {
    tlZero(exclusive);
    tlZero(reserved_whole);
    partition_id_ = "";
    currentPartitionState(0);
    reuse_weight = 0;
}

// ---- partitions ----

void cmTlPartition::increaseVirtualResourcesByRequirements() {
    // A partition's own book has just exclusive to move; its BPs and wires are moved by the
    // machine's methods, which call this afterwards.
    tlApply(exclusive, TlApply::GiveVirtual);
}

void cmTlPartition::decreaseVirtualResourcesByRequirements() {
    tlApply(exclusive, TlApply::TakeVirtual);
}

void cmTlPartition::increaseRealResourcesByRequirements() {
    tlApply(exclusive, TlApply::GiveReal);
}

void cmTlPartition::decreaseRealResourcesByRequirements() {
    tlApply(exclusive, TlApply::TakeReal);
}

// ---- the machine ----

void cmTlMachine::releaseRequiredPartitions() {
    // Each entry holds one reference taken in increaseRequirementsOnResourcesBy(). It is returned
    // before the list is cleared, and a partition may be gone afterwards unless someone else holds
    // it, so uses of the list have to come first.
    for (cmTlPartition* q : required_partitions) q->rel_ref(nullptr);
    required_partitions.clear();
}

// Null resets the marks of the whole machine; otherwise those on p and its parts. The list of
// required partitions is emptied in both cases, even if it names partitions other than p.
int cmTlMachine::initializeRequirementsOnResources(cmTlPartition* p) {
    if (!p) {
        forEachBP([](cmTlBP* bp) { bp->initializeRequirementsOnResources(); });
        forEachWire([](cmTlWire* w) { w->initializeRequirementsOnResources(); });
        forEachManagedPartition([](cmTlPartition* q) { q->initializeRequirementsOnResources(); });
    } else {
        for (TlBP* b : p->bps)
            if (cmTlBP* bp = cmBP(b)) bp->initializeRequirementsOnResources();
        for (TlWire* t : p->wires)
            if (cmTlWire* w = cmWire(t)) w->initializeRequirementsOnResources();
        p->initializeRequirementsOnResources();
    }
    releaseRequiredPartitions();
    return 0;
}

// The first step of a claim: it marks the parts and lists the partition, and the later moves into
// the virtual or real books work from those marks. Call it once per partition between resets,
// because the moves go through the list entry by entry and a second entry would be applied again.
int cmTlMachine::increaseRequirementsOnResourcesBy(cmTlPartition* p) {
    for (TlBP* b : p->bps)
        if (cmTlBP* bp = cmBP(b)) bp->increaseRequirementsOnResources(p);
    for (TlWire* t : p->wires)
        if (cmTlWire* w = cmWire(t)) w->increaseRequirementsOnResources();
    p->increaseRequirementsOnResources();
    // The reference keeps the partition alive while it is listed.
    p->get_ref(nullptr);
    required_partitions.push_back(p);
    return 0;
}

// Takes the marks back but leaves the partition on the list with its reference until the list is
// released.
int cmTlMachine::decreaseRequirementsOnResourcesBy(cmTlPartition* p) {
    for (TlBP* b : p->bps)
        if (cmTlBP* bp = cmBP(b)) bp->decreaseRequirementsOnResources(p);
    for (TlWire* t : p->wires)
        if (cmTlWire* w = cmWire(t)) w->decreaseRequirementsOnResources();
    p->decreaseRequirementsOnResources();
    return 0;
}

int cmTlMachine::increaseVirtualResourcesByRequirements(cmTlPartition* p) {
    if (p) {
        // The BP is given null and not p, so all marks on its cards are applied, including those
        // left by another partition on the same BP.
        for (TlBP* b : p->bps)
            if (cmTlBP* bp = cmBP(b)) bp->increaseVirtualResourcesByRequirements(nullptr);
        for (TlWire* t : p->wires)
            if (cmTlWire* w = cmWire(t)) w->applyRequirements(TlApply::GiveVirtual);
        p->increaseVirtualResourcesByRequirements();
    } else {
        forEachBP([](cmTlBP* bp) { bp->increaseVirtualResourcesByRequirements(nullptr); });
        forEachWire([](cmTlWire* w) { w->applyRequirements(TlApply::GiveVirtual); });
        // Partition books are moved for the listed partitions, which are the ones marked through
        // increaseRequirementsOnResourcesBy(). BPs and wires are gone through in full, and those
        // without marks have nothing to apply.
        for (cmTlPartition* q : required_partitions) q->increaseVirtualResourcesByRequirements();
    }
    return 0;
}

// Mirrors the method above with the take direction. The list is kept, so the same marks can be
// given back later or applied to the real books.
int cmTlMachine::decreaseVirtualResourcesByRequirements(cmTlPartition* p) {
    if (p) {
        for (TlBP* b : p->bps)
            if (cmTlBP* bp = cmBP(b)) bp->decreaseVirtualResourcesByRequirements(nullptr);
        for (TlWire* t : p->wires)
            if (cmTlWire* w = cmWire(t)) w->applyRequirements(TlApply::TakeVirtual);
        p->decreaseVirtualResourcesByRequirements();
    } else {
        forEachBP([](cmTlBP* bp) { bp->decreaseVirtualResourcesByRequirements(nullptr); });
        forEachWire([](cmTlWire* w) { w->applyRequirements(TlApply::TakeVirtual); });
        for (cmTlPartition* q : required_partitions) q->decreaseVirtualResourcesByRequirements();
    }
    return 0;
}

int cmTlMachine::increaseRealResourcesByRequirements(cmTlPartition* p) {
    // p is needed here and must not be null. It is passed on to the BPs, so for a small partition
    // the cards moved are its own, where the virtual moves go over all cards of the BP.
    for (TlBP* b : p->bps)
        if (cmTlBP* bp = cmBP(b)) bp->increaseRealResourcesByRequirements(p);
    for (TlWire* t : p->wires)
        if (cmTlWire* w = cmWire(t)) w->applyRequirements(TlApply::GiveReal);
    // The partition's own book moves only when it is listed.
    for (cmTlPartition* q : required_partitions) q->increaseRealResourcesByRequirements();
    // The list is emptied but the requirements stay on the parts until
    // initializeRequirementsOnResources() clears them.
    releaseRequiredPartitions();
    return 0;
}

TlManager::return_codes cmTlMachine::decreaseRealResourcesByRequirements(cmStep* step, cmTlPartition* p) {
    static const char* kWhere =
        "TlManager::return_codes cmTlMachine::decreaseRealResourcesByRequirements(cmStep*, cmTlPartition*)";
    // With p, its parts alone are moved and the step is recorded on it, which is what
    // test_schedule_with_requirements() later reads to see whether the partition is occupied.
    // Without p the whole machine is moved and step is not used.
    if (p) {
        for (TlBP* b : p->bps)
            if (cmTlBP* bp = cmBP(b)) bp->decreaseRealResourcesByRequirements(nullptr);
        for (TlWire* t : p->wires)
            if (cmTlWire* w = cmWire(t)) w->applyRequirements(TlApply::TakeReal);
        p->step = step;
    } else {
        forEachBP([](cmTlBP* bp) { bp->decreaseRealResourcesByRequirements(nullptr); });
        forEachWire([](cmTlWire* w) { w->applyRequirements(TlApply::TakeReal); });
    }
    // Labels and switch settings come from the listed partitions and not from p, so a partition
    // has to be marked through increaseRequirementsOnResourcesBy() to have them written.
    for (cmTlPartition* q : required_partitions) {
        // The machine's switches take the partition's settings.
        UiList<TlSwitch>::cursor_t sc = nullptr;
        for (TlSwitch* s = q->switches_.list().next(sc); s; s = q->switches_.list().next(sc)) {
            auto it = switch_by_name_.find(s->name_);
            TlSwitch* m = it == switch_by_name_.end() ? nullptr : it->second;
            // An unknown switch is logged and passed over; the partition's other switches, labels
            // and books are still handled.
            if (!m) {
                dprintfx(D_ALWAYS, "TL: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n",
                         kWhere, s->name_.c_str(), q->id_.c_str());
                continue;
            }
            UiList<TlPortConnection>::cursor_t cc = nullptr;
            for (TlPortConnection* c = s->connections_.list().next(cc); c;
                 c = s->connections_.list().next(cc)) {
                // A connection is the same when both its ports agree. Every match on the machine's
                // switch takes the partition's name and state, so repeating this updates the entry
                // and does not add another.
                bool found = false;
                UiList<TlPortConnection>::cursor_t mc = nullptr;
                for (TlPortConnection* e = m->connections_.list().next(mc); e;
                     e = m->connections_.list().next(mc))
                    if (e->to_port_ == c->to_port_ && e->from_port_ == c->from_port_) {
                        e->partition_id_ = c->partition_id_;
                        e->partition_state_ = c->partition_state_;
                        found = true;
                    }
                if (!found) {
                    // The machine's switch gets a copy, because c stays on the partition's own
                    // list and one object on two lists would tie their lifetimes together.
                    auto* n = new TlPortConnection();
                    n->to_port_ = c->to_port_;
                    n->from_port_ = c->from_port_;
                    n->partition_id_ = c->partition_id_;
                    n->partition_state_ = c->partition_state_;
                    m->connections_.insert_last(n);
                }
            }
        }
        // Labels: a small partition names its node cards, a larger one its BPs; then its wires.
        for (TlBP* b : q->bps) {
            // A BP shared by small partitions is not labelled with one of them; the labels go on
            // the cards. The cards are those of the whole partition, so with several BPs the same
            // labels are written again.
            if (isSmall(q)) {
                for (TlNodeCard* c : q->node_cards) {
                    c->partition_id_ = q->id_;
                    c->partition_state_ = q->state_;
                }
            } else {
                b->partition_id_ = q->id_;
                b->partition_state_ = q->state_;
            }
        }
        for (TlWire* w : q->wires) {
            w->partition_id_ = q->id_;
            w->partition_state_ = q->state_;
        }
        // Done once per list entry, after the labels and before the release below, while the
        // reference still holds q.
        q->decreaseRealResourcesByRequirements();
    }
    releaseRequiredPartitions();
    return TlManager::kSuccess;
}

// Unlike the marks, this leaves required_partitions alone, so a claim can be applied again after
// the time-point books are reset.
int cmTlMachine::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    forEachBP([&](cmTlBP* bp) { bp->initializeVirtualResourcesFromVirtualSpace(i); });
    forEachWire([&](cmTlWire* w) { w->initializeVirtualResourcesFromVirtualSpace(i); });
    forEachManagedPartition([&](cmTlPartition* q) { q->initializeVirtualResourcesFromVirtualSpace(i); });
    return 0;
}

int cmTlMachine::cleanPartitionData() {
    // Covers BPs, switches and wires. The partitions' own books are not part of this pass.
    forEachBP([](cmTlBP* bp) { bp->cleanPartitionData(); });
    forEachSwitch([](cmTlSwitch* s) { s->cleanPartitionData(); });
    forEachWire([](cmTlWire* w) { w->cleanPartitionData(); });
    return 0;
}

// Gives null both for an unknown name and for a switch of another class, so the caller needs one
// test for the two.
cmTlSwitch* cmTlMachine::findCmSwitch(const string& name) const {
    auto it = switch_by_name_.find(name);
    return it == switch_by_name_.end() ? nullptr : dynamic_cast<cmTlSwitch*>(it->second);
}

cmTlWire* cmTlMachine::findCmWire(const string& name) const {
    auto it = wire_by_name_.find(name);
    return it == wire_by_name_.end() ? nullptr : dynamic_cast<cmTlWire*>(it->second);
}
