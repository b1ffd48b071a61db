// ContextList: the tagged and fast-path forms by peer version, merge modes, flags, ownership, and fuzzed input.
#include "job/ContextList.h"

#include <gtest/gtest.h>

#include <random>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/ListForms.h"
#include "fakes/RecordBytes.h"
#include "fakes/TestContexts.h"

namespace {

using ItemList = ContextList<TestItem>;

using listforms::Form;
using listforms::form_name;
using listforms::version_name;

// Writes a list alone (the tagged form is the list's record form, without an element header).
std::vector<char> write_list(ItemList& l, Form form, int version = OxStream::kUnknownVersion, int mode = 0,
                             int locateOverride = 2, int deleteOverride = 2) {
    // The version, mode and overrides belong to the stream and must be in place before the list is
    // routed. An override of 2 sends the list's own flag; other values replace it.
    OxMemoryStream w;
    w.setPeerVersion(version);
    w.setDecodeMode(mode);
    w.setLocateOverride(locateOverride);
    w.setDeleteOverride(deleteOverride);
    int ok = form == Form::kTagged ? l.route(w) : l.routeFastPath(w);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(w.endofrecord(TRUE));
    return w.bytes();
}

// Leaves the result to the caller, as some tests expect a refusal. The version has to match the
// writer's, since the fast path's layout changes with it.
int read_list(ItemList& l, const std::vector<char>& bytes, Form form, int version = OxStream::kUnknownVersion) {
    OxMemoryStream r(bytes.data(), bytes.size());
    r.setPeerVersion(version);
    return form == Form::kTagged ? l.route(r) : l.routeFastPath(r);
}

// "name:count" of every element, in order.
std::vector<std::string> contents(ItemList& l) {
    std::vector<std::string> out;
    // A null cursor makes next start at the head, and next returns null after the last element.
    ItemList::cursor_t cur = nullptr;
    while (TestItem* e = l.list().next(cur)) out.push_back(std::string(e->name_.c_str()) + ":" + std::to_string(e->count_));
    return out;
}

// Returns the first element of that name, or null. The pointer is borrowed from the list, so it
// ends with the element.
TestItem* find(ItemList& l, const char* name) {
    ItemList::cursor_t cur = nullptr;
    while (TestItem* e = l.list().next(cur))
        if (e->name_ == name) return e;
    return nullptr;
}

// The words of the end marker as a string element.
std::vector<uint32_t> end_marker_words() {
    StringElement m(ENDOFCONTEXTLIST);
    std::vector<uint32_t> w = record_words(encode_element(&m));
    return w;
}

bool ends_with(const std::vector<uint32_t>& w, const std::vector<uint32_t>& tail) {
    // The size is compared first; otherwise a record shorter than the tail would put the start of
    // the comparison before the beginning of the vector.
    return w.size() >= tail.size() && std::equal(tail.begin(), tail.end(), w.end() - long(tail.size()));
}

TEST(ContextListTest, EmptyListTaggedFormHasTheFourTagsAndTheEndMarker) {
    ItemList l(1, 1);
    std::vector<uint32_t> w = record_words(write_list(l, Form::kTagged, OxStream::kUnknownVersion, 3));
    // Three tag and integer pairs of three words each, 5004 for locate, 5003 for delete and 5002
    // for the mode, then 5001, which opens the elements: ten words in all.
    std::vector<uint32_t> head = {5004, 29, 1, 5003, 29, 1, 5002, 29, 3, 5001};
    ASSERT_GE(w.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), w.begin()));
    std::vector<uint32_t> tail = end_marker_words();
    // The tagged form closes with the end-of-context word after the marker; the fast form ends at
    // the marker itself.
    tail.push_back(4001);
    EXPECT_TRUE(ends_with(w, tail));
    // The head and tail checks alone would let extra words stand between them; the exact size
    // rules that out.
    EXPECT_EQ(w.size(), head.size() + tail.size());
}

