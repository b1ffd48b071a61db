// Context: table-driven full and fast forms, decoding rules, the factory, fetch/insert, references, stanzas,
// change bits.
#include "job/Context.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "fakes/RecordBytes.h"
#include "fakes/TestContexts.h"
#include "job/ChangeBits.h"
#include "job/ContextFactory.h"
#include "job/Step.h"
#include "thread/LockRanks.h"

namespace {

// A failed decode gives a null element and a record of another class makes the cast null, so both
// come back as an empty Owned. In the second case the decoded record still exists and nothing
// holds it, so it is discarded here; otherwise the live-record counts in the tests below would not
// return to their start.
template <class T>
Owned<T> decode_as(const std::vector<char>& bytes, int version = OxStream::kUnknownVersion) {
    Element* e = decode_element(bytes, version);
    T* t = dynamic_cast<T*>(e);
    if (!t) Element::discard(e);
    return Owned<T>(t);
}

// The values sit where a narrow or unsigned encoding would show: a negative count, a size of 2^40
// that needs more than 32 bits, INT_MIN and INT64_MAX. The ratio 0.75 is exact in binary, so
// expect_same can compare it with plain equality.
void fill(TestItem& it) {
    it.name_ = "alpha";
    it.count_ = -7;
    it.size_ = int64_t{1} << 40;
    it.ratio_ = 0.75;
    it.flag_ = true;
    it.tags_[0] = "x";
    it.tags_[1] = "yz";
    it.ids_[0] = 3;
    it.ids_[1] = INT_MIN;
    it.sizes_[0] = INT64_MAX;
    it.color_ = TestColor::kBlue;
}

void expect_same(const TestItem& a, const TestItem& b) {
    EXPECT_EQ(a.name_, b.name_);
    EXPECT_EQ(a.count_, b.count_);
    EXPECT_EQ(a.size_, b.size_);
    EXPECT_EQ(a.ratio_, b.ratio_);
    EXPECT_EQ(a.flag_, b.flag_);
    // The sizes are asserted before the loop so that an index valid in a is valid in b too. A
    // failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(a.tags_.size(), b.tags_.size());
    for (int k = 0; k < a.tags_.size(); ++k) EXPECT_EQ(a.tags_[k], b.tags_[k]);
    ASSERT_EQ(a.ids_.size(), b.ids_.size());
    for (int k = 0; k < a.ids_.size(); ++k) EXPECT_EQ(a.ids_[k], b.ids_[k]);
    ASSERT_EQ(a.sizes_.size(), b.sizes_.size());
    for (int k = 0; k < a.sizes_.size(); ++k) EXPECT_EQ(a.sizes_[k], b.sizes_[k]);
    EXPECT_EQ(a.color_, b.color_);
}

TEST(ContextTest, FullFormRoundTripsEveryKind) {
    TestItem it;
    fill(it);
    auto back = decode_as<TestItem>(encode_element(&it));
    ASSERT_TRUE(back);
    expect_same(it, *back);
    // fill never sets half_seen_, so this value can only come from the decode: 0.375 is half of
    // the 0.75 held in ratio_.
    EXPECT_EQ(back->half_seen_, 0.375);  // accessor fields go through their getter and setter
}

TEST(ContextTest, FullFormIsCodeValuePairsClosedByTheEndCode) {
    TestOther o;
    o.value_ = "v";
    std::vector<uint32_t> w = record_words(encode_element(&o));
    // element 17, sub-type, (code, string element), 4001
    std::vector<uint32_t> expect = {17, kTestOtherType, kTestOtherValue, 55, 1, 0x76000000u, 4001};
    // The text "v" takes two words: its length 1, then the byte 0x76 at the high end of a
    // big-endian word with three zero bytes of padding.
    EXPECT_EQ(w, expect);
}

TEST(ContextTest, SubclassFieldsFollowTheBaseFields) {
    TestItemPlus p("p", 4);
    p.extra_ = 9;
    std::vector<uint32_t> w = record_words(encode_element(&p));
    // Guards the indexing below, which reaches back to w.size() - 4; on a shorter vector the
    // unsigned subtraction would wrap.
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[0], 17u);
    EXPECT_EQ(w[1], uint32_t(kTestItemPlusType));
    EXPECT_EQ(w[2], uint32_t(kTestName));
    // the last pair before the end code is the subclass's field
    EXPECT_EQ(w[w.size() - 4], uint32_t(kTestExtra));
    // Counted from the end, the tail is code, element type, value, end code, which puts the type
    // at -3 and the value 9 at -2.
    EXPECT_EQ(w[w.size() - 3], uint32_t(OX_INTEGER));
    EXPECT_EQ(w[w.size() - 2], 9u);
    EXPECT_EQ(w.back(), 4001u);
    auto back = decode_as<TestItemPlus>(encode_element(&p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->extra_, 9);
    EXPECT_EQ(back->count_, 4);
}

TEST(ContextTest, FastPathRoundTripsWithoutCodes) {
    TestItem it;
    fill(it);
    OxMemoryStream w;
    // The record has to be ended before bytes() is used, so that the words examined are those of a
    // complete record.
    ASSERT_TRUE(it.routeFastPath(w) && w.endofrecord(TRUE));
    std::vector<uint32_t> words = record_words(w.bytes());
    // starts with the bare name string, no code: length 5, "alph", "a"
    ASSERT_GE(words.size(), 3u);
    // In the full form the first words would be 17 and the sub-type. Here the first word is
    // already the length of "alpha".
    EXPECT_EQ(words[0], 5u);

    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    TestItem back;
    // The fast form names neither class nor field, so the reader must already hold an object of
    // the right class and take the fields in the order they were written.
    ASSERT_TRUE(back.routeFastPath(r));
    expect_same(it, back);
}

TEST(ContextTest, UnknownCodeIsReadAndDroppedOnce) {
    std::vector<char> bytes = RecordBuilder()
                                  .i(OX_CONTEXT)
                                  .i(kTestItemType)
                                  .i(kTestUnknown)
                                  .str_elem("from a newer peer")
                                  .i(kTestCount)
                                  .int_elem(12)
                                  .i(kTestUnknown)
                                  .int_elem(5)
                                  .i(4001)
                                  .bytes();
    testing::internal::CaptureStderr();
    auto back = decode_as<TestItem>(bytes);
    // The capture is ended before any assertion, since a failing ASSERT_TRUE would otherwise leave
    // the test with stderr still redirected.
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back);
    // The count follows an unknown pair, so 12 arrives only if the whole string element before it
    // was consumed; stopping short would make the reader take part of the text for the next code.
    EXPECT_EQ(back->count_, 12);
    size_t first = log.find("(990999) not recognized by TestItem");
    EXPECT_NE(first, std::string::npos) << log;
    // The unknown code occurs twice in the record but may be logged once, so the search resumes
    // just past the first hit and must find nothing.
    EXPECT_EQ(log.find("(990999)", first + 1), std::string::npos) << log;
}

