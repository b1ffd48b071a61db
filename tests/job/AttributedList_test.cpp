// AttributedList: the tagged, fast-path and counted forms by peer version, update modes, locate, failures.
#include "job/AttributedList.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fakes/FakeMachine.h"
#include "fakes/ListForms.h"
#include "fakes/RecordBytes.h"
#include "job/Status.h"
#include "stream/OxStream.h"

namespace {

using MachineList = AttributedList<FakeMachine, Status>;

// Must equal the length of ENDOFATTRIBUTEDLIST and stay a multiple of four, because
// end_marker_words takes the text four bytes at a time and allows for no padding.
constexpr uint32_t kEndMarkerLength = 24;  // ".end of attributed list."

// The words of a string element holding the end marker.
std::vector<uint32_t> end_marker_words() {
    // The leading word is followed by the text length and then 24 / 4 = 6 words of text, so the
    // marker takes eight words.
    std::vector<uint32_t> w = {55, kEndMarkerLength};
    const char* t = ENDOFATTRIBUTEDLIST;
    // Four characters make one word, the first in the highest byte: ".end" gives 0x2E656E64. The
    // cast to uint8_t comes before the widening, so a negative char cannot spread its sign bits
    // over the word.
    for (uint32_t k = 0; k < kEndMarkerLength; k += 4)
        w.push_back(uint32_t(uint8_t(t[k])) << 24 | uint32_t(uint8_t(t[k + 1])) << 16 |
                    uint32_t(uint8_t(t[k + 2])) << 8 | uint8_t(t[k + 3]));
    return w;
}

using listforms::Form;
using listforms::form_name;
using listforms::version_name;

// The version, mode and locate setting are state of the stream, so they must be set before
// routing. A locateSetting of 2 sends the list's own flag; the mode travels in the record and
// tells the reader how to merge.
std::vector<char> write_list(MachineList& list, Form form, int version, int mode = 0, int locateSetting = 2) {
    OxMemoryStream w;
    w.setPeerVersion(version);
    w.setDecodeMode(mode);
    w.setLocateOverride(locateSetting);
    int ok = form == Form::kTagged ? list.route(w) : list.routeFastPath(w);
    EXPECT_TRUE(ok);
    EXPECT_EQ(w.locateOverride(), locateSetting);  // put back
    w.endofrecord(TRUE);
    return w.bytes();
}

// Returns the result unchecked, since several tests expect a refusal. The version must be the
// writer's, because the layout depends on it. No mode is set here, as it arrives with the record.
int read_list(MachineList& list, const std::vector<char>& bytes, Form form, int version) {
    OxMemoryStream r(bytes.data(), bytes.size());
    r.setPeerVersion(version);
    return form == Form::kTagged ? list.route(r) : list.routeFastPath(r);
}

// The list's reference is the only one on the new machine, so the returned pointer is good just as
// long as the entry stays in the list.
FakeMachine* add(MachineList& list, const char* name, int cpus, int state) {
    auto* m = new FakeMachine(name, cpus);
    MachineList::cursor_t cur = nullptr;
    // Leaves cur on the new entry, which is how the next line reaches the status the list made for
    // this machine.
    list.insert_last(m, cur);
    list.attribute_at(cur)->state_ = state;
    return m;
}

std::vector<string> names(const MachineList& list) {
    std::vector<string> out;
    MachineList::cursor_t cur = nullptr;
    for (FakeMachine* m = list.first(cur); m; m = list.next(cur)) out.push_back(m->name_);
    return out;
}

TEST(AttributedListTest, EmptyListInTheTaggedForm) {
    MachineList list;
    list.setLocate(1);
    // A flag takes three words, its tag and a two-word integer element: locate 1 is 2003, 29, 1
    // and mode 0 is 2002, 29, 0. Tag 2001 opens the entries; with none to send, the end marker
    // follows at once and 4001 closes the record.
    std::vector<uint32_t> expect = {2003, 29, 1, 2002, 29, 0, 2001};
    for (uint32_t w : end_marker_words()) expect.push_back(w);
    expect.push_back(4001);
    EXPECT_EQ(record_words(write_list(list, Form::kTagged, OxStream::kUnknownVersion)), expect);

    // A peer at 99 or below gets no locate pair.
    std::vector<uint32_t> old(expect.begin() + 3, expect.end());
    EXPECT_EQ(record_words(write_list(list, Form::kTagged, 99)), old);
}

// Two thresholds shape the fast path: from 100 on the locate value leads, and from 200 on an end
// marker replaces the count. The cases sit on both sides of each.
TEST(AttributedListTest, FastPathFormsByPeerVersion) {
    struct Case {
        int version;
        std::vector<uint32_t> head;  // what precedes the entries
        bool endMarker;
    };
    // locate flag 1, mode 3, one machine that is not sent.
    const std::vector<Case> cases = {
        {99, {3, 0}, false},                         // mode and count only
        {100, {1, 3, 0}, false},                     // locate, mode, count
        {199, {1, 3, 0}, false},
        {200, {1, 3}, true},                         // locate, mode, end marker
        {OxStream::kUnknownVersion, {1, 3}, true},  // no peer: the fast path with the locate value
    };
    for (const Case& c : cases) {
        MachineList list;
        list.setLocate(1);
        // The list holds one machine, yet the counted forms must say 0 and the others go straight
        // to the end marker: the count is of what is sent, not of what is held.
        add(list, "hidden", 1, 0)->sendable_ = 0;
        std::vector<uint32_t> expect = c.head;
        if (c.endMarker)
            for (uint32_t w : end_marker_words()) expect.push_back(w);
        EXPECT_EQ(record_words(write_list(list, Form::kFast, c.version, 3)), expect)
            << "version " << c.version;
    }
}

TEST(AttributedListTest, EntryIsKeyObjectAndAttribute) {
    MachineList list;
    FakeMachine* m = add(list, "n1", 4, 3);
    Status* status = list.attribute_of(m);
    for (Form form : {Form::kTagged, Form::kFast}) {
        RecordBuilder expect;
        if (form == Form::kTagged) {
            // Locate is 0 because the list's flag was not set and the stream's setting leaves it
            // alone; the mode is the 1 given to write_list.
            expect.i(kSpecAttributedListLocate).int_elem(0).i(kSpecAttributedListUpdateMode).int_elem(1);
            expect.i(kSpecAttributedListElements).str_elem("n1").element(m).element(status);
            expect.str_elem(ENDOFATTRIBUTEDLIST).i(kSpecEndOfContext);
        } else {
            // The fast form drops the tags and the element headers, but the key stays a full
            // string element. The machine's type word comes before its body, while the status
            // follows with no type word.
            expect.i(0).i(1).str_elem("n1").i(kTypeMachine).fast(*m).fast(*status);
            expect.str_elem(ENDOFATTRIBUTEDLIST);
        }
        EXPECT_EQ(write_list(list, form, 212, 1), expect.bytes()) << (form == Form::kFast ? "fast" : "tagged");
    }
}

// Setting 0 sends 0, setting 2 sends the list's own 7, and the other values tried, 1 and 5, both
// send 1. A setting of 5 is thus not passed on as 5.
TEST(AttributedListTest, LocateValueFollowsTheStreamSetting) {
    for (int setting : {0, 1, 2, 5}) {
        MachineList list;
        list.setLocate(7);
        std::vector<uint32_t> w = record_words(write_list(list, Form::kFast, 200, 0, setting));
        const uint32_t expect = setting == 0 ? 0 : (setting == 2 ? 7 : 1);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w[0], expect) << "setting " << setting;
        // In the tagged form the value is the third word, after the tag and the element's type
        // word, hence index 2 where the fast form has index 0.
        std::vector<uint32_t> t = record_words(write_list(list, Form::kTagged, 200, 0, setting));
        EXPECT_EQ(t[2], setting == 2 ? 7u : (setting != 0 ? 1u : 0u)) << "setting " << setting;
    }
}

