// Records read from a peer into records a daemon already holds: full forms with nested records and lists,
// list forms by peer version and merge mode, the fast path, and the factory's decode by sub-type.
#include "FuzzTarget.h"
#include "fakes/TestContexts.h"
#include "job/ContextFactory.h"

namespace {

using ItemList = ContextList<TestItem>;

// The seeds use only 0, 1 and 2; 5 is reached when the fuzzer changes the mode byte.
const int kModes[] = {0, 1, 2, 5};
// The order matters: entry 0 must stay kTestItemType, because the factory seeds send 0, 0x10, 0x20
// and 0x30, which are all 0 modulo 8. With eight entries the index takes just the low three bits,
// so the flag bits from 0x10 up do not disturb it.
const int kSubTypes[] = {kTestItemType, kTestItemPlusType, kTestOtherType, kTestGroupType,
                         kTestJobType,  kTestUnregisteredType, 6, 30};

// The first settings byte modulo kScenarioCount selects the scenario, so a byte of 6 gives
// kListFast. Inserting or reordering entries changes what stored inputs exercise, and the count
// must stay last.
enum Scenario : uint8_t { kIntoJob, kListTagged, kListFast, kFactory, kScenarioCount };

// What the holder had before the peer's record arrived: elements to update, replace or keep.
void fill(ItemList& l) {
    l.insert_last(new TestItem("a", 1));
    auto* plus = new TestItemPlus("b", 2);
    plus->extra_ = 5;
    l.insert_last(plus);
}

void fill(TestJob& job) {
    job.name_ = "held";
    job.child_.reset(new TestItem("child", 1));
    auto* g = new TestGroup("g1");
    fill(g->items_);
    job.groups_.insert_last(g);
    fill(job.items_);
}

bool any_record(const Context*) { return true; }
// Subclasses such as TestItemPlus pass too, and a null pointer is refused.
bool only_items(const Context* c) { return dynamic_cast<const TestItem*>(c) != nullptr; }

// The holder writes what it holds now, whatever the reading left; a failure is allowed, a fault is not.
void write_back(Element* e, int version, bool fast) {
    // The cast on the fast branch is unchecked, so a caller that passes fast must hand in a
    // Context.
    OxMemoryStream w;
    w.setPeerVersion(version);
    if (fast)
        static_cast<Context*>(e)->routeFastPath(w);
    else
        w.route(e);
    w.endofrecord(TRUE);
}

}  // namespace

// Settings: scenario, peer version, decode mode, sub-type and accept rule (factory); then the record.
void fuzz_one(const uint8_t* data, size_t size) {
    // Taken before any record is built. The holders live inside the case blocks, so they are gone
    // when the count is compared at the end.
    const int live = g_live_test_records.load();
    FuzzBytes in(data, size);
    const auto scenario = static_cast<Scenario>(in.byte() % kScenarioCount);
    const int version = in.pick(kFuzzVersions);
    const int mode = in.pick(kModes);
    // Read in every scenario, though only kFactory uses it, so that the record starts at the same
    // offset for all of them.
    const uint8_t factory = in.byte();
    OxMemoryStream r(in.rest(), in.restSize());
    r.setPeerVersion(version);
    r.setDecodeMode(mode);
    switch (scenario) {
        case kIntoJob: {
            TestJob held;
            fill(held);
            Element* target = &held;
            r.route(target);
            // Reading into an existing record must fill it in place; a replaced pointer would
            // leave the caller's object out of date.
            FUZZ_CHECK(target == &held);
            write_back(&held, version, false);
            break;
        }
        case kListTagged:
        case kListFast: {
            ItemList held;
            fill(held);
            const bool fast = scenario == kListFast;
            if (fast)
                held.routeFastPath(r);
            else
                held.route(r);
            // A tagged read must leave the stream in the mode it was given, even when the record
            // is damaged; the fast path is exempt.
            FUZZ_CHECK(r.decodeMode() == mode || fast);
            ItemList::cursor_t cur = nullptr;
            while (TestItem* e = held.list().next(cur)) FUZZ_CHECK(e->ref_count() > 0);
            write_back(&held, version, fast);
            break;
        }
        case kFactory: {
            // The byte 0x73, for example, selects index 3 (kTestGroupType), the fast path, the
            // held record and only_items. The target is still null there, because held is a
            // TestItem and is offered only for kTestItemType.
            const int subType = kSubTypes[factory % std::size(kSubTypes)];
            const bool fast = factory & 0x10;
            const bool intoHeld = factory & 0x20;
            bool (*accepts)(const Context*) = factory & 0x40 ? only_items : any_record;
            auto* held = new TestItem("held", 3);
            // This reference keeps held alive through the decode, whether or not it is the target,
            // until the rel_ref at the end of the case.
            held->get_ref();
            Context* target = intoHeld && subType == kTestItemType ? held : nullptr;
            Context* got = ContextFactory::decode_record(r, subType, target, accepts, fast);
            if (got) {
                // With a target the decoder may return that object or null, but no other record.
                FUZZ_CHECK(!target || got == target);
                FUZZ_CHECK(got->sub_type() == subType);
                // The accept rule is checked only for a record the factory built itself.
                if (accepts == only_items && !target) FUZZ_CHECK(only_items(got));
                write_back(got, version, fast);
                // When the target was filled, got is held, which the rel_ref below gives up;
                // discarding it here as well would release it twice.
                if (got != held) Element::discard(got);
            }
            held->rel_ref();
            break;
        }
        case kScenarioCount: break;
    }
    FUZZ_CHECK(g_live_test_records.load() == live);
}

std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    // Each version yields 13 seeds: three for each of the three modes (a job and two lists) and
    // four for the factory.
    for (int version : {OxStream::kUnknownVersion, 99, 199, 212}) {
        const uint8_t v = setting_of(kFuzzVersions, version);
        for (int mode : {0, 1, 2}) {
            const uint8_t m = setting_of(kModes, mode);
            {
                TestJob job;
                fill(job);
                job.name_ = "held";
                job.items_.insert_last(new TestItem("new", 9));
                OxMemoryStream w;
                w.setPeerVersion(version);
                w.setDecodeMode(mode);
                Element* e = &job;
                w.route(e);
                seeds.push_back(with_settings({kIntoJob, v, m, 0}, record_bytes(w)));
            }
            for (Scenario s : {kListTagged, kListFast}) {
                ItemList l;
                // Against the held list of "a" and "b", this one repeats "a" with a new value,
                // brings "c" and lacks "b".
                l.insert_last(new TestItem("a", 10));
                l.insert_last(new TestItemPlus("c", 3));
                OxMemoryStream w;
                w.setPeerVersion(version);
                w.setDecodeMode(mode);
                if (s == kListFast)
                    l.routeFastPath(w);
                else
                    l.route(w);
                seeds.push_back(with_settings({s, v, m, 0}, record_bytes(w)));
            }
        }
        for (bool fast : {false, true}) {
            TestItem item("made", 4);
            item.tags_[0] = "x";
            OxMemoryStream w;
            w.setPeerVersion(version);
            if (fast)
                item.routeFastPath(w);
            else
                item.route(w);
            seeds.push_back(with_settings({kFactory, v, 0, uint8_t(fast ? 0x10 : 0)}, record_bytes(w)));
            // The same bytes as the seed before, with 0x20 added so that they are read into the
            // held record.
            seeds.push_back(with_settings({kFactory, v, 0, uint8_t(fast ? 0x30 : 0x20)}, record_bytes(w)));
        }
    }
    return seeds;
}

std::vector<std::string> fuzz_dictionary() { return {}; }