TEST(ContextTest, NumberElementsConvertWhereTheValueFits) {
    struct Case {
        int code;
        // Writes the element that follows the field's code. The lambdas capture nothing, which is
        // what lets them convert to this plain function pointer.
        void (*value)(RecordBuilder&);
        bool ok;
        int64_t expect;  // count_ or size_ after a successful read
    };
    const Case cases[] = {
        {kTestCount, [](RecordBuilder& b) { b.i(OX_INT64).hyper(41); }, true, 41},
        {kTestCount, [](RecordBuilder& b) { b.i(OX_INT64).hyper(int64_t{1} << 33); }, false, 0},  // too wide
        {kTestSize, [](RecordBuilder& b) { b.int_elem(-5); }, true, -5},
        {kTestCount, [](RecordBuilder& b) { b.i(OX_LOGICAL).i(1); }, true, 1},
        {kTestCount, [](RecordBuilder& b) { b.str_elem("12"); }, false, 0},  // text never becomes a number
        {kTestName, [](RecordBuilder& b) { b.int_elem(3); }, false, 0},      // nor a number text
        {kTestIds, [](RecordBuilder& b) { b.i(OX_ARRAY).i(OX_STRING).i(1).str("a"); }, false, 0},
    };
    // Half of the rows fail in the middle of a record, and the count taken here shows at the end
    // that the partly read items were deleted as well.
    const int live = g_live_test_records.load();
    for (const Case& c : cases) {
        RecordBuilder b;
        b.i(OX_CONTEXT).i(kTestItemType).i(c.code);
        c.value(b);
        b.i(4001);
        auto it = decode_as<TestItem>(b.bytes());
        ASSERT_EQ(bool(it), c.ok) << "code " << c.code;
        if (it) {
            // Only the kTestSize row lands in the 64-bit field; the conditional widens count_ to
            // int64_t, so both compare with expect directly.
            EXPECT_EQ(c.code == kTestSize ? it->size_ : it->count_, c.expect);
        }
    }
    EXPECT_EQ(g_live_test_records.load(), live);
}