class AttributedListRoundTrip : public ::testing::TestWithParam<std::tuple<Form, int>> {};

TEST_P(AttributedListRoundTrip, MachinesAndStatusesArriveInOrder) {
    auto [form, version] = GetParam();
    MachineList list;
    add(list, "n1", 4, 3);
    // Stands between the two sent machines, so leaving it out must not disturb the order or shift
    // a status to the wrong machine.
    add(list, "skip", 1, 3)->sendable_ = 0;
    FakeMachine* n2 = add(list, "n2", 8, 1);
    list.attribute_of(n2)->messages_[0] = "started";

    MachineList back;
    add(back, "stale", 1, 0);  // mode 0 empties the list first
    ASSERT_TRUE(read_list(back, write_list(list, form, version), form, version));
    EXPECT_EQ(names(back), (std::vector<string>{"n1", "n2"}));
    MachineList::cursor_t cur = nullptr;
    FakeMachine* m = back.first(cur);
    EXPECT_EQ(m->cpus_, 4);
    EXPECT_EQ(MachineList::attribute_at(cur)->state_, 3);
    m = back.next(cur);
    // Only the state number 1 was set on the sender's side; the name is worked out from it after
    // the read.
    EXPECT_EQ(MachineList::attribute_at(cur)->stateName(), string("PENDING"));
    EXPECT_EQ(MachineList::attribute_at(cur)->messages_[0], "started");
}