TEST(ContextListTest, EntryIsKeyAndElement) {
    // The constructor takes the delete flag first and the locate flag second, while the record
    // carries locate first. So (0, 1) is sent as locate 1, delete 0.
    ItemList l(0, 1);
    auto* a = new TestItem("a", 7);
    l.insert_last(a);
    for (Form form : {Form::kTagged, Form::kFast}) {
        RecordBuilder expect;
        if (form == Form::kTagged) {
            expect.i(kSpecContextListLocateByKey).int_elem(1).i(kSpecContextListDeleteElems).int_elem(0);
            expect.i(kSpecContextListDecodeMode).int_elem(1).i(kSpecContextListElements);
            expect.str_elem("a").element(a).str_elem(ENDOFCONTEXTLIST).i(kSpecEndOfContext);
        } else {
            // Bare locate, delete and mode values replace the tagged pairs. The key is still a
            // whole string element, and the sub-type after it tells the reader which class the
            // body belongs to.
            expect.i(1).i(0).i(1).str_elem("a").i(kTestItemType).fast(*a).str_elem(ENDOFCONTEXTLIST);
        }
        EXPECT_EQ(write_list(l, form, 212, 1), expect.bytes()) << (form == Form::kFast ? "fast" : "tagged");
    }
}

// Held: a:1 b:2. Sent: b:20 c:30 in the mode under test.
class DecodeModeTest : public testing::TestWithParam<std::tuple<int, Form>> {};

TEST_P(DecodeModeTest, MergesBySentMode) {
    const auto [mode, form] = GetParam();
    // Taken before the inner scope and compared after it, when both lists are gone. It catches
    // elements that mode 0 replaced, or that mode 2 read and dropped, without being freed.
    const int live = g_live_test_records.load();
    {
        ItemList sent;
        sent.insert_last(new TestItem("b", 20));
        sent.insert_last(new TestItem("c", 30));
        std::vector<char> bytes = write_list(sent, form, OxStream::kUnknownVersion, mode);

        ItemList held;
        held.insert_last(new TestItem("a", 1));
        // Kept so that an update can be told from a replacement: the pointer must still be in the
        // list afterwards.
        auto* b = new TestItem("b", 2);
        held.insert_last(b);
        ASSERT_TRUE(read_list(held, bytes, form));
        std::vector<std::string> expect;
        // Mode 0 drops a:1 and b:2 before reading. Mode 1 turns b:2 into b:20 and appends c:30.
        // Mode 2 does the same update but drops c:30. Mode 3 matches nothing, so b:2 and b:20
        // stand side by side.
        switch (mode) {
            case 0: expect = {"b:20", "c:30"}; break;
            case 1: expect = {"a:1", "b:20", "c:30"}; break;
            case 2: expect = {"a:1", "b:20"}; break;
            default: expect = {"a:1", "b:2", "b:20", "c:30"}; break;
        }
        EXPECT_EQ(contents(held), expect);
        // In mode 0 the list has let b go, so the pointer must not be used, and in mode 3 b is
        // still held but untouched. Identity therefore says something just for these two modes.
        if (mode == 1 || mode == 2) {
            EXPECT_EQ(find(held, "b"), b);  // updated in place
        }
    }
    EXPECT_EQ(g_live_test_records.load(), live);
}

// Four modes in two forms make eight tests, named by mode and form so that no two names clash.
INSTANTIATE_TEST_SUITE_P(Modes, DecodeModeTest,
                         testing::Combine(testing::Values(0, 1, 2, 3), testing::Values(Form::kTagged, Form::kFast)),
                         [](const auto& info) {
                             std::string name = "Mode";
                             name += std::to_string(std::get<0>(info.param));
                             return name + form_name(std::get<1>(info.param));
                         });

struct VersionCase {
    int version;
    bool locateSent;   // the locate-by-key flag leads
    bool counted;      // the older form: a count, no end marker
};

// GoogleTest finds this by argument-dependent lookup, so it must share a namespace with
// VersionCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << version_name(c.version); }

class PeerVersionTest : public testing::TestWithParam<VersionCase> {};

