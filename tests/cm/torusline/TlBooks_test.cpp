// The books of the Torusline model over a 2x2x2 machine read from the simulated bridge: the marks a
// partition puts on its parts, their moves into the real and time-point books, the start and end of use,
// the per-cycle clean-up, the availability tests, the reservation marks and books, and the inventory.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cm/torusline/PartitionManager.h"
#include "cm/torusline/cmTlInventory.h"
#include "cm/torusline/cmTlMachine.h"
#include "log/DebugFlags.h"
#include "log/LogTestUtil.h"
#include "thread/Clock.h"
#include "torusline/TlSimFixture.h"
#include "util/VirtualSpaces.h"

namespace {

// The log flag under which tlPrintInventory writes its wire and switch-setting lines; with
// D_ALWAYS alone they are absent.
constexpr uint64_t kTlDetail = 0x10000000000ULL;

// The log while it lives, with the debug flags given enabled.
class LogCapture : public ScopedCapture {
  public:
    explicit LogCapture(uint64_t flags = ~0ULL) : ScopedCapture(flags) {}
    std::vector<std::string> lines() { return sink().texts(); }
    // Searches the joined text, so part of a line is enough for a match. lines keeps the entries
    // apart, for tests that count or filter them.
    bool has(const std::string& text) { return sink().all().find(text) != std::string::npos; }
};

// The step being scheduled, as the tests set it.
class FakeStep : public TlStepCheck {
  public:
    bool hasClass() const override { return has_class; }
    // A BP is usable unless a case names it in class_refuses; tlRequirementsSatisfied works the
    // same way with its own set.
    bool canUseBP(const string& bp) const override { return !class_refuses.count(bp.c_str()); }
    bool namesReservation() const override { return reservation; }
    int requestedPartitionType() const override { return type; }
    // The partition the step holds already. A booted partition with a step on it is refused unless
    // it is this one.
    const cmTlPartition* ownPartition() const override { return own; }
    bool tlRequirementsSatisfied(const cmTlBP* bp) const override {
        return !requirements_fail.count(bp->name_.c_str());
    }
    // Keeps one of equal texts and the order of arrival, so first() gives the refusal that came
    // first and the last entry the outermost one. The method is const, which is why reasons is
    // mutable.
    void addReason(const string& text) const override {
        for (const std::string& r : reasons)
            if (r == text.c_str()) return;
        reasons.push_back(text.c_str());
    }
    std::string first() const { return reasons.empty() ? "" : reasons[0]; }

    bool has_class = true;
    bool reservation = false;
    int type = TL_HPC;
    const cmTlPartition* own = nullptr;
    std::set<std::string> class_refuses, requirements_fail;
    mutable std::vector<std::string> reasons;
};

class TlBooks : public TlSimTest {
  public:  // the cases' lambdas reach the fixture through a reference
    // Eight BPs, two in each dimension, of 8 x 8 x 8 = 512 c-nodes. With io=2 a node card has two
    // I/O nodes, which makes 32 in the 16 cards of a BP.
    static constexpr const char* kMachine = "machine name=tl1 size=2x2x2 bp=8x8x8 io=2\n";

    void SetUp() override {
        TlSimTest::SetUp();
        // virtual_spaces() outlives the test, so what an earlier case left is dropped before the
        // model is loaded, and TearDown resets it again.
        virtual_spaces()->resetToNow(clock_.now());
        load(kMachine);
        ASSERT_EQ(manager_.loadResources(&model_, 1), TlManager::kSuccess);
    }
    void TearDown() override {
        // Gives back the reference that partition() took; until then p outlives the machine's
        // lists.
        for (cmTlPartition* p : held_) p->rel_ref("test");
        virtual_spaces()->resetToNow(0);
    }

    // n time points, the range under test from current to last.
    void points(int n, int current, int last) {
        VirtualSpaces* vs = virtual_spaces();
        vs->resetToNow(clock_.now());
        vs->growSpaceSlots(n);
        vs->numSpaces = n;
        // Point 0 is now and point i lies 100 * i later: with n = 3 the points are now, now + 100
        // and now + 200.
        for (int i = 1; i < n; ++i) vs->setTimeAtVirtualSpace(i, clock_.now() + 100 * i);
        vs->currentSpace = current;
        vs->lastSpace = last;
    }

    // The test's own reference keeps p alive when the machine drops its listing, so the tests can
    // look at it afterwards; held_ remembers it for TearDown.
    cmTlPartition* partition(const char* id) {
        auto* p = new cmTlPartition(&model_);
        p->get_ref("test");
        held_.push_back(p);
        p->id_ = id;
        return p;
    }
    // Whole BPs with the wires named.
    cmTlPartition* whole(const char* id, std::vector<const char*> bps, std::vector<const char*> wires = {}) {
        // The parts are entered twice, by name and by pointer. The names must exist in the model,
        // as nothing here tests the pointers found.
        cmTlPartition* p = partition(id);
        for (const char* b : bps) {
            p->bp_names_.insert(string(b));
            p->bps.push_back(model_.findBP(string(b)));
        }
        for (const char* w : wires) {
            p->wire_names_.insert(string(w));
            p->wires.push_back(model_.findWire(string(w)));
        }
        p->size_ = 512 * static_cast<int>(bps.size());
        return p;
    }
    // Node cards of one BP (with the I/O nodes given, for a partition below one node card).
    cmTlPartition* small(const char* id, int size, std::vector<const char*> cards,
                         std::vector<const char*> ions = {}, const char* bpName = "R000") {
        cmTlPartition* p = whole(id, {bpName});
        p->small_ = 1;
        p->size_ = size;
        for (const char* c : cards) {
            p->node_card_names_.insert(string(c));
            p->node_cards.push_back(card(bpName, c));
        }
        for (const char* i : ions) {
            p->ionodes_per_bp_.insert(string(i));
            // The I/O nodes are looked up on the first card, so they go with a partition of a
            // single card.
            p->io_nodes.push_back(ionode(bpName, cards[0], i));
        }
        return p;
    }

    cmTlBP* bp(const char* name) { return model_.findCmBP(string(name)); }
    cmTlNodeCard* card(const char* b, const char* c) {
        return dynamic_cast<cmTlNodeCard*>(bp(b)->findNodeCard(string(c)));
    }
    cmTlIONode* ionode(const char* b, const char* c, const char* i) {
        for (cmTlIONode* n : card(b, c)->ionode_ptrs)
            if (n->name_ == i) return n;
        return nullptr;
    }
    cmTlWire* wire(const char* name) { return model_.findCmWire(string(name)); }

