// The active schedd list: the rotation of the public schedds, the reply of GetActiveSchedds, the request
// interval's doubling and cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/Element.h"
#include "master/ScheddList.h"
#include "stream/OxStream.h"

namespace {

// Exercises the schedd list directly for its rotation, and through a GetActiveSchedds transaction
// whose replies are built in memory. The list remembers where the next answer starts, so the order
// of activePublicSchedds calls within a test matters. Names are converted to std::string so that
// whole answers can be compared at once, order included.
std::vector<std::string> names(const std::vector<string>& v) {
    std::vector<std::string> out;
    for (const string& s : v) out.emplace_back(s.c_str());
    return out;
}

using V = std::vector<std::string>;

TEST(ActiveScheddList, PublicScheddsRotateAndOthersAreSkipped) {
    ActiveScheddList list;
    list.set({{"A", true}, {"x", false}, {"B", true}, {"C", true}});
    EXPECT_EQ(names(list.activePublicSchedds()), (V{"A", "B", "C"}));
    // Each answer holds the same public names but starts one further on; with three of them the
    // fourth call is back at A. The skipped x does not use up a turn.
    EXPECT_EQ(names(list.activePublicSchedds()), (V{"B", "C", "A"}));
    EXPECT_EQ(names(list.activePublicSchedds()), (V{"C", "A", "B"}));
    EXPECT_EQ(names(list.activePublicSchedds()), (V{"A", "B", "C"}));
}

TEST(ActiveScheddList, NoPublicScheddAnswersEmptyAndRestartsAtTheFirst) {
    ActiveScheddList list;
    EXPECT_TRUE(list.activePublicSchedds().empty());
    list.set({{"x", false}, {"y", false}});
    EXPECT_TRUE(list.activePublicSchedds().empty());
    // With nobody public the index falls back to -1, and the next list is answered from its first
    // public entry.
    EXPECT_EQ(list.rotationIndex(), -1);
    list.set({{"A", true}, {"y", false}, {"B", true}});
    EXPECT_EQ(names(list.activePublicSchedds()), (V{"A", "B"}));
}

TEST(ScheddListInterval, DoublesFromFiveSecondsUpToTenMinutes) {
    std::vector<int> seen;
    int ms = 5000;
    for (int i = 0; i < 10; ++i) {
        seen.push_back(ms);
        ms = next_schedd_list_interval(ms);
    }
    // Doubling 320000 would give 640000, so the cap of 600000 applies, and the value then stays
    // there.
    EXPECT_EQ(seen, (std::vector<int>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000, 600000}));
    // Just under the cap, doubling gives 1199998, which is cut to 600000 too.
    EXPECT_EQ(next_schedd_list_interval(599999), 600000);
}

// These two functions stand in for the machine lookups: A and B are known, but only A is public.
bool known(const string& n) { return n == "A" || n == "B"; }
bool public_of(const string& n) { return n == "A"; }

// The reply as the resource manager writes it: string elements, then an integer element.
void reply(OxMemoryStream& out, const std::vector<std::string>& hosts) {
    for (const std::string& h : hosts) {
        Element* e = Element::allocate_string(h.c_str());
        out.route(static_cast<Element* const&>(e));
        Element::discard(e);
    }
    Element* end = Element::allocate_int(0);
    out.route(static_cast<Element* const&>(end));
    Element::discard(end);
    out.endofrecord(TRUE);
}

TEST(GetActiveSchedds, KnownMachinesReplaceTheListUnknownOnesLeaveIt) {
    ActiveScheddList list;
    // One transaction reads all three replies, so what the first leaves in the list is what the
    // later ones must preserve.
    GetActiveScheddsOutboundTransaction t(list, &known, &public_of);
    {
        OxMemoryStream out;
        reply(out, {"A", "nowhere", "B"});
        OxMemoryStream in(out.bytes().data(), out.bytes().size());
        EXPECT_TRUE(t.readReply(in));
    }
    // Three names came in and nowhere was dropped. B counts in the size but, not being public, is
    // missing from the answer below.
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(names(list.activePublicSchedds()), (V{"A"}));
    {
        OxMemoryStream out;
        reply(out, {"nowhere", "elsewhere"});
        OxMemoryStream in(out.bytes().data(), out.bytes().size());
        // A complete reply without a known name still reads as a success; it just does not empty
        // the list.
        EXPECT_TRUE(t.readReply(in));
    }
    EXPECT_EQ(list.size(), 2);
    // A reply cut short keeps the list as well.
    {
        OxMemoryStream out;
        reply(out, {"A"});
        // Eight bytes end the data before the reply is complete. Had the lone A been accepted, the
        // size would have dropped to 1.
        std::vector<char> cut(out.bytes().begin(), out.bytes().begin() + 8);
        OxMemoryStream in(cut.data(), cut.size());
        EXPECT_FALSE(t.readReply(in));
    }
    EXPECT_EQ(list.size(), 2);
}

TEST(GetScheddList, AnswerIsOneArrayOfNames) {
    OxMemoryStream out;
    ASSERT_TRUE(write_schedd_list(out, {"A", "B"}));
    OxMemoryStream in(out.bytes().data(), out.bytes().size());
    Element* e = nullptr;
    // The decoded element belongs to the test, which discards it. Its type shows the names travel
    // inside one array, not as separate strings.
    ASSERT_TRUE(Element::route_decode(in, e));
    EXPECT_EQ(e->type(), OX_ARRAY);
    Element::discard(e);
}

}  // namespace