// Checks the leading words, the ending and then the read back. For version 150 the head is 1, 0,
// 3, 2; for 212 it is 1, 0, 3; for 99 it is 0, 3, 2.
TEST_P(PeerVersionTest, FastPathFormFollowsThePeerVersion) {
    const VersionCase c = GetParam();
    ItemList sent(0, 1);
    sent.insert_last(new TestItem("a", 1));
    auto* hidden = new TestItem("h", 9);
    // Placed between the two sent elements, so both the count and the order would show it if it
    // slipped through.
    hidden->sendable_ = false;
    sent.insert_last(hidden);
    sent.insert_last(new TestItem("b", 2));
    std::vector<char> bytes = write_list(sent, Form::kFast, c.version, 3);
    std::vector<uint32_t> w = record_words(bytes);

    std::vector<uint32_t> head;
    if (c.locateSent) head.push_back(1);
    head.push_back(0);  // deleteElems
    head.push_back(3);  // mode
    if (c.counted) head.push_back(2);  // the hidden element is not counted
    ASSERT_GE(w.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), w.begin()));
    // A list ends by count or by marker, never by both, so the two must be opposite in each case.
    EXPECT_EQ(ends_with(w, end_marker_words()), !c.counted);

    ItemList got;
    ASSERT_TRUE(read_list(got, bytes, Form::kFast, c.version));
    EXPECT_EQ(contents(got), (std::vector<std::string>{"a:1", "b:2"}));
    // The sender's flag is 1 throughout. A peer at 99 or 50 is not told of it, and the receiver
    // stays at its default of 0.
    EXPECT_EQ(got.locateByKey(), c.locateSent ? 1 : 0);
}

TEST_P(PeerVersionTest, TaggedFormLeavesTheLocateFlagOutFor99AndBelow) {
    const VersionCase c = GetParam();
    ItemList sent(0, 1);
    sent.insert_last(new TestItem("a", 1));
    std::vector<char> bytes = write_list(sent, Form::kTagged, c.version, 3);
    std::vector<uint32_t> w = record_words(bytes);
    ASSERT_FALSE(w.empty());
    // The tagged form then opens with the delete pair, 5003, instead of the locate pair. A
    // negative version is not treated as an old peer and gets 5004.
    EXPECT_EQ(w[0], c.version >= 0 && c.version <= 99 ? 5003u : 5004u);
    ItemList got;
    ASSERT_TRUE(read_list(got, bytes, Form::kTagged, c.version));
    EXPECT_EQ(contents(got), (std::vector<std::string>{"a:1"}));
}

// The versions lie on both sides of the two thresholds, between 99 and 150 for the locate flag and
// at 199 and 200 for the change from count to marker.
INSTANTIATE_TEST_SUITE_P(Versions, PeerVersionTest,
                         testing::Values(VersionCase{99, false, true}, VersionCase{50, false, true},
                                         VersionCase{150, true, true}, VersionCase{199, true, true},
                                         VersionCase{200, true, false}, VersionCase{212, true, false},
                                         VersionCase{OxStream::kUnknownVersion, true, false}),
                         [](const auto& info) { return version_name(info.param.version); });

TEST(ContextListTest, SentFlagsFollowTheStreamOverrides) {
    struct Case {
        int override;
        int expect;  // for a list whose own flags are 1 (locate) and 0 (delete)
        int expectDelete;
    };
    for (Form form : {Form::kTagged, Form::kFast}) {
        // 0 forces both flags off, 2 lets the list's own 1 and 0 through, and 1 and 7 both arrive
        // as 1: the override is sent as a yes or no, not as its number.
        for (Case c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{2, 1, 0}, Case{7, 1, 1}}) {
            ItemList sent(0, 1);
            std::vector<char> bytes = write_list(sent, form, OxStream::kUnknownVersion, 3, c.override, c.override);
            // Starts at 5, a value no case expects, so a flag that was not read from the record
            // cannot pass by chance.
            ItemList got(5, 5);
            ASSERT_TRUE(read_list(got, bytes, form));
            EXPECT_EQ(got.locateByKey(), c.expect) << "override " << c.override;
            EXPECT_EQ(got.deleteElems(), c.expectDelete) << "override " << c.override;
        }
    }
}

// The override is meant for the list being routed. Here it turns the outer flag off, and the
// group's inner list must still send its own 1.
TEST(ContextListTest, NestedListSendsItsOwnLocateFlag) {
    for (Form form : {Form::kTagged, Form::kFast}) {
        ContextList<TestGroup> outer(0, 1);
        auto* g = new TestGroup("g");
        g->items_.setLocateByKey(1);
        g->items_.insert_last(new TestItem("i", 1));
        outer.insert_last(g);
        OxMemoryStream w;
        w.setDecodeMode(3);
        w.setLocateOverride(0);
        ASSERT_TRUE(form == Form::kTagged ? outer.route(w) : outer.routeFastPath(w));
        EXPECT_EQ(w.locateOverride(), 0);  // put back
        ASSERT_TRUE(w.endofrecord(TRUE));

        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        // Starts with locate 1, so the 0 checked below can only have come from the record.
        ContextList<TestGroup> got(0, 1);
        ASSERT_TRUE(form == Form::kTagged ? got.route(r) : got.routeFastPath(r));
        EXPECT_EQ(got.locateByKey(), 0);
        ASSERT_EQ(got.count(), 1);
        // Would be 0 if the stream's override had stayed in force while the group's body was
        // written.
        EXPECT_EQ(got.list().head()->elem->items_.locateByKey(), 1);
    }
}