    // The marks of R000 and of everything in it that has one, of the wires and of p.
    std::string marks(cmTlPartition* p) {
        // The text reads bp=exclusive/steps, q= with one digit for each quarter, then the cards
        // and I/O nodes that have a mark. Wires are summed over the whole machine, BPs are not: of
        // a second BP nothing shows.
        cmTlBP* b = bp("R000");
        std::string out = "bp=" + std::to_string(b->exclusive.getAmountRequirement()) + "/" +
                          std::to_string(b->steps_running.getAmountRequirement()) + " q=";
        for (const cmTlQuarter& q : b->quarters)
            out += std::to_string(q.steps_running.getAmountRequirement());
        b->forEachNodeCard([&](cmTlNodeCard* c) {
            if (c->exclusive.getAmountRequirement() || c->steps_running.getAmountRequirement())
                out += " " + std::string(c->name_.c_str()) + "=" +
                       std::to_string(c->exclusive.getAmountRequirement()) + "/" +
                       std::to_string(c->steps_running.getAmountRequirement());
            for (cmTlIONode* n : c->ionode_ptrs)
                if (n->exclusive.getAmountRequirement())
                    out += " " + std::string(n->full_name_.c_str()) + "=" +
                           std::to_string(n->exclusive.getAmountRequirement());
        });
        int wires = 0;
        model_.forEachWire([&](cmTlWire* w) { wires += w->exclusive.getAmountRequirement(); });
        return out + " w=" + std::to_string(wires) +
               " p=" + std::to_string(p->exclusive.getAmountRequirement());
    }

    // Every reservation book in use and every include mark set, in model order.
    std::string reserved() {
        std::string out;
        auto book = [&](const std::string& name, const char* kind, const ResourceAmount<int>& b) {
            // A book's text is its real amount followed by one figure for each time point, so a
            // book of zeros has no character but 0 and comma and is left out.
            const std::string t = tlBookText(b).c_str();
            if (t.find_first_not_of("0,") != std::string::npos) out += name + "." + kind + "=" + t + " ";
        };
        auto mark = [&](const std::string& name, const char* kind, int m) {
            if (m) out += name + "." + kind + " ";
        };
        model_.forEachBP([&](cmTlBP* b) {
            const std::string n = b->name_.c_str();
            book(n, "whole", b->reserved_whole);
            book(n, "part", b->reserved_part);
            mark(n, "inc", b->reservation_include);
            mark(n, "incpart", b->reservation_include_part);
            for (int q = 0; q < 4; ++q) {
                const std::string qn = n + "-Q" + std::to_string(q + 1);
                book(qn, "whole", b->quarters[q].reserved_whole);
                mark(qn, "inc", b->quarters[q].reservation_include);
            }
            int cardsIncluded = 0, ionsIncluded = 0;
            b->forEachNodeCard([&](cmTlNodeCard* c) {
                const std::string cn = c->full_name_.c_str();
                book(cn, "whole", c->reserved_whole);
                book(cn, "part", c->reserved_part);
                cardsIncluded += c->reservation_include;
                mark(cn, "incpart", c->reservation_include_part);
                for (cmTlIONode* i : c->ionode_ptrs) {
                    book(i->full_name_.c_str(), "whole", i->reserved_whole);
                    ionsIncluded += i->reservation_include;
                }
            });
            // Counted, so that a whole BP reads as one entry.
            if (cardsIncluded) out += n + ".cards=" + std::to_string(cardsIncluded) + " ";
            if (ionsIncluded) out += n + ".ions=" + std::to_string(ionsIncluded) + " ";
        });
        model_.forEachWire([&](cmTlWire* w) {
            book(w->name_.c_str(), "whole", w->reserved_whole);
            mark(w->name_.c_str(), "inc", w->reservation_include);
        });
        return out;
    }