TEST(ContextTest, UnregisteredOrUnexpectedSubTypesFail) {
    const int live = g_live_test_records.load();
    TestJob job;
    job.name_ = "j";
    job.child_.reset(new TestItem("c", 1));
    std::vector<char> good = encode_element(&job);
    {
        // The well-formed record is decoded first, so the failures that follow can be put down to
        // the child's sub-type and not to the job around it.
        auto back = decode_as<TestJob>(good);
        ASSERT_TRUE(back);
        ASSERT_TRUE(back->child_);
        EXPECT_EQ(back->child_->name_, "c");
    }
    // The child field holds a TestItem: a TestOther in its place fails the record.
    TestOther other;
    other.value_ = "o";
    RecordBuilder wrong;
    wrong.i(OX_CONTEXT).i(kTestJobType).i(kTestJobChild).element(&other).i(4001);
    EXPECT_FALSE(decode_as<TestJob>(wrong.bytes()));
    // A sub-type nobody registered fails.
    RecordBuilder unknown;
    // The first 4001 closes the inner record and the second the job, so the framing is complete
    // and only the unregistered sub-type is at fault.
    unknown.i(OX_CONTEXT).i(kTestJobType).i(kTestJobChild).i(OX_CONTEXT).i(kTestUnregisteredType).i(4001).i(4001);
    EXPECT_FALSE(decode_as<TestJob>(unknown.bytes()));
    RecordBuilder top;
    top.i(OX_CONTEXT).i(kTestUnregisteredType).i(4001);
    EXPECT_EQ(decode_element(top.bytes()), nullptr);
    // A subclass of the expected class is accepted.
    TestItemPlus plus("pp");
    RecordBuilder sub;
    sub.i(OX_CONTEXT).i(kTestJobType).i(kTestJobChild).element(&plus).i(4001);
    auto back = decode_as<TestJob>(sub.bytes());
    ASSERT_TRUE(back);
    EXPECT_NE(dynamic_cast<TestItemPlus*>(back->child_.get()), nullptr);
    // The decoded job and its child must go before the count, or they would be added to the four
    // records still in scope.
    back.reset();
    EXPECT_EQ(g_live_test_records.load(), live + 4);  // job, its child, other and plus
}

TEST(ContextTest, ReplacedAllocatorDecodesIntoTheSubclass) {
    ContextAllocator previous = ContextFactory::setAllocator(kTestItemType, [](int) -> Element* {
        return new TestItemPlus();
    });
    TestItem it("z", 3);
    auto back = decode_as<TestItem>(encode_element(&it));
    // The factory's table outlives this test, so the old allocator goes back before the first
    // assertion; an early return would leave later tests decoding every TestItem as a
    // TestItemPlus.
    ContextFactory::setAllocator(kTestItemType, previous);
    ASSERT_TRUE(back);
    EXPECT_NE(dynamic_cast<TestItemPlus*>(back.get()), nullptr);
    EXPECT_EQ(back->count_, 3);
}