TEST(ContextListTest, LettingElementsGo) {
    const int live = g_live_test_records.load();
    {
        // An owning list that does not count references deletes what it lets go.
        ItemList owning(1, 0, false);
        // Nothing counts references here, so clearing the list is the last chance to free this
        // element.
        owning.insert_last(new TestItem("a"));
        owning.clearList();
        EXPECT_EQ(g_live_test_records.load(), live);
    }
    auto* kept = new TestItem("k");
    // The test's own reference brings the count to 1, so the element outlives each list below and
    // its count can still be read.
    kept->get_ref("test");
    {
        // A counting list drops its reference only.
        ItemList counting;
        counting.insert_last(kept);
        EXPECT_EQ(kept->ref_count(), 2);
        counting.clearList();
        EXPECT_EQ(kept->ref_count(), 1);
        // Owning or not, an element someone else holds survives: a peer can set deleteElems.
        ItemList owning(1, 0, true);
        owning.insert_last(kept);
        owning.clearList();
        EXPECT_EQ(kept->ref_count(), 1);
    }
    {
        // destroy never deletes.
        ItemList plain(1, 0, false);
        // Neither counted by the list nor freed by destroy, so the test keeps the pointer and must
        // delete it itself.
        auto* e = new TestItem("d");
        plain.insert_last(e);
        ItemList::cursor_t cur = plain.list().head();
        plain.destroy(cur);
        EXPECT_EQ(cur, nullptr);
        EXPECT_EQ(plain.count(), 0);
        // Two records are still alive, kept and e: destroy took the link out of the list but left
        // the element.
        EXPECT_EQ(g_live_test_records.load(), live + 2);
        delete e;
    }
    // Gives back the last reference, which frees the element and brings the live count to where it
    // began.
    kept->rel_ref("test");
    EXPECT_EQ(g_live_test_records.load(), live);
}

TEST(ContextListTest, ReaderRefusesAnElementThatIsNotOfTheListsClass) {
    const int live = g_live_test_records.load();
    // A local record that is counted as live until the test ends, which is why the final check
    // allows for one more.
    TestOther other;
    other.value_ = "o";
    RecordBuilder fast;  // locate, delete, mode, then key, another class's sub-type and its body
    fast.i(0).i(0).i(3).str_elem("o").i(kTestOtherType).fast(other).str_elem(ENDOFCONTEXTLIST);
    RecordBuilder tagged;
    tagged.i(5002).int_elem(3).i(5001).str_elem("o").element(&other).str_elem(ENDOFCONTEXTLIST).i(4001);
    // Names a sub-type with no registered class and sends no body, since the reader has nothing it
    // could build from it.
    RecordBuilder unregistered;
    unregistered.i(0).i(0).i(3).str_elem("u").i(kTestUnregisteredType).str_elem(ENDOFCONTEXTLIST);
    for (auto [bytes, form] : {std::pair{fast.bytes(), Form::kFast}, std::pair{tagged.bytes(), Form::kTagged},
                               std::pair{unregistered.bytes(), Form::kFast}}) {
        ItemList l;
        // The records carry mode 3, which does not empty the list first, so this element must come
        // through each refused read unchanged.
        l.insert_last(new TestItem("held", 1));
        EXPECT_FALSE(read_list(l, bytes, form));
        EXPECT_EQ(contents(l), (std::vector<std::string>{"held:1"}));
    }
    EXPECT_EQ(g_live_test_records.load(), live + 1);  // only `other`
}

TEST(ContextListTest, ElementWhoseKeyMatchesAnotherClassIsRefused) {
    // A held element is matched by key, but the peer names another sub-type for it.
    TestItemPlus plus("b", 5);
    RecordBuilder fast;
    // Mode 1, so key "b" leads to the held element before the differing sub-type is noticed.
    fast.i(0).i(0).i(1).str_elem("b").i(kTestItemPlusType).fast(plus).str_elem(ENDOFCONTEXTLIST);
    ItemList l;
    l.insert_last(new TestItem("b", 1));
    EXPECT_FALSE(read_list(l, fast.bytes(), Form::kFast));
    // The count is still 1 and not 5: the refusal comes before the body is read into the held
    // element.
    EXPECT_EQ(contents(l), (std::vector<std::string>{"b:1"}));
}