// The pairs cover the tagged form with and without the locate pair, and the fast form with an end
// marker (212 and no known peer), with locate and count (150) and with a count alone (99).
INSTANTIATE_TEST_SUITE_P(Forms, AttributedListRoundTrip,
                         ::testing::Values(std::make_tuple(Form::kTagged, 212),
                                           std::make_tuple(Form::kTagged, 99),
                                           std::make_tuple(Form::kFast, 212),
                                           std::make_tuple(Form::kFast, 150),
                                           std::make_tuple(Form::kFast, 99),
                                           std::make_tuple(Form::kFast, OxStream::kUnknownVersion)),
                         [](const auto& info) {
                             return std::string(form_name(std::get<0>(info.param))) +
                                    version_name(std::get<1>(info.param));
                         });

// Mode 0 replaces the held entries. Mode 1 updates n1 and appends n3. Mode 2 updates n1 and drops
// n3. Mode 3 appends without matching, so n1 stands twice and the first keeps its 2 cpus.
TEST(AttributedListTest, UpdateModesMergeWithWhatIsHeld) {
    struct Case {
        int mode;
        std::vector<string> names;
        int n1Cpus;
    };
    // The sender has n1 (16 cpus) and n3; the receiver holds n1 (2 cpus) and n2.
    const std::vector<Case> cases = {
        {0, {"n1", "n3"}, 16},
        {1, {"n1", "n2", "n3"}, 16},
        {2, {"n1", "n2"}, 16},
        {3, {"n1", "n2", "n1", "n3"}, 2},
    };
    for (Form form : {Form::kTagged, Form::kFast}) {
        for (const Case& c : cases) {
            MachineList sent;
            add(sent, "n1", 16, 3);
            add(sent, "n3", 1, 0);
            MachineList held;
            add(held, "n1", 2, 0);
            add(held, "n2", 2, 0);
            // Counted with both lists filled, four machines from this test. Mode 2 leaves the
            // receiver with its two, so the machine made to read past n3 must be gone again for
            // the number to match.
            const int live = g_live_fake_machines;
            ASSERT_TRUE(read_list(held, write_list(sent, form, 212, c.mode), form, 212)) << "mode " << c.mode;
            EXPECT_EQ(names(held), c.names) << "mode " << c.mode;
            MachineList::cursor_t cur = nullptr;
            EXPECT_EQ(held.first(cur)->cpus_, c.n1Cpus) << "mode " << c.mode;
            if (c.mode == 2) {
                EXPECT_EQ(g_live_fake_machines, live) << "scratch entries are freed";
            }
        }
    }
}

TEST(AttributedListTest, LocateFlagFindsKnownMachinesOrFails) {
    // With the locate flag set, the reader takes the machine from this registry instead of making
    // one, and fails on a name the registry lacks.
    FakeMachine::remember(new FakeMachine("known", 1));
    for (Form form : {Form::kTagged, Form::kFast}) {
        MachineList sent;
        sent.setLocate(1);
        add(sent, "known", 32, 3);
        MachineList back;
        ASSERT_TRUE(read_list(back, write_list(sent, form, 212), form, 212));
        ASSERT_EQ(back.count(), 1);
        MachineList::cursor_t cur = nullptr;
        FakeMachine* m = back.first(cur);
        // The registered machine began with 1 cpu; the entry's body is read into that same object,
        // so the registry sees the 32 too.
        EXPECT_EQ(m->cpus_, 32);
        EXPECT_EQ(m->ref_count(), 2);  // the registry's and the list's

        add(sent, "unknown", 1, 0);
        MachineList fails;
        EXPECT_FALSE(read_list(fails, write_list(sent, form, 212), form, 212));
        EXPECT_EQ(names(fails), std::vector<string>{"known"});  // entries read until then stay
    }
    // Empties the registry so that its reference does not keep the machine alive into later tests
    // that count live machines.
    FakeMachine::forget_all();
}