TEST(ContextTest, RecordFieldIsReadIntoTheHeldRecordOrCleared) {
    TestJob sent;
    sent.child_.reset(new TestItem("c", 5));
    std::vector<char> with = encode_element(&sent);

    TestJob held;
    held.child_.reset(new TestItem("old", 1));
    TestItem* kept = held.child_.get();
    {
        OxMemoryStream r(with.data(), with.size());
        // A target that is not null is read into in place, so held keeps its identity; the socket
        // test below starts from null and gets a new record instead.
        Element* target = &held;
        ASSERT_TRUE(r.route(target));
    }
    // The child object is the same one as before with new contents, so pointers to a nested record
    // stay valid across a re-read that still carries it.
    EXPECT_EQ(held.child_.get(), kept);
    EXPECT_EQ(kept->count_, 5);
    EXPECT_EQ(kept->name_, "c");

    sent.child_.reset();
    std::vector<char> without = encode_element(&sent);
    OxMemoryStream r(without.data(), without.size());
    Element* target = &held;
    ASSERT_TRUE(r.route(target));
    // A record sent without a child empties the field rather than leaving the old child there.
    // From here on kept must not be used.
    EXPECT_FALSE(held.child_);
}

TEST(ContextTest, FetchByNameAndInsertUseTheTable) {
    TestItem it;
    fill(it);
    // fetch hands back an element that the caller has to deallocate, as done after each use here;
    // a name or code outside the table gives null.
    Element* e = it.fetch("count");  // names without regard to case
    ASSERT_NE(e, nullptr);
    int v = 0;
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, -7);
    e->deallocate();
    e = it.fetch("TAGS");
    ASSERT_NE(e, nullptr);
    string text;
    EXPECT_EQ(e->to_string(text), "x yz");
    e->deallocate();
    EXPECT_EQ(it.fetch("nosuch"), nullptr);
    EXPECT_EQ(it.fetch(OX_Specification(kTestUnknown)), nullptr);

    // insert returns 1 when the field took the value and 0 when it was refused. A 64-bit element
    // is accepted for the int field because 99 fits.
    EXPECT_EQ(it.insert(OX_Specification(kTestCount), Element::allocate_int64(99)), 1);
    EXPECT_EQ(it.count_, 99);
    EXPECT_EQ(it.insert(OX_Specification(kTestName), Element::allocate_string("beta")), 1);
    EXPECT_EQ(it.name_, "beta");
    EXPECT_EQ(it.insert(OX_Specification(kTestName), Element::allocate_int(1)), 0);
    EXPECT_EQ(it.insert(OX_Specification(kTestUnknown), Element::allocate_int(1)), 0);
    EXPECT_EQ(it.insert(OX_Specification(kTestColor), Element::allocate_int(2)), 1);
    EXPECT_EQ(it.color_, TestColor::kGreen);

    TestJob job;
    auto* child = new TestItem("kid");
    EXPECT_EQ(job.insert(OX_Specification(kTestJobChild), child), 1);  // kept by reference
    EXPECT_EQ(job.child_.get(), child);
    // The job's reference is the only one, so inserting the null element next releases the child
    // and leaves the field empty.
    EXPECT_EQ(child->ref_count(), 1);
    EXPECT_EQ(job.insert(OX_Specification(kTestJobChild), Element::allocate_null()), 1);
    EXPECT_FALSE(job.child_);
    EXPECT_EQ(std::string(specification_name(OX_Specification(kTestRatio))), "Ratio");
}

// key() returns a new element to deallocate. A key of another type simply does not match, and a
// plain Context has no key, so it matches nothing.
TEST(ContextTest, KeyAndMatchesUseTheKeyField) {
    TestItem it("alpha");
    Element* k = it.key();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type(), OX_STRING);
    EXPECT_TRUE(it.matches(k));
    k->deallocate();
    StringElement other("beta");
    EXPECT_FALSE(it.matches(&other));
    IntegerElement number(1);
    EXPECT_FALSE(it.matches(&number));
    Context plain;
    EXPECT_EQ(plain.key(), nullptr);
    EXPECT_FALSE(plain.matches(&other));
}

TEST(ContextTest, ReleasingTheLastReferenceDeletes) {
    int before = g_live_test_records.load();
    auto* it = new TestItem("r");
    // A new record starts with a count of zero, and both calls return the count after the change.
    // The release that reaches zero deletes the record, so afterwards only the live counter may be
    // looked at, not the pointer.
    EXPECT_EQ(it->get_ref("test"), 1);
    EXPECT_EQ(it->get_ref("test"), 2);
    EXPECT_EQ(it->display_ref(), 2);
    EXPECT_EQ(it->rel_ref("test"), 1);
    EXPECT_EQ(it->rel_ref("test"), 0);
    EXPECT_EQ(g_live_test_records.load(), before);
    it = new TestItem("s");
    it->deallocate();  // records live by their references: nothing happens
    EXPECT_EQ(g_live_test_records.load(), before + 1);
    // Nobody ever took a reference to this record, so no release could delete it; discard is the
    // way to drop such a record.
    Element::discard(it);
    EXPECT_EQ(g_live_test_records.load(), before);
}