TEST(ContextListTest, UnknownSpecificationsAreReportedAndRefused) {
    ItemList l;
    // Captures the messages of both calls; the capture has to be fetched below, which also ends
    // it. An unknown specification gives two messages from insert and one from fetch.
    testing::internal::CaptureStderr();
    EXPECT_EQ(l.insert(OX_Specification(12345), Element::allocate_int(1)), 0);
    EXPECT_EQ(l.fetch(OX_Specification(12345)), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("UNKNOWN(12345) not recognized by int ContextList<Object>::insert(OX_Specification, "
                       "Element*) [with Object = TestItem]\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("2539-592 UNKNOWN (12345) not recognized by insert()\n"), std::string::npos) << err;
    EXPECT_NE(err.find("2539-591 UNKNOWN (12345) not recognized by fetch()\n"), std::string::npos) << err;

    EXPECT_EQ(l.insert(kSpecContextListDeleteElems, Element::allocate_int(1)), 1);
    EXPECT_EQ(l.deleteElems(), 1);
    // A flag takes a number; a string element is turned down with 0.
    EXPECT_EQ(l.insert(kSpecContextListLocateByKey, Element::allocate_string("x")), 0);
    Element* e = l.fetch(kSpecContextListDeleteElems);
    int v = 0;
    ASSERT_TRUE(e && e->to_int(v));
    EXPECT_EQ(v, 1);
    // The element from fetch belongs to the caller, so it is released here.
    e->deallocate();
}

TEST(ContextListTest, ModeReadByTheFastPathDoesNotOutliveTheList) {
    ItemList sent;
    sent.insert_last(new TestItem("a", 1));
    std::vector<char> bytes = write_list(sent, Form::kFast, OxStream::kUnknownVersion, 0);
    for (Form form : {Form::kFast, Form::kTagged}) {
        std::vector<char> b = form == Form::kFast ? bytes : write_list(sent, Form::kTagged, -1, 0);
        OxMemoryStream r(b.data(), b.size());
        // The record carries mode 0, so a stream left with the list's mode would show 0 instead of
        // this 3.
        r.setDecodeMode(3);
        ItemList got;
        ASSERT_TRUE(form == Form::kFast ? got.routeFastPath(r) : got.route(r));
        EXPECT_EQ(r.decodeMode(), 3);
    }
    // A failed read puts the mode back too.
    OxMemoryStream r(bytes.data(), 8 + 4);
    // The stream is given just the first 12 bytes, too few for the element and the end marker, so
    // the read breaks off partway.
    r.setDecodeMode(3);
    ItemList got;
    EXPECT_FALSE(got.routeFastPath(r));
    EXPECT_EQ(r.decodeMode(), 3);
}

// Entries of the outer list are judged by the outer mode, even right after an inner list has read
// a different one.
TEST(ContextListTest, InnerListModeDoesNotReachTheOuterListsLaterElements) {
    // Outer list in mode 1 (update and append); the first group's inner list carries mode 2 (update only).
    TestItem item("n", 7);
    RecordBuilder b;
    b.i(0).i(0).i(1);                                              // outer: locate, delete, mode 1
    b.str_elem("g1").i(kTestGroupType).str("g1");                  // g1: key, sub-type, name
    b.i(0).i(0).i(2).str_elem("n").i(kTestItemType).fast(item);    // g1's items in mode 2
    b.str_elem(ENDOFCONTEXTLIST);
    b.str_elem("g3").i(kTestGroupType).str("g3");                  // g3, not held: appended in mode 1
    // An empty inner list in mode 3. It cannot rescue g3: whether g3 is appended is settled by the
    // outer mode, before this inner mode is read.
    b.i(0).i(0).i(3).str_elem(ENDOFCONTEXTLIST);
    b.str_elem(ENDOFCONTEXTLIST);

    ContextList<TestGroup> held;
    auto* g1 = new TestGroup("g1");
    held.insert_last(g1);
    held.insert_last(new TestGroup("g2"));
    std::vector<char> bytes = b.bytes();
    OxMemoryStream in(bytes.data(), bytes.size());
    // Differs from the modes in the record (1, 2 and 3), so the last check can tell a restored
    // value from a leftover.
    in.setDecodeMode(5);
    ASSERT_TRUE(held.routeFastPath(in));
    // If the inner mode 2 had stayed in force, g3 would have been read and dropped, leaving two
    // groups.
    ASSERT_EQ(held.count(), 3);
    EXPECT_EQ(held.list().head()->elem, g1);
    EXPECT_EQ(held.list().tail()->elem->name_, "g3");
    EXPECT_EQ(g1->items_.count(), 0);  // mode 2 added nothing to g1's items
    EXPECT_EQ(in.decodeMode(), 5);
}

// ---- finding held elements by key ----

// Records keyed by a number, and by a number with a fraction (a key kind the index does not hold).
enum : int { kNumberedType = 995, kRatedType = 996 };
// Each name is one higher than the one before it, from kSpecTestFirst + 600 to + 603, so a name
// added in the middle renumbers those after it.
enum : int {
    kNumberedNumber = kSpecTestFirst + 600,
    kNumberedValue,
    kRatedRatio,
    kRatedValue,
};

class Numbered : public TestRecord {
    OX_FIELDS(Numbered)

    Numbered() = default;
    Numbered(int number, int value) : number_(number), value_(value) {}
    // Must be the number the class is registered under below: it is written before the body in the
    // fast form, and the reader finds the class by it.
    OX_Type sub_type() const override { return OX_Type(kNumberedType); }

    int number_ = 0;
    int value_ = 0;
};

inline const FieldTable& Numbered::field_table() {
    // Built once, at the first call, and shared by the objects of the class. key() marks number_
    // as the field that names a record when lists are merged.
    static const FieldTable table(
        "Numbered", &Context::field_table(),
        {field<&Numbered::number_>(OX_Specification(kNumberedNumber), "Number").key(),
         field<&Numbered::value_>(OX_Specification(kNumberedValue), "Value")});
    return table;
}

class Rated : public TestRecord {
    OX_FIELDS(Rated)

    Rated() = default;
    Rated(double ratio, int value) : ratio_(ratio), value_(value) {}
    OX_Type sub_type() const override { return OX_Type(kRatedType); }

    double ratio_ = 0;
    int value_ = 0;
};

inline const FieldTable& Rated::field_table() {
    // The key here is a double, so records of this class are named by a number with a fraction.
    static const FieldTable table("Rated", &Context::field_table(),
                                  {field<&Rated::ratio_>(OX_Specification(kRatedRatio), "Ratio").key(),
                                   field<&Rated::value_>(OX_Specification(kRatedValue), "Value")});
    return table;
}

// These constants register the classes while the program starts, before a test runs. Without them
// the reader would refuse the sub-types as unregistered.
const ContextRegistration<Numbered> kRegisterNumbered{kNumberedType};
const ContextRegistration<Rated> kRegisterRated{kRatedType};

// "key:value" of every element, in order.
template <class T>
std::vector<std::string> keyed_contents(ContextList<T>& l) {
    std::vector<std::string> out;
    typename ContextList<T>::cursor_t cur = nullptr;
    while (T* e = l.list().next(cur)) {
        // key() hands out an element that has to be released, and the text is taken from it first.
        // T must also have a value_ member.
        Element* k = e->key();
        string text;
        out.push_back(std::string(k->to_string(text).c_str()) + ":" + std::to_string(e->value_));
        k->deallocate();
    }
    return out;
}

// A fast-path list in mode 1 of (key element, record) entries.
template <class T>
std::vector<char> update_bytes(const std::vector<std::pair<Element*, T*>>& entries) {
    RecordBuilder b;
    b.i(0).i(0).i(1);
    for (auto& [key, record] : entries) {
        // The key is written as the caller gave it, not taken from the record, so a test can send
        // a key of another kind than the record's own.
        b.element(key).i(record->sub_type()).fast(*record);
        // Uses up what it was given: the key and the record are both freed once written, so
        // callers pass freshly made ones and keep no pointer.
        key->deallocate();
        delete record;
    }
    b.str_elem(ENDOFCONTEXTLIST);
    return b.bytes();
}

// Matching goes by what the keys say and not by how they are encoded, though a text and a number
// remain different keys.
TEST(ContextListKeyTest, HeldElementsAreFoundAsTheirKeysCompare) {
    const int live = g_live_test_records.load();
    {
        // Integer keys, sent as 32 or 64 bits: the same number names the same element.
        ContextList<Numbered> held;
        held.insert_last(new Numbered(1, 10));
        held.insert_last(new Numbered(2, 20));
        // In mode 1, the 64-bit 2 meets the held 2 and changes 20 to 21, while 3 is new and is
        // appended.
        std::vector<char> bytes =
            update_bytes<Numbered>({{Element::allocate_int64(2), new Numbered(2, 21)},
                                    {Element::allocate_int(3), new Numbered(3, 30)},
                                    {Element::allocate_string("1"), new Numbered(1, 99)}});
        OxMemoryStream r(bytes.data(), bytes.size());
        ASSERT_TRUE(held.routeFastPath(r));
        // A text "1" does not name the number 1: that entry is appended.
        EXPECT_EQ(keyed_contents(held), (std::vector<std::string>{"1:10", "2:21", "3:30", "1:99"}));
    }
    {
        // A key of a kind the index does not hold (a number with a fraction; a float key against integers)
        // is still found, by the walk.
        ContextList<Rated> rated;
        rated.insert_last(new Rated(1.5, 1));
        rated.insert_last(new Rated(2.5, 2));
        // 2.5 can be held exactly in binary, so the sent key and the held one compare equal
        // without rounding trouble.
        std::vector<char> bytes =
            update_bytes<Rated>({{Element::allocate_float(2.5), new Rated(2.5, 5)}});
        OxMemoryStream r(bytes.data(), bytes.size());
        ASSERT_TRUE(rated.routeFastPath(r));
        EXPECT_EQ(keyed_contents(rated), (std::vector<std::string>{"1.5:1", "2.5:5"}));

        ContextList<Numbered> held;
        held.insert_last(new Numbered(4, 40));
        std::vector<char> floatKey =
            update_bytes<Numbered>({{Element::allocate_float(4.0), new Numbered(4, 41)}});
        OxMemoryStream f(floatKey.data(), floatKey.size());
        ASSERT_TRUE(held.routeFastPath(f));
        // The float 4.0 met the integer 4: there is still one element, its value is now 41, and
        // its key still prints as an integer.
        EXPECT_EQ(keyed_contents(held), (std::vector<std::string>{"4:41"}));
    }
    EXPECT_EQ(g_live_test_records.load(), live);
}

TEST(ContextListKeyTest, RepeatedKeysMeetTheFirstElementOfTheKey) {
    const int live = g_live_test_records.load();
    for (Form form : {Form::kTagged, Form::kFast}) {
        // Held twice: the first is updated. Sent twice: the second updates the one the first appended.
        ItemList sent;
        sent.insert_last(new TestItem("b", 9));
        sent.insert_last(new TestItem("c", 1));
        sent.insert_last(new TestItem("c", 2));
        std::vector<char> bytes = write_list(sent, form, OxStream::kUnknownVersion, 1);

        ItemList held;
        held.insert_last(new TestItem("b", 1));
        held.insert_last(new TestItem("b", 2));
        // The sent b:9 changes the first b and leaves b:2 alone; c:1 is appended and c:2 then
        // updates it. An element appended during a read must therefore be findable by the entries
        // after it.
        ASSERT_TRUE(read_list(held, bytes, form));
        EXPECT_EQ(contents(held), (std::vector<std::string>{"b:9", "b:2", "c:2"}));
    }
    EXPECT_EQ(g_live_test_records.load(), live);
}

// ---- fuzzing ----

// Words a decoder reacts to, so that random records reach past the first check.
const int kInteresting[] = {0,    1,    2,    3,    -1,   4001, 5001, 5002, 5003, 5004, OX_CONTEXT, OX_STRING,
                            OX_INTEGER, OX_INT64, OX_LOGICAL, OX_FLOAT, OX_ARRAY, OX_NULL, kTestItemType,
                            kTestItemPlusType, kTestOtherType, kTestGroupType, kTestJobType, kTestName, kTestCount,
                            kTestTags, kTestJobChild, kTestJobGroups, kTestJobItems, kTestGroupItems, 1 << 30};

// The sample nests a child with a tag, two groups with a list of their own and a plain list, so
// damage can strike at several depths. The job is local, so its records are freed before the words
// are used.
std::vector<uint32_t> sample_words() {
    TestJob job;
    job.name_ = "job";
    job.child_.reset(new TestItem("c", 1));
    job.child_->tags_[0] = "t";
    for (const char* n : {"a", "b"}) {
        auto* g = new TestGroup(n);
        g->items_.insert_last(new TestItem("x", 3));
        job.groups_.insert_last(g);
    }
    job.items_.insert_last(new TestItem("i", 4));
    return record_words(encode_element(&job));
}

// Frames the words as a proper record again, so damage to them reaches the decoder instead of
// being stopped at the record marks.
std::vector<char> as_record(const std::vector<uint32_t>& words) {
    RecordBuilder b;
    for (uint32_t w : words) b.i(int(w));
    return b.bytes();
}

TEST(ContextListFuzzTest, RandomAndDamagedRecordsNeverCrashOrLeak) {
    const int live = g_live_test_records.load();
    // A fixed seed makes each run produce the same records, so a failure can be repeated.
    std::mt19937 rng(20240611);
    const std::vector<uint32_t> sample = sample_words();
    ItemList fastSample;
    fastSample.insert_last(new TestItem("a", 1));
    fastSample.insert_last(new TestItem("b", 2));
    const std::vector<uint32_t> fastWords = record_words(write_list(fastSample, Form::kFast, -1, 1));

    testing::internal::CaptureStderr();  // every refusal is logged once per stream
    int decoded = 0;
    for (int iter = 0; iter < 6000; ++iter) {
        // Odd rounds, 3000 of them, use the fast path. The even rounds split evenly between
        // decoding a new element and reading into an existing job, 1500 each.
        const bool fastBase = iter % 2 == 1;
        std::vector<uint32_t> words = fastBase ? fastWords : sample;
        bool raw = false;  // bytes as they come, record marks included
        switch (rng() % 5) {
            case 0: {  // random words
                words.resize(rng() % 64);
                // About two words in three come from the table and the rest are arbitrary.
                for (uint32_t& w : words) w = rng() % 3 ? uint32_t(kInteresting[rng() % std::size(kInteresting)]) : rng();
                break;
            }
            case 1:  // truncated
                // The remainder is below the current size, so at least one word is lost, and at
                // times all of them are.
                words.resize(rng() % words.size());
                break;
            case 2:  // a few words replaced
                // Replaces one to four words; the same place may be picked twice.
                for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k)
                    words[rng() % words.size()] =
                        rng() % 2 ? uint32_t(kInteresting[rng() % std::size(kInteresting)]) : rng();
                break;
            case 3:
                raw = true;
                break;
            default:  // a run of words repeated
                // With four words or fewer, the remainder below would divide by zero or by a
                // wrapped-around size.
                if (words.size() > 4) {
                    size_t at = rng() % (words.size() - 4);
                    words.insert(words.begin() + long(at), words.begin() + long(at), words.begin() + long(at) + 4);
                }
                break;
        }
        std::vector<char> bytes = as_record(words);
        if (raw) {
            bytes.resize(rng() % 128);
            for (char& c : bytes) c = char(rng());
            if (bytes.size() >= 4) bytes[0] = char(0x80);  // mostly a last fragment of sane length
            // The top bit of the first byte marks the last fragment and the other 31 bits give its
            // length. With these two bytes set, the length is at most 65535.
            if (bytes.size() >= 4) bytes[1] = 0;
        }
        // Chosen apart from the version the sample was written for, so the reader also meets
        // records laid out for another peer.
        const int version = std::vector<int>{-1, 99, 150, 212}[rng() % 4];
        if (fastBase) {
            ItemList held;
            // Has the key of the first sample element, so an intact entry updates it in place
            // instead of being appended.
            held.insert_last(new TestItem("a", 0));
            decoded += read_list(held, bytes, Form::kFast, version);
        } else if (iter % 4 == 0) {
            // Yields null when the record is refused; what does decode has to be discarded, or the
            // live count at the end would be off.
            Element* e = decode_element(bytes, version);
            decoded += e != nullptr;
            Element::discard(e);
        } else {
            TestJob held;
            // An element already in place, so a failed read also has to leave a filled list in a
            // state that can be destroyed.
            held.items_.insert_last(new TestItem("i", 0));
            OxMemoryStream r(bytes.data(), bytes.size());
            r.setPeerVersion(version);
            Element* target = &held;
            decoded += r.route(target);
        }
    }
    testing::internal::GetCapturedStderr();
    // Without this the loop could pass by refusing each record at its first word, and the deeper
    // decoding would go untested.
    EXPECT_GT(decoded, 0);  // some damaged records still decode
    EXPECT_EQ(g_live_test_records.load(), live + 2);  // fastSample's
}

}  // namespace