    FakeClock clock_;
    cmTlMachine model_;
    // parts_ is built on model_ and so stands after it: members are built in this order and
    // destroyed in reverse.
    cmTlPartitionManager parts_{&model_};
    std::vector<cmTlPartition*> held_;
};

// ---- marks ----

TEST_F(TlBooks, MarksFollowThePartitionsParts) {
    // The exclusive mark goes on the part that is held whole. 16 c-nodes mark one I/O node and
    // just count a step on card, quarter and BP; 32 mark the card itself; a whole BP marks the BP
    // and leaves its quarters and cards at 0.
    struct Case {
        const char* what;
        std::function<cmTlPartition*(TlBooks&)> make;
        const char* want;
    } cases[] = {
        {"two whole BPs",
         [](TlBooks& t) {
             // marks() shows R000 but not R100, while w=2 counts both wires. p=1 is the
             // partition's own mark, one for the partition although it has two BPs.
             return t.whole("P", {"R000", "R100"}, {"X_R000_R100", "X_R100_R000"});
         },
         "bp=1/1 q=0000 w=2 p=1"},
        {"16 c-nodes", [](TlBooks& t) { return t.small("P", 16, {"N04"}, {"J00"}); },
         "bp=0/1 q=0100 N04=0/1 R000-N04-J00=1 w=0 p=1"},
        {"32 c-nodes", [](TlBooks& t) { return t.small("P", 32, {"N04"}); }, "bp=0/1 q=0100 N04=1/1 w=0 p=1"},
        {"four cards",
         [](TlBooks& t) {
             return t.small("P", 128, {"N04", "N05", "N06", "N07"});
         },
         "bp=0/1 q=0100 N04=1/1 N05=1/1 N06=1/1 N07=1/1 w=0 p=1"},
        {"eight cards over two quarters",
         [](TlBooks& t) {
             // The quarter count takes entries 0 and 4 of these eight cards: N00 lies in Q1 and
             // N04 in Q2, hence q=1100.
             return t.small("P", 256, {"N00", "N01", "N02", "N03", "N04", "N05", "N06", "N07"});
         },
         "bp=0/1 q=1100 N00=1/1 N01=1/1 N02=1/1 N03=1/1 N04=1/1 N05=1/1 N06=1/1 N07=1/1 w=0 p=1"},
        {"first and fifth card in one quarter",
         [](TlBooks& t) {
             // Entries 0 and 4 are N00 and N01, both in Q1, so Q1 counts 2. N04 to N06 stand
             // between them and add nothing to Q2. The order of the card list therefore decides
             // the count.
             return t.small("P", 160, {"N00", "N04", "N05", "N06", "N01"});
         },
         "bp=0/1 q=2000 N00=1/1 N01=1/1 N04=1/1 N05=1/1 N06=1/1 w=0 p=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmTlPartition* p = c.make(*this);
        model_.initializeRequirementsOnResources(nullptr);
        model_.increaseRequirementsOnResourcesBy(p);
        EXPECT_EQ(marks(p), c.want);
        // The decrease is the exact mirror, quarters included.
        model_.decreaseRequirementsOnResourcesBy(p);
        EXPECT_EQ(marks(p), "bp=0/0 q=0000 w=0 p=0");
        // Taking the marks back does not take p off the list; the initialize call does that and
        // gives up its reference.
        EXPECT_EQ(model_.required_partitions.size(), 1u);
        model_.initializeRequirementsOnResources(nullptr);
    }
}

TEST_F(TlBooks, EachListingHoldsAReferenceUntilTheMarksAreCleared) {
    cmTlPartition* p = whole("P", {"R000"});
    model_.initializeRequirementsOnResources(nullptr);
    model_.increaseRequirementsOnResourcesBy(p);
    model_.increaseRequirementsOnResourcesBy(p);
    EXPECT_EQ(model_.required_partitions.size(), 2u);
    // One reference is the test's and two are the listings', as p was listed twice. The marks
    // double in the same way.
    EXPECT_EQ(p->ref_count(), 3);
    EXPECT_EQ(marks(p), "bp=2/2 q=0000 w=0 p=2");
    model_.initializeRequirementsOnResources(p);
    EXPECT_TRUE(model_.required_partitions.empty());
    EXPECT_EQ(p->ref_count(), 1);
    EXPECT_EQ(marks(p), "bp=0/0 q=0000 w=0 p=0");
}

TEST_F(TlBooks, AMarkBelowZeroMovesNothingAndStaysUntilCleared) {
    cmTlPartition* p = whole("P", {"R000"});
    model_.initializeRequirementsOnResources(nullptr);
    model_.increaseRequirementsOnResourcesBy(p);
    model_.decreaseRequirementsOnResourcesBy(p);
    model_.decreaseRequirementsOnResourcesBy(p);
    EXPECT_EQ(marks(p), "bp=-1/-1 q=0000 w=0 p=-1");
    // Neither move may act on a mark of -1: the books read below stay 0,0, in the real amount and
    // at the one time point. The mark itself is kept, so one increase brings it to 0.
    model_.decreaseVirtualResourcesByRequirements(nullptr);
    model_.decreaseRealResourcesByRequirements(nullptr, nullptr);
    EXPECT_EQ(tlBookText(bp("R000")->exclusive), "0,0");
    EXPECT_EQ(tlBookText(p->exclusive), "0,0");
    model_.increaseRequirementsOnResourcesBy(p);
    EXPECT_EQ(marks(p), "bp=0/0 q=0000 w=0 p=0");
}

// ---- moving the marks ----

TEST_F(TlBooks, TakeAndGiveBackOverTheTimePoints) {
    // Three points with the range 1 to 2 under test. A book then prints four figures: the real
    // amount, V0, V1 and V2.
    points(3, 1, 2);
    cmTlPartition* p = whole("P", {"R000"}, {"X_R000_in"});
    cmTlBP* b = bp("R000");
    auto books = [&] {
        return std::string(tlBookText(b->exclusive).c_str()) + " " + tlBookText(b->steps_running).c_str() +
               " " + tlBookText(wire("X_R000_in")->exclusive).c_str() + " " +
               tlBookText(p->exclusive).c_str() + " " + tlBookText(card("R000", "N00")->exclusive).c_str();
    };
    model_.initializeRequirementsOnResources(nullptr);
    model_.increaseRequirementsOnResourcesBy(p);
    // To decrease the resources is to raise what the books show as used. The take covers the range
    // from current to last, so V1 and V2 get 1 while the real amount and V0 stay 0.
    model_.decreaseVirtualResourcesByRequirements(p);
    EXPECT_EQ(books(), "0,0,1,1 0,0,1,1 0,0,1,1 0,0,1,1 0,0,0,0");
    // Applying leaves the marks and the list as they were.
    EXPECT_EQ(marks(p), "bp=1/1 q=0000 w=1 p=1");
    EXPECT_EQ(model_.required_partitions.size(), 1u);
    model_.increaseVirtualResourcesByRequirements(nullptr);
    EXPECT_EQ(books(), "0,0,0,0 0,0,0,0 0,0,0,0 0,0,0,0 0,0,0,0");

    // The start of use takes the real books from V0 on, hands p to the step and empties the list.
    auto* step = reinterpret_cast<cmStep*>(0x1000);
    EXPECT_EQ(model_.decreaseRealResourcesByRequirements(step, p), TlManager::kSuccess);
    EXPECT_EQ(books(), "1,1,1,1 1,1,1,1 1,1,1,1 1,1,1,1 0,0,0,0");
    EXPECT_EQ(p->step, step);
    EXPECT_TRUE(model_.required_partitions.empty());
    // The list gave up its reference when it was emptied, so just the test's is left.
    EXPECT_EQ(p->ref_count(), 1);

    // The end of use of a partition that is not listed gives back its parts but not its own book.
    model_.increaseRealResourcesByRequirements(p);
    // The marks outlive the take, so the parts can be given back without listing p again. Its own
    // book is still 1, which is what the listed case below changes.
    EXPECT_EQ(books(), "0,0,0,0 0,0,0,0 0,0,0,0 1,1,1,1 0,0,0,0");
    // Listed, it gives back its own book too.
    model_.initializeRequirementsOnResources(p);
    model_.increaseRequirementsOnResourcesBy(p);
    model_.increaseRealResourcesByRequirements(p);
    // The parts were at 0 already and go to -1, for this is a second return; p's own book goes
    // from 1 to 0.
    EXPECT_EQ(books(), "-1,-1,-1,-1 -1,-1,-1,-1 -1,-1,-1,-1 0,0,0,0 0,0,0,0");
}

TEST_F(TlBooks, ASmallPartitionMovesOnlyItsCardsAndIONodes) {
    points(2, 0, 1);
    cmTlPartition* p = small("P", 16, {"N04"}, {"J01"});
    model_.initializeRequirementsOnResources(nullptr);
    model_.increaseRequirementsOnResourcesBy(p);
    model_.decreaseVirtualResourcesByRequirements(p);
    model_.decreaseRealResourcesByRequirements(nullptr, p);
    EXPECT_EQ(tlBookText(bp("R000")->exclusive), "0,0,0");
    // The virtual take gives 0,1,1 and the real take adds 1 to the real amount and both points:
    // 1,2,2.
    EXPECT_EQ(tlBookText(bp("R000")->steps_running), "1,2,2");
    EXPECT_EQ(tlBookText(bp("R000")->quarters[TL_Q2].steps_running), "1,2,2");
    // 16 c-nodes do not fill the card, so its exclusive book stays 0 and just steps_running
    // counts. J01 carries the exclusive use, and J00 beside it remains free.
    EXPECT_EQ(tlBookText(card("R000", "N04")->exclusive), "0,0,0");
    EXPECT_EQ(tlBookText(card("R000", "N04")->steps_running), "1,2,2");
    EXPECT_EQ(tlBookText(ionode("R000", "N04", "J01")->exclusive), "1,2,2");
    EXPECT_EQ(tlBookText(ionode("R000", "N04", "J00")->exclusive), "0,0,0");
    // The end of use reaches the same parts through p.
    model_.increaseRequirementsOnResourcesBy(p);
    model_.increaseRealResourcesByRequirements(p);
    // The take left the marks at 1 and the second increase makes them 2, so the return takes 2 off
    // 1,2,2: 1 - 2 = -1 and twice 2 - 2 = 0.
    EXPECT_EQ(tlBookText(ionode("R000", "N04", "J01")->exclusive), "-1,0,0");
}

TEST_F(TlBooks, ANewTimePointStartsAsItsPredecessor) {
    points(3, 1, 2);
    cmTlPartition* p = whole("P", {"R000"});
    // The machine reaches partitions through the manager's table; unless p is entered, its book
    // would not be copied below.
    parts_.enterPartition(p);
    cmTlBP* b = bp("R000");
    b->exclusive.setReal(0);      // every point of the book stored
    b->exclusive.setReal(2, -1);  // real only
    b->exclusive.increaseVirtual(5, 1, 1);
    p->exclusive.setReal(0);
    p->exclusive.setReal(1, -1);
    EXPECT_EQ(tlBookText(b->exclusive), "2,0,5,0");
    // The predecessor of point 0 is the real amount, so V0 goes from 0 to 2 for the BP and to 1
    // for p. V1 keeps its 5: a single point is filled in.
    model_.initializeVirtualResourcesFromVirtualSpace(0);
    EXPECT_EQ(tlBookText(b->exclusive), "2,2,5,0");
    EXPECT_EQ(tlBookText(p->exclusive), "1,1,0,0");
    // Point 2 copies V1, 0 becoming 5. The points therefore have to be filled from early to late,
    // for a copy takes what the one before holds at that time.
    model_.initializeVirtualResourcesFromVirtualSpace(2);
    EXPECT_EQ(tlBookText(b->exclusive), "2,2,5,5");
}

TEST_F(TlBooks, StartOfUseLabelsThePartsAndSetsTheSwitches) {
    LogCapture log;
    cmTlPartition* p = whole("P1", {"R000", "R100"}, {"X_R000_R100"});
    p->state_ = TL_PARTITION_READY;
    // The partition's own switch copies: one the machine knows, one it does not.
    auto addSwitch = [&](const char* name, tl_port_t from, tl_port_t to) {
        // Builds the partition's own record of a switch with one setting. The take looks the
        // switch up in the machine by name and enters the setting there.
        auto* s = new TlSwitch();
        s->name_ = name;
        auto* c = new TlPortConnection();
        c->from_port_ = from;
        c->to_port_ = to;
        c->partition_id_ = "P1";
        c->partition_state_ = TL_PARTITION_READY;
        s->connections_.insert_last(c);
        p->switches_.insert_last(s);
    };
    addSwitch("X_R000", TL_PORT_S0, TL_PORT_S2);
    addSwitch("X_R100", TL_PORT_S3, TL_PORT_S1);
    addSwitch("X_GONE", TL_PORT_S0, TL_PORT_S1);
    // The machine's X_R100 has the setting already, for another partition.
    auto* old = new TlPortConnection();
    // Same ports as the setting p brings for X_R100, but under another partition id. The start of
    // use has to end with one setting for S3 to S1 and P1 as its owner, not with two.
    old->from_port_ = TL_PORT_S3;
    old->to_port_ = TL_PORT_S1;
    old->partition_id_ = "OLD";
    model_.findSwitch(string("X_R100"))->connections_.insert_last(old);
    cmTlPartition* q = small("P2", 32, {"N04"}, {}, "R001");
    q->state_ = TL_PARTITION_CONFIGURING;

    model_.initializeRequirementsOnResources(nullptr);
    model_.increaseRequirementsOnResourcesBy(p);
    model_.increaseRequirementsOnResourcesBy(q);
    // No step is handed over here, and a null partition works on the whole list, which holds p and
    // q.
    model_.decreaseRealResourcesByRequirements(nullptr, nullptr);

    int missing = 0;
    // Counts the lines, since has could not tell one report from two. The unknown switch is
    // reported once and does not stop the take: the checks below find the rest done.
    for (const std::string& l : log.lines())
        if (l.find("switch \"X_GONE\" of partition \"P1\" not found in hash") != std::string::npos) ++missing;
    EXPECT_EQ(missing, 1);
    EXPECT_TRUE(log.has(
        "TL: ERROR in TlManager::return_codes cmTlMachine::decreaseRealResourcesByRequirements(cmStep*, "
        "cmTlPartition*): switch \"X_GONE\""));
    TlSwitch* x0 = model_.findSwitch(string("X_R000"));
    ASSERT_EQ(x0->connections_.count(), 1);
    UiList<TlPortConnection>::cursor_t cur = nullptr;
    TlPortConnection* c = x0->connections_.list().next(cur);
    EXPECT_EQ(c->partition_id_, "P1");
    EXPECT_EQ(c->from_port_, TL_PORT_S0);
    TlSwitch* x1 = model_.findSwitch(string("X_R100"));
    ASSERT_EQ(x1->connections_.count(), 1);
    cur = nullptr;
    EXPECT_EQ(x1->connections_.list().next(cur)->partition_id_, "P1");

    EXPECT_EQ(bp("R000")->partition_id_, "P1");
    EXPECT_EQ(bp("R000")->partition_state_, TL_PARTITION_READY);
    EXPECT_EQ(wire("X_R000_R100")->partition_id_, "P1");
    // Labels go where the partition is held: p labels its BPs and wires but not the cards in them,
    // q labels its card and leaves R001 without an id.
    EXPECT_EQ(card("R000", "N04")->partition_id_, "");
    EXPECT_EQ(card("R001", "N04")->partition_id_, "P2");
    EXPECT_EQ(card("R001", "N04")->partition_state_, TL_PARTITION_CONFIGURING);
    EXPECT_EQ(bp("R001")->partition_id_, "");
    EXPECT_EQ(tlBookText(bp("R100")->exclusive), "1,1");
    EXPECT_EQ(tlBookText(card("R001", "N04")->exclusive), "1,1");
    EXPECT_EQ(tlBookText(p->exclusive), "1,1");
    EXPECT_EQ(tlBookText(q->exclusive), "1,1");

    // The clean-up zeroes the books and the labels, keeps the marks and empties the switches.
    model_.cleanPartitionData();
    EXPECT_EQ(tlBookText(bp("R100")->exclusive), "0,0");
    EXPECT_EQ(tlBookText(card("R001", "N04")->steps_running), "0,0");
    // The mark survives, since the clean-up resets what is in use and
    // initializeRequirementsOnResources what is asked for.
    EXPECT_EQ(bp("R100")->exclusive.getAmountRequirement(), 1);
    EXPECT_EQ(bp("R000")->partition_id_, "");
    EXPECT_EQ(card("R001", "N04")->partition_id_, "");
    EXPECT_EQ(wire("X_R000_R100")->partition_id_, "");
    EXPECT_EQ(x0->connections_.count(), 0);
    EXPECT_EQ(x1->connections_.count(), 0);
}

TEST_F(TlBooks, WithoutAPartitionManagerTheMachineWideWalksSkipThePartitions) {
    cmTlPartition* p = whole("P", {"R000"});
    parts_.enterPartition(p);
    p->increaseRequirementsOnResources();
    model_.setPartitionManager(nullptr);
    // Without a manager this call must not fail on the missing table, and the mark of p stays 1.
    // With the manager back, the same call clears it.
    model_.initializeRequirementsOnResources(nullptr);
    model_.initializeVirtualResourcesFromVirtualSpace(0);
    EXPECT_EQ(p->exclusive.getAmountRequirement(), 1);
    model_.setPartitionManager(&parts_);
    model_.initializeRequirementsOnResources(nullptr);
    EXPECT_EQ(p->exclusive.getAmountRequirement(), 0);
}

// ---- availability ----

TEST_F(TlBooks, ThePartitionsStateDecidesWhetherItIsHeld) {
    auto* other = reinterpret_cast<cmStep*>(0x2000);
    // want is the return value: 1 refuses, 0 accepts. state is an int so that the rows can use 7,
    // which is no known state.
    struct Case {
        const char* what;
        int state;
        int requested;
        int type;
        int use;  // 0 none, 1 another step, 2 this step
        bool terminating, notHeld, anyState;
        int want;
        const char* reason;
    } cases[] = {
        {"free, planned use", 0, TL_HPC, TL_HPC, 0, false, false, false, 1, "BP \"R000\" is busy.\n"},
        {"booted for HTC", 2, TL_HTC_SMP, TL_HTC_SMP, 0, false, false, false, 1,
         "partition \"P\" is NOT in FREE state, so can not be used for HTC mode.\n"},
        {"error", 5, TL_HPC, TL_HPC, 0, false, false, false, 1,
         "partition \"P\" is in \"ERROR\" state so it can not be used.\n"},
        {"error, any state", 5, TL_HPC, TL_HPC, 0, false, false, true, 1,
         "partition \"P\" has unrecognizable state 5 and can not be used.\n"},
        {"unknown state", 7, TL_HPC, TL_HPC, 0, false, false, false, 1,
         "partition \"P\" has unrecognizable state 7 and can not be used.\n"},
        {"busy, not ours", 3, TL_HPC, TL_HPC, 0, false, false, false, 1,
         "partition \"P\" is in \"BUSY\" state and step is being scheduled in FUTURE but Oxbarrow does not "
         "own this "
         "partition so it cannot be used.\n"},
        {"busy, terminating", 3, TL_HPC, TL_HPC, 0, true, false, false, 1, "BP \"R000\" is busy.\n"},
        {"configuring with a step", 1, TL_HPC, TL_HPC, 1, false, false, false, 1, "BP \"R000\" is busy.\n"},
        {"booted, idle", 2, TL_HPC, TL_HPC, 0, false, false, false, 0, ""},
        {"booted, idle, never held", 2, TL_HPC, TL_HPC, 0, false, true, false, 1, "BP \"R000\" is busy.\n"},
        {"booted, another step", 2, TL_HPC, TL_HPC, 1, false, false, false, 1, "BP \"R000\" is busy.\n"},
        {"booted, this step", 2, TL_HPC, TL_HPC, 2, false, false, false, 0, ""},
        {"booted, other type", 2, TL_HPC, TL_HTC_VN, 0, false, false, false, 1, ""},
    };
    cmTlBP* b = bp("R000");
    // This is the probe of the test. If the partition already holds its parts, the BP's planned
    // use is passed over and the result is 0; if not, the BP is found busy.
    b->exclusive.increaseVirtual(1);  // planned at the point tried
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        cmTlPartition* p = whole("P", {"R000"});
        p->state_ = static_cast<tl_partition_state_t>(c.state);
        p->partition_type_ = static_cast<tl_partition_type_t>(c.type);
        FakeStep step;
        step.type = c.requested;
        if (c.use == 1) p->step = other;
        // p has a step, and the step under test has p as its own partition. The match runs through
        // ownPartition and not through the address in p->step.
        if (c.use == 2) {
            p->step = other;
            step.own = p;
        }
        parts_.reinitTerminatingAndAvailablePartitions();
        // A terminating partition counts as coming free, so the BUSY state does not refuse it and
        // the test goes on to the BP. p is entered in the table first, so that the listed id leads
        // to it.
        if (c.terminating) {
            parts_.enterPartition(p);
            parts_.addTerminatingAndAvailablePartition("P");
        }
        model_.initializeRequirementsOnResources(nullptr);
        EXPECT_EQ(model_.test_schedule_with_requirements(step, p, c.notHeld, 0, c.anyState), c.want);
        // The last row is refused without a reason: a booted partition of another type just
        // answers 1.
        EXPECT_EQ(step.first(), c.reason);
        if (c.state == 7) {
            EXPECT_TRUE(log.has(
                "TL: ERROR in TlManager::return_codes cmTlMachine::test_schedule_with_requirements("));
        }
        if (c.terminating) parts_.removePartition("P");
    }
}

TEST_F(TlBooks, ThePartsRefuseInTheirOrder) {
    // A small partition is judged by its cards: a BP that is down does not refuse it, a card that
    // is down does. With anyState the down BP passes for a whole partition as well.
    struct Case {
        const char* what;
        std::function<void(TlBooks&, FakeStep&)> set;
        bool smallOne;
        int mode;
        bool anyState;
        const char* reason;  // first reason; empty: usable
    } cases[] = {
        {"usable", [](TlBooks&, FakeStep&) {}, false, 0, false, ""},
        {"BP down", [](TlBooks& t, FakeStep&) { t.bp("R000")->state_ = TL_COMPONENT_DOWN; }, false, 0, false,
         "BP \"R000\" is not UP (state=\"DOWN\").\n"},
        {"BP down, any state", [](TlBooks& t, FakeStep&) { t.bp("R000")->state_ = TL_COMPONENT_DOWN; }, false,
         0, true, ""},
        {"BP down under a small partition",
         [](TlBooks& t, FakeStep&) { t.bp("R000")->state_ = TL_COMPONENT_DOWN; }, true, 0, false, ""},
        {"card down", [](TlBooks& t, FakeStep&) { t.card("R000", "N04")->state_ = TL_COMPONENT_DOWN; }, true,
         0, false,
         "NodeCard \"N04\" of Quarter \"Q2\" BP \"R000\" is not UP at the moment (state=\"DOWN\").\n"},
        {"requirements", [](TlBooks&, FakeStep& s) { s.requirements_fail.insert("R000"); }, false, 0, false,
         "BP \"R000\" does not pass tl_requirements check.\n"},
        {"drained", [](TlBooks& t, FakeStep&) { t.bp("R000")->drained_ = 1; }, false, 0, false,
         "BP \"R000\" is on drain list.\n"},
        {"no class", [](TlBooks&, FakeStep& s) { s.has_class = false; }, false, 0, false,
         "BP \"R000\" cannot be used by job class.\n"},
        {"class refuses", [](TlBooks&, FakeStep& s) { s.class_refuses.insert("R000"); }, false, 0, false,
         "BP \"R000\" cannot be used by job class.\n"},
        {"reserved BP", [](TlBooks& t, FakeStep&) { t.bp("R000")->reserved_whole.setReal(1); }, false, 0,
         false, "BP \"R000\" is set aside for advance reservation.\n"},
        {"part reserved, whole BP asked",
         [](TlBooks& t, FakeStep&) { t.bp("R000")->reserved_part.setReal(1); }, false, 0, false,
         "BP \"R000\" is set aside for advance reservation.\n"},
        {"card reserved", [](TlBooks& t, FakeStep&) { t.card("R000", "N04")->reserved_whole.setReal(1); },
         true, 0, false,
         "NodeCard \"N04\" of Quarter \"Q2\" BP \"R000\" is set aside for advance reservation.\n"},
        {"not included", [](TlBooks&, FakeStep& s) { s.reservation = true; }, false, 0, false,
         "BP \"R000\" is not included in advance reservation.\n"},
        {"not included, reservation's own search", [](TlBooks&, FakeStep& s) { s.reservation = true; }, false,
         1, false, ""},
        {"included part of a small partition",
         [](TlBooks& t, FakeStep& s) {
             // A step that names a reservation needs the include marks of its parts. R000 is
             // included in part, which is enough for a small partition, while the card, the I/O
             // node and the wires carry the full mark.
             s.reservation = true;
             t.bp("R000")->reservation_include_part = 1;
             t.card("R000", "N04")->reservation_include = 1;
             t.ionode("R000", "N04", "J00")->reservation_include = 1;
             t.model_.forEachWire([](cmTlWire* w) { w->reservation_include = 1; });
         },
         true, 0, false, ""},
        {"wire in use", [](TlBooks& t, FakeStep&) { t.wire("X_R000_in")->exclusive.setReal(1); }, false, 0,
         false, "Wire \"X_R000_in\" is busy.\n"},
        {"wire down", [](TlBooks& t, FakeStep&) { t.wire("X_R000_in")->state_ = TL_COMPONENT_DOWN; }, false,
         0, false, "Wire \"X_R000_in\" is not UP (state = DOWN).\n"},
        {"wire's switch down",
         [](TlBooks& t, FakeStep&) { t.model_.findSwitch(string("X_R000"))->state_ = TL_COMPONENT_DOWN; },
         false, 0, false, "Switch \"X_R000\" is not UP (state = DOWN).\n"},
        {"a switch the partition does not use",
         [](TlBooks& t, FakeStep&) { t.model_.findSwitch(string("Y_R000"))->state_ = TL_COMPONENT_DOWN; },
         false, 0, false, ""},
        {"BP in use", [](TlBooks& t, FakeStep&) { t.bp("R000")->steps_running.setReal(1); }, false, 0, false,
         "BP \"R000\" is busy.\n"},
        {"I/O node in use",
         [](TlBooks& t, FakeStep&) { t.ionode("R000", "N04", "J00")->exclusive.setReal(1); }, true, 0, false,
         "IONode \"J00\" of NC \"N04\" is busy.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model for each case.
        model_.cleanPartitionData();
        model_.initializeReservationIncludeResources();
        // States and drain marks are set back by hand, since a row that marks R000 down or drained
        // would refuse it in the rows that follow.
        model_.forEachBP([](cmTlBP* b) {
            b->state_ = TL_COMPONENT_UP;
            b->drained_ = 0;
            b->forEachNodeCard([](cmTlNodeCard* n) { n->state_ = TL_COMPONENT_UP; });
        });
        model_.forEachWire([](cmTlWire* w) { w->state_ = TL_COMPONENT_UP; });
        model_.forEachSwitch([](cmTlSwitch* s) { s->state_ = TL_COMPONENT_UP; });
        cmTlPartition* p = c.smallOne ? small("P", 16, {"N04"}, {"J00"}) : whole("P", {"R000"});
        // The wire is added by name and pointer, so that the wire and switch rows have something
        // to find: X_R000_in hangs on switch X_R000, and Y_R000 is a switch p does not use.
        p->wire_names_.insert(string("X_R000_in"));
        p->wires.push_back(wire("X_R000_in"));
        FakeStep step;
        c.set(*this, step);
        model_.initializeRequirementsOnResources(nullptr);
        const int rc = model_.test_schedule_with_requirements(step, p, false, c.mode, c.anyState);
        EXPECT_EQ(step.first(), c.reason);
        // An empty reason begins with the end mark 0, so *c.reason is false and the row expects 0,
        // usable.
        EXPECT_EQ(rc, *c.reason ? 1 : 0);
        // Where several reasons were given, the first names the part that refused and the last the
        // partition it belongs to.
        if (*c.reason && step.reasons.size() > 1) {
            const std::string& last = step.reasons.back();
            EXPECT_NE(last.find("of Partition \"P\" is not available.\n"), std::string::npos) << last;
        }
    }
}

TEST_F(TlBooks, PlannedUseIsBusyOrSetAsideForATopDog) {
    // In use at the first point of the range reads as busy; free there and in use at a later one
    // reads as set aside for top-dog. Row 1 is free at V0 and taken at V1; row 3 has the same use
    // but starts at V1 and so is busy.
    struct Case {
        int current, last;
        int atV0, atV1;
        const char* reason;
    } cases[] = {
        {0, 1, 0, 1, "BP \"R000\" is set aside for top-dog.\n"},
        {0, 1, 1, 1, "BP \"R000\" is busy.\n"},
        {1, 1, 0, 1, "BP \"R000\" is busy.\n"},
        {0, 0, 1, 0, "BP \"R000\" is busy.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.current << ".." << c.last << " " << c.atV0 << "," << c.atV1);
        points(2, c.current, c.last);
        cmTlBP* b = bp("R000");
        // The BP is shared by the rows, so the real amount and both points go back to 0 before the
        // use of this row is added.
        b->exclusive.setReal(0, 1);
        b->exclusive.increaseVirtual(c.atV0, 0, 0);
        b->exclusive.increaseVirtual(c.atV1, 1, 1);
        cmTlPartition* p = whole("P", {"R000"});
        FakeStep step;
        EXPECT_EQ(model_.test_schedule_with_requirements(step, p, false, 0, false), 1);
        EXPECT_EQ(step.first(), c.reason);
        // The partition's own book follows the same rule.
        FakeStep own;
        p->exclusive.increaseVirtual(c.atV0, 0, 0);
        p->exclusive.increaseVirtual(c.atV1, 1, 1);
        EXPECT_EQ(p->test_schedule_with_requirements(false, own), 1);
        std::string want = c.reason;
        // BP "R000" is 9 characters long, quotes and blank included; the rest of the text is the
        // same for a partition.
        want.replace(0, 9, "Partition \"P\"");
        EXPECT_EQ(own.first(), want);
    }
}

TEST_F(TlBooks, CheckSolutionWalksTheBoxAndItsWires) {
    points(2, 0, 1);
    // One BP in each dimension at position 0, and the X ring of both BPs.
    auto first = [&](tl_connection_t conn, int d, int n) {
        // Takes the first wiring of n BPs whose mask has position 0 set, which places the box at
        // R000; the three dimensions together pick R000 and R100.
        for (const cmTlWiring& w : *model_.wirings(conn, d, n))
            if (w.bp_mask[0]) return w;
        return cmTlWiring();
    };
    // The wire and switch texts differ from those of test_schedule_with_requirements: here the
    // state is in quotes, (state="DOWN"), there it is (state = DOWN).
    struct Case {
        const char* what;
        std::function<void(TlBooks&)> set;
        const char* reason;
    } cases[] = {
        {"free", [](TlBooks&) {}, ""},
        {"planned after now", [](TlBooks& t) { t.bp("R100")->exclusive.increaseVirtual(1, 1, 1); },
         "BP \"R100\" is set aside for top-dog.\n"},
        {"in use now", [](TlBooks& t) { t.bp("R100")->steps_running.setReal(1); }, "BP \"R100\" is busy.\n"},
        {"drained", [](TlBooks& t) { t.bp("R000")->drained_ = 1; }, "BP \"R000\" is on drain list.\n"},
        {"down", [](TlBooks& t) { t.bp("R100")->state_ = TL_COMPONENT_DOWN; },
         "BP \"R100\" is not UP (state=\"DOWN\").\n"},
        {"ring wire down", [](TlBooks& t) { t.wire("X_R100_R000")->state_ = TL_COMPONENT_DOWN; },
         "Wire \"X_R100_R000\" is not UP (state=\"DOWN\").\n"},
        {"ring wire in use", [](TlBooks& t) { t.wire("X_R000_R100")->exclusive.setReal(1); },
         "Wire \"X_R000_R100\" is busy.\n"},
        {"switch down", [](TlBooks& t) { t.model_.findSwitch(string("X_R100"))->state_ = TL_COMPONENT_DOWN; },
         "Switch \"X_R100\" is not UP (state=\"DOWN\").\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model_.cleanPartitionData();
        model_.forEachBP([](cmTlBP* b) { b->state_ = TL_COMPONENT_UP, b->drained_ = 0; });
        model_.forEachWire([](cmTlWire* w) { w->state_ = TL_COMPONENT_UP; });
        model_.forEachSwitch([](cmTlSwitch* s) { s->state_ = TL_COMPONENT_UP; });
        c.set(*this);
        // Two BPs joined as a torus in X and a single one in Y and Z: the wires X_R000_R100 and
        // X_R100_R000 both belong to the ring, so trouble on either refuses the box.
        cmTlWiring wx = first(TL_TORUS, TL_DIM_X, 2), wy = first(TL_MESH, TL_DIM_Y, 1),
                   wz = first(TL_MESH, TL_DIM_Z, 1);
        FakeStep step;
        EXPECT_EQ(model_.check_solution(wx, wy, wz, step, 0, false), *c.reason ? 1 : 0);
        EXPECT_EQ(step.first(), c.reason);
    }
}

// ---- reservations ----

TEST_F(TlBooks, AReservedPartitionBooksAndMarksItsParts) {
    // A book is taken on the part that is held whole, and the parts that contain it get the part
    // book. One card: part on R000, whole on N04. One I/O node: part on R000 and N04, whole on
    // J01. The include marks also go down to what lies inside: a whole BP marks 4 quarters, 16
    // cards and 32 I/O nodes.
    struct Case {
        const char* what;
        std::vector<const char*> bps, cards, ions, wires;
        int size;
        const char* booked;
        const char* included;
    } cases[] = {
        {"whole BP",
         {"R000"},
         {},
         {},
         {"X_R000_in"},
         512,
         "R000.whole=1,1 X_R000_in.whole=1,1 ",
         "R000.inc R000-Q1.inc R000-Q2.inc R000-Q3.inc R000-Q4.inc R000.cards=16 R000.ions=32 "
         "X_R000_in.inc "},
        {"one card",
         {"R000"},
         {"N04"},
         {},
         {},
         32,
         "R000.part=1,1 R000-N04.whole=1,1 ",
         "R000.incpart R000.cards=1 R000.ions=2 "},
        {"I/O node of a card",
         {"R000"},
         {"N04"},
         {"J01"},
         {},
         16,
         "R000.part=1,1 R000-N04.part=1,1 R000-N04-J01.whole=1,1 ",
         "R000.incpart R000-N04.incpart R000.ions=1 "},
        {"two cards",
         {"R000"},
         {"N04", "N08"},
         {},
         {},
         64,
         "R000.part=1,1 R000-Q3.whole=1,1 R000-N04.whole=1,1 R000-N08.whole=1,1 ",
         "R000.incpart R000-Q3.inc R000.cards=2 R000.ions=4 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlPartition rp;
        rp.id_ = "R";
        for (const char* s : c.bps) rp.bp_names_.insert(string(s));
        for (const char* s : c.cards) rp.node_card_names_.insert(string(s));
        for (const char* s : c.ions) rp.ionodes_per_bp_.insert(string(s));
        for (const char* s : c.wires) rp.wire_names_.insert(string(s));
        rp.size_ = c.size;
        model_.cleanPartitionData();
        model_.initializeReservationIncludeResources();
        EXPECT_EQ(reserved(), "");
        EXPECT_EQ(model_.decreaseRealResourcesByReservedPartition(&rp), 0);
        EXPECT_EQ(reserved(), c.booked);
        // Taking again moves one more unit; giving back twice returns every book.
        model_.decreaseVirtualResourcesByReservedPartition(&rp);
        model_.increaseVirtualResourcesByReservedPartition(&rp);
        EXPECT_EQ(reserved(), c.booked);
        EXPECT_EQ(model_.increaseRealResourcesByReservedPartition(&rp), 0);
        EXPECT_EQ(reserved(), "");
        EXPECT_EQ(model_.addReservationToIncludeResources(string("res.1"), &rp), 0);
        EXPECT_EQ(reserved(), c.included);
        model_.initializeReservationIncludeResources();
        EXPECT_EQ(reserved(), "");
    }
}

TEST_F(TlBooks, AReservedPartitionWithAMissingNameBooksNothing) {
    // In each row a known name stands before the unknown one, and nothing may be booked for it. So
    // the names are resolved before the first book is touched.
    struct Case {
        const char* what;
        std::vector<const char*> bps, cards, ions, wires;
        int size;
        const char* line;
    } cases[] = {
        {"wire", {"R000"}, {}, {}, {"X_R000_in", "X_NONE"}, 512, "wire \"X_NONE\" not found in tl machine\n"},
        {"second BP", {"R000", "R999"}, {}, {}, {"X_R000_in"}, 1024, "bp \"R999\" not found in tl machine\n"},
        {"node card",
         {"R000"},
         {"N04", "N99"},
         {},
         {"X_R000_in"},
         64,
         "nc \"N99\" not found in bp \"R000\" of tl machine\n"},
        {"I/O node",
         {"R000"},
         {"N04"},
         {"J00", "J07"},
         {"X_R000_in"},
         16,
         "IONode \"J07\" not found in NC \"N04\" of tl machine\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlPartition rp;
        for (const char* s : c.bps) rp.bp_names_.insert(string(s));
        for (const char* s : c.cards) rp.node_card_names_.insert(string(s));
        for (const char* s : c.ions) rp.ionodes_per_bp_.insert(string(s));
        for (const char* s : c.wires) rp.wire_names_.insert(string(s));
        rp.size_ = c.size;
        LogCapture log;
        EXPECT_EQ(model_.decreaseRealResourcesByReservedPartition(&rp), 1);
        // The texts begin with the name of the called method, so the three calls can be told apart
        // in one log.
        EXPECT_TRUE(log.has(std::string("RES: decreaseRealResourcesByReservedPartition() ERROR: ") + c.line));
        EXPECT_EQ(model_.decreaseVirtualResourcesByReservedPartition(&rp), 1);
        EXPECT_TRUE(
            log.has(std::string("RES: decreaseVirtualResourcesByReservedPartition() ERROR: ") + c.line));
        EXPECT_EQ(model_.addReservationToIncludeResources(string("res.1"), &rp), 1);
        EXPECT_TRUE(log.has(std::string("RES: addReservationToIncludeResources() ERROR: ") + c.line));
        EXPECT_EQ(reserved(), "");
    }
    // A new capture, as the one in the loop has ended; the first null call has to stay silent, the
    // include call below reports.
    LogCapture log;
    EXPECT_EQ(model_.increaseRealResourcesByReservedPartition(nullptr), 1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(model_.addReservationToIncludeResources(string("res.2"), nullptr), 1);
    EXPECT_TRUE(log.has(
        "RES: addReservationToIncludeResources() ERROR: invoked with reservation res.2 which has NULL "
        "partition object\n"));
}

TEST_F(TlBooks, ReservationsRefuseTheirPartsToOthersAndKeepThemForTheirSteps) {
    points(2, 0, 1);
    TlPartition rp;
    rp.bp_names_.insert(string("R000"));
    rp.node_card_names_.insert(string("N04"));
    rp.size_ = 32;
    model_.decreaseVirtualResourcesByReservedPartition(&rp);  // held from V0 on
    model_.addReservationToIncludeResources(string("res.1"), &rp);
    // other names no reservation, bound does. The two are refused for opposite reasons: other
    // because N04 is held, bound because N05 is not part of what is included.
    FakeStep other, bound;
    bound.reservation = true;
    cmTlPartition* onIt = small("P", 32, {"N04"});
    cmTlPartition* beside = small("Q", 32, {"N05"});
    EXPECT_EQ(model_.test_schedule_with_requirements(other, onIt, false, 0, false), 1);
    EXPECT_EQ(other.first(),
              "NodeCard \"N04\" of Quarter \"Q2\" BP \"R000\" is set aside for advance reservation.\n");
    EXPECT_EQ(model_.test_schedule_with_requirements(bound, beside, false, 0, false), 1);
    EXPECT_EQ(bound.first(),
              "NodeCard \"N05\" of Quarter \"Q2\" BP \"R000\" is not included in advance reservation.\n");
    // Once the hold is given back, the reservation's step may use the parts it marks.
    model_.increaseVirtualResourcesByReservedPartition(&rp);
    FakeStep bound2;
    bound2.reservation = true;
    EXPECT_EQ(model_.test_schedule_with_requirements(bound2, onIt, false, 0, false), 0);
}

// ---- inventory ----

TEST_F(TlBooks, InventoryOfASmallMachine) {
    points(2, 0, 1);
    cmTlPartition* booted = whole("P1", {"R001", "R101"}, {"X_R001_R101"});
    booted->state_ = TL_PARTITION_READY;
    // Owned, READY and without a step, P1 prints reusable=T; P2 is BUSY and not ours and prints F.
    booted->own_partition = true;
    booted->shape_ = Size3D(2, 1, 1);
    booted->connection_ = TL_TORUS;
    cmTlPartition* used = small("P2", 32, {"N04"});
    used->state_ = TL_PARTITION_BUSY;
    used->shape_ = Size3D(1, 1, 1);
    // The inventory finds the partitions in the manager's table; the machine's own list is empty
    // again after the take.
    parts_.enterPartition(booted);
    parts_.enterPartition(used);
    model_.initializeRequirementsOnResources(nullptr);
    model_.increaseRequirementsOnResourcesBy(booted);
    model_.increaseRequirementsOnResourcesBy(used);
    model_.decreaseRealResourcesByRequirements(nullptr, nullptr);
    bp("R000")->sdb_ = 1;
    card("R000", "N04")->sdb_ = 1;
    // The cards show three causes for a line: N04 is in use, N09 is down and N13 has planned use
    // at V0. N12, planned for later, and the idle cards have none.
    card("R000", "N09")->state_ = TL_COMPONENT_DOWN;
    card("R000", "N12")->exclusive.increaseVirtual(1, 1, 1);  // planned after V0: left out
    card("R000", "N13")->exclusive.increaseVirtual(1, 0, 0);  // planned at V0: listed
    bp("R100")->drained_ = 1;
    bp("R100")->sdb_ = 1;
    bp("R010")->state_ = TL_COMPONENT_DOWN;
    TlSwitch* broken = model_.findSwitch(string("Y_R110"));
    // A switch prints when it is not UP; the setting entered here gives it the detail line with
    // the ports S2 and S3.
    broken->state_ = TL_COMPONENT_ERROR;
    auto* setting = new TlPortConnection();
    setting->from_port_ = TL_PORT_S2;
    setting->to_port_ = TL_PORT_S3;
    setting->partition_id_ = "P9";
    setting->partition_state_ = TL_PARTITION_READY;
    broken->connections_.insert_last(setting);
    // This wire is idle but down, X_R001_R101 is up but in use; either is enough for a line, and
    // the other wires print nothing.
    wire("Z_R111_R110")->state_ = TL_COMPONENT_DOWN;

    LogCapture log(D_ALWAYS | kTlDetail);
    tlPrintInventory(&model_);
    std::string inventory;
    // Keeps the three line starts that the inventory uses, so that other log lines cannot disturb
    // the comparison.
    for (const std::string& l : log.lines())
        if (l.rfind("OX: TL: ", 0) == 0 || l.rfind("TL: WIRE=", 0) == 0 || l.rfind("TL: inventory,", 0) == 0)
            inventory += l;
    // The order is fixed: partitions, then the BPs, with quarters, cards and I/O nodes after the
    // BP they lie in, then switches and at last the wires. The eight BPs print whatever their
    // state, while cards, switches and wires need a cause. R000 has a quarter line; it is used in
    // part, by P2 on Q2.
    EXPECT_EQ(inventory,
              "OX: TL: PT=P1(READY) ex=1,1,1 OX's=T reusable=T shape=2x1x1 sz=1024 conn=TORUS\n"
              "OX: TL: PT=P2(BUSY) ex=1,1,1 OX's=F reusable=F shape=1x1x1 sz=32 conn=MESH\n"
              "OX: TL: BP=R000(UP) SDB=Y ex=0,0,0 ru=1,1,1 PT=(FREE)\n"
              "OX: TL: BP=R000 ru = 0,0,0(Q1) 1,1,1(Q2) 0,0,0(Q3) 0,0,0(Q4) \n"
              "OX: TL: NC=R000-N04(UP) SDB=Y ex=1,1,1 ru=1,1,1 PT=P2(BUSY) io=2\n"
              "OX: TL: ION=R000-N04-J00 ex=0,0,0 PT=(FREE)\n"
              "OX: TL: ION=R000-N04-J01 ex=0,0,0 PT=(FREE)\n"
              "OX: TL: NC=R000-N09(DOWN) SDB=N ex=0,0,0 ru=0,0,0 PT=(FREE) io=2\n"
              "OX: TL: NC=R000-N13(UP) SDB=N ex=0,1,0 ru=0,0,0 PT=(FREE) io=2\n"
              "OX: TL: BP=R100(UP; drained) SDB=Y ex=0,0,0 ru=0,0,0 PT=(FREE)\n"
              "OX: TL: BP=R010(DOWN) SDB=N ex=0,0,0 ru=0,0,0 PT=(FREE)\n"
              "OX: TL: BP=R110(UP) SDB=N ex=0,0,0 ru=0,0,0 PT=(FREE)\n"
              "OX: TL: BP=R001(UP) SDB=N ex=1,1,1 ru=1,1,1 PT=P1(READY)\n"
              "OX: TL: BP=R101(UP) SDB=N ex=1,1,1 ru=1,1,1 PT=P1(READY)\n"
              "OX: TL: BP=R011(UP) SDB=N ex=0,0,0 ru=0,0,0 PT=(FREE)\n"
              "OX: TL: BP=R111(UP) SDB=N ex=0,0,0 ru=0,0,0 PT=(FREE)\n"
              "OX: TL: Switch id=Y_R110 bp_id=R110 state=ERROR dim=Y\n"
              "TL: inventory,    conn fromPort=S2 toPort=S3 partId=P9 partState=READY\n"
              "TL: WIRE=X_R001_R101(UP) ex=1,1,1 PT=P1(READY)\n"
              "TL: WIRE=Z_R111_R110(DOWN) ex=0,0,0 PT=(FREE)\n");

    // The wire and switch-setting lines are detail.
    LogCapture plain(D_ALWAYS);
    // Prints again with the flag off: the switch line itself stays, its settings and the wires go.
    tlPrintInventory(&model_);
    EXPECT_TRUE(plain.has("OX: TL: Switch id=Y_R110"));
    EXPECT_FALSE(plain.has("TL: WIRE="));
    EXPECT_FALSE(plain.has("conn fromPort"));

    LogCapture none;
    tlPrintInventory(nullptr);
    EXPECT_TRUE(none.has("TL: inventory ERROR: cm::thecm->tlMachine() is NULL!\n"));
}

}  // namespace