TEST(ContextDeathTest, ReleasingBelowZeroAborts) {
    EXPECT_DEATH(
        {
            TestItem it;
            it.rel_ref("test");
        },
        "");
}

// Shows a record's lock to the tests.
template <class Record>
struct LockProbe : Record {
    using Record::context_lock_;
};

// Records that do not name their lock make it when it is first asked for, as before: "Context" of the
// record rank; several threads asking at once get the same one. A step has its lock from the start.
TEST(ContextTest, RecordLocksAreMadeWhenFirstAskedFor) {
    LockProbe<TestItem> item;
    EXPECT_FALSE(item.context_lock_.made());
    // Converting the member to a Semaphore reference is what makes the lock; asking made()
    // beforehand does not.
    Semaphore& lock = item.context_lock_;
    EXPECT_TRUE(item.context_lock_.made());
    EXPECT_STREQ(lock.name(), "Context");
    EXPECT_EQ(lock.rank(), kRankRecord);
    EXPECT_EQ(&item.context_lock_.get(), &lock);

    LockProbe<Step> step;
    EXPECT_TRUE(step.context_lock_.made());
    EXPECT_STREQ(step.stepLock().name(), "Step");
    EXPECT_EQ(step.stepLock().rank(), kRankStep);

    constexpr int kThreads = 8;
    // A record makes its lock only once, so each round needs a fresh record to give the threads
    // another chance to collide on the first use.
    for (int round = 0; round < 20; ++round) {
        LockProbe<TestItem> shared;
        std::latch start(kThreads);
        std::vector<Semaphore*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // The latch holds every thread until all eight have arrived, so their first
                // requests overlap as closely as possible.
                start.arrive_and_wait();
                // Each thread writes its own slot, and the slots are read only after the joins, so
                // the vector needs no lock.
                seen[t] = &shared.context_lock_.get();
            });
        for (auto& t : threads) t.join();
        for (Semaphore* s : seen) EXPECT_EQ(s, seen[0]);
    }
}

TEST(ContextTest, NestingBeyondTheBoundFails) {
    const int live = g_live_test_records.load();
    RecordBuilder b;
    // Every pass opens a job and begins its child field, describing 100 jobs one inside another.
    // The failed read must also delete the outer jobs already made on the way down, which the live
    // count checks.
    for (int k = 0; k < 100; ++k) b.i(OX_CONTEXT).i(kTestJobType).i(kTestJobChild);
    EXPECT_EQ(decode_element(b.bytes()), nullptr);
    EXPECT_EQ(g_live_test_records.load(), live);
}

TEST(ContextTest, FreeDirectionEmptiesTheFields) {
    const int live = g_live_test_records.load();
    TestJob job;
    job.name_ = "n";
    job.child_.reset(new TestItem("c"));
    job.items_.insert_last(new TestItem("i"));
    OxMemoryStream s;
    // In this direction route walks the same fields but releases what they hold instead of reading
    // or writing. The one record left over is the job itself, which is on the stack.
    s.setOp(XDR_FREE);
    EXPECT_TRUE(job.route(s));
    EXPECT_TRUE(job.name_.empty());
    EXPECT_FALSE(job.child_);
    EXPECT_EQ(job.items_.count(), 0);
    EXPECT_EQ(g_live_test_records.load(), live + 1);
}