// The bytes of a list whose one entry "n1" has a body naming its record n9: the key's name comes first,
// the body's second.
std::vector<char> renaming_entry(Form form, int mode) {
    MachineList sent;
    add(sent, "n1", 4, 3);
    std::vector<char> bytes = write_list(sent, form, 212, mode);
    const std::string text(bytes.begin(), bytes.end());
    // Starts past the two characters of the first match, which is the key, so the second match is
    // the name inside the body.
    const size_t body = text.find("n1", text.find("n1") + 2);
    EXPECT_NE(body, std::string::npos);
    // Swapping one digit keeps the length, so the lengths and framing in the record still hold and
    // just the name differs. The check is repeated because EXPECT_NE does not stop the function.
    if (body != std::string::npos) bytes[body + 1] = '9';
    return bytes;
}

TEST(AttributedListTest, EntryWhoseBodyRenamesItsRecordIsRefused) {
    for (Form form : {Form::kTagged, Form::kFast}) {
        const int live = g_live_fake_machines;
        {
            MachineList back;
            EXPECT_FALSE(read_list(back, renaming_entry(form, 0), form, 212)) << form_name(form);
            EXPECT_EQ(back.count(), 0) << "no record is kept under a name it does not carry";
        }
        EXPECT_EQ(g_live_fake_machines, live);
        // Mode 1: the held entry is matched by its key and read in place; the rename fails the read too.
        MachineList held;
        add(held, "n1", 2, 0);
        EXPECT_FALSE(read_list(held, renaming_entry(form, 1), form, 212)) << form_name(form);
    }
}

TEST(AttributedListTest, TruncatedInputFailsWithoutHalfMadeEntries) {
    for (Form form : {Form::kTagged, Form::kFast}) {
        MachineList sent;
        add(sent, "a", 1, 3);
        add(sent, "b", 2, 3);
        std::vector<char> bytes = write_list(sent, form, 212);
        std::vector<uint32_t> words = record_words(bytes);
        const int live = g_live_fake_machines;
        // Stops one word short of the full record, so each cut lacks at least the last word and
        // must fail, even when both entries have arrived whole.
        for (size_t cut = 0; cut < words.size(); ++cut) {
            // The cut words are framed anew as a complete record, so the failure comes from
            // missing content and not from a broken frame.
            RecordBuilder rb;
            for (size_t k = 0; k < cut; ++k) rb.i(int(words[k]));
            MachineList back;
            EXPECT_FALSE(read_list(back, rb.bytes(), form, 212)) << "cut at word " << cut;
            MachineList::cursor_t cur = nullptr;
            for (FakeMachine* m = back.first(cur); m; m = back.next(cur))
                EXPECT_TRUE(m->name_ == "a" || m->name_ == "b");
        }
        EXPECT_EQ(g_live_fake_machines, live);
    }
}

TEST(AttributedListTest, FetchAndInsertOfTheLocateFlag) {
    MachineList list;
    list.insert(kSpecAttributedListLocate, Element::allocate_int(1));
    EXPECT_EQ(list.locate(), 1);
    Element* e = list.fetch(kSpecAttributedListLocate);
    int v = 0;
    ASSERT_TRUE(e && e->to_int(v));
    EXPECT_EQ(v, 1);
    // fetch hands out an element that the caller must release.
    e->deallocate();
    EXPECT_EQ(list.fetch(kSpecAttributedListUpdateMode), nullptr);
    // An unknown specification is accepted with 1 here, whereas ContextList answers 0.
    EXPECT_EQ(list.insert(OX_Specification(kSpecTestFirst + 77), Element::allocate_int(5)), 1);
}

TEST(AttributedListTest, ReferencesAreDroppedWithTheAssociation) {
    auto* m = new FakeMachine("r");
    // The test's own reference keeps the machine alive after remove and after the list is gone, so
    // its count can still be read.
    m->get_ref("test");
    {
        MachineList list;
        list.insert_last(m);
        EXPECT_EQ(m->ref_count(), 2);
        ASSERT_NE(list.attribute_of(m), nullptr);
        EXPECT_EQ(list.attribute_of(m)->ref_count(), 1);
        EXPECT_EQ(list.remove(m), 1);
        EXPECT_EQ(list.remove(m), 0);
        // Inserted again so that the list's destructor, and not just remove, has a reference to
        // drop.
        list.insert_last(m);
    }
    EXPECT_EQ(m->ref_count(), 1);
    m->rel_ref("test");
}

}  // namespace