TEST(ContextTest, RoundTripOverASocketPair) {
    int fd[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
    TestJob job;
    job.name_ = "sock";
    job.child_.reset(new TestItem("c", 2));
    job.items_.insert_last(new TestItem("a", 1));
    auto* g = new TestGroup("g");
    g->items_.insert_last(new TestItem("in", 4));
    job.groups_.insert_last(g);
    // The record, then the item list's fast path for a peer of version 99 and one of version 200.
    {
        // One thread writes everything before it reads anything, so the whole data must fit in the
        // socket's buffer; a much larger job would leave a blocking write waiting for a reader.
        OxStream w(std::make_unique<FdDescriptor>(fd[0]), XDR_ENCODE);
        Element* e = &job;
        ASSERT_TRUE(w.route(e));
        ASSERT_TRUE(w.endofrecord(TRUE));
        for (int version : {99, 200}) {
            // The version is set before the list is routed, and each list is its own record, so
            // the reader can set the same version for the record it is about to read.
            w.setPeerVersion(version);
            ASSERT_TRUE(job.items_.routeFastPath(w));
            ASSERT_TRUE(w.endofrecord(TRUE));
        }
    }
    OxStream r(std::make_unique<FdDescriptor>(fd[1]), XDR_DECODE);
    // Starting from null makes route create the record of the class named in the stream.
    Element* e = nullptr;
    ASSERT_TRUE(r.route(e));
    for (int version : {99, 200}) {
        // Moves past the end of the record just read to the next one; without it the list would be
        // read from the finished record.
        ASSERT_TRUE(r.skiprecord());
        r.setPeerVersion(version);
        ContextList<TestItem> items;
        ASSERT_TRUE(items.routeFastPath(r)) << version;
        ASSERT_EQ(items.count(), 1);
        EXPECT_EQ(items.list().head()->elem->name_, "a");
    }
    Owned<TestJob> back(dynamic_cast<TestJob*>(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name_, "sock");
    EXPECT_EQ(back->child_->count_, 2);
    ASSERT_EQ(back->items_.count(), 1);
    EXPECT_EQ(back->items_.list().head()->elem->name_, "a");
    ASSERT_EQ(back->groups_.count(), 1);
    TestGroup* bg = back->groups_.list().head()->elem;
    ASSERT_EQ(bg->items_.count(), 1);
    EXPECT_EQ(bg->items_.list().head()->elem->count_, 4);
    ::close(fd[0]);
    ::close(fd[1]);
}

TEST(ConfigContextTest, StanzaNameIsItsKey) {
    ConfigContext c;
    c.init("small");
    EXPECT_EQ(c.getMyName(), "small");
    Element* k = c.key();
    string text;
    EXPECT_EQ(k->to_string(text), "small");
    k->deallocate();
    // do_insert accepts anything and returns 1, while insert on the same stanza returns 0 and
    // fetch gives null, so the two inserts are not interchangeable.
    EXPECT_EQ(c.do_insert(OX_Specification(1), nullptr), 1);
    EXPECT_EQ(c.insert(OX_Specification(1), nullptr), 0);
    EXPECT_EQ(c.fetch(OX_Specification(1)), nullptr);
    EXPECT_EQ(c.enableRoute(), 1);
    EXPECT_EQ(c.matches(nullptr), 0);
    EXPECT_DEATH(c.init_default(), "init_default");
}

}  // namespace

namespace {

// The range starts after the base: with base 10 and size 5 it covers codes 11 to 15, and a code
// maps to bit code - 11. Codes 10 and 16 are ignored without an error, and marking 15 twice still
// counts once, which leaves two bits set, 0 and 4.
TEST(ChangeBitsTest, MarksOnlyTheCodesOfItsRange) {
    ChangeBits bits(10, 5);
    for (int id : {11, 15, 10, 16, 15}) bits.setChangeBit(OX_Specification(id));
    EXPECT_TRUE(bits.isChanged(OX_Specification(11)));
    EXPECT_TRUE(bits.isChanged(OX_Specification(15)));
    EXPECT_FALSE(bits.isChanged(OX_Specification(10)));
    EXPECT_FALSE(bits.isChanged(OX_Specification(16)));
    EXPECT_EQ(bits.changes().ones(), 2);
    EXPECT_TRUE(bits.changes()[0]);
    EXPECT_TRUE(bits.changes()[4]);
    // Clearing one code leaves the others alone, so the bit for 15 remains until clearAll.
    bits.clearChangeBit(OX_Specification(11));
    EXPECT_EQ(bits.changes().ones(), 1);
    bits.clearAll();
    EXPECT_EQ(bits.changes().ones(), 0);
}

}  // namespace
