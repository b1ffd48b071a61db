// ParseConsumableResourceNameCount: accepted statements, refusals with a message, and hostile input.
#include "job/ParseConsumableResourceNameCount.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

namespace {

// Checks two parsers of statements such as Name(value unit) Name(value).
// ParseConsumableResourceNameCount accepts or refuses a statement as a whole, while
// ParseConsumableResourceEntries keeps going past bad names and values and marks them with flags
// on the entry. Both leave the output as it was when they refuse. Tables of texts with expected
// results drive most tests, and a seeded random loop at the end runs both parsers over the same
// text.
constexpr int64_t kMb = int64_t{1} << 20;

TEST(ParseConsumableResourceNameCountTest, AcceptedStatements) {
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, int64_t>> items;
    };
    // A missing unit means megabytes for ConsumableMemory but a plain count for the likes of
    // Licenses. The two largest rows sit just inside the range: 8191 pb is 8191 * 2^50, and one pb
    // more would be 2^63, one above INT64_MAX.
    const std::vector<Case> cases = {
        {"", {}},
        {"   ", {}},
        {"ConsumableCpus(1)", {{"ConsumableCpus", 1}}},
        {"ConsumableCpus(1) ConsumableMemory(512 mb)",
         {{"ConsumableCpus", 1}, {"ConsumableMemory", 512 * kMb}}},
        {"ConsumableMemory(512)", {{"ConsumableMemory", 512 * kMb}}},  // memory without a unit: megabytes
        {"consumablevirtualmemory(2 GB)", {{"consumablevirtualmemory", int64_t{2} << 30}}},
        {"ConsumableLargePageMemory( 4kb )", {{"ConsumableLargePageMemory", 4096}}},
        {"Licenses(3)\tscratch_disk(10gb)", {{"Licenses", 3}, {"scratch_disk", int64_t{10} << 30}}},
        {"_x1(0)", {{"_x1", 0}}},
        {"Big(9223372036854775807)", {{"Big", INT64_MAX}}},
        {"Mem(8191 pb)", {{"Mem", int64_t{8191} << 50}}},
    };
    for (const Case& c : cases) {
        std::vector<ConsumableResourceCount> out;
        string error;
        ASSERT_EQ(ParseConsumableResourceNameCount(c.text, out, error), 0) << c.text << ": " << error;
        ASSERT_EQ(out.size(), c.items.size()) << c.text;
        for (size_t k = 0; k < out.size(); ++k) {
            EXPECT_EQ(out[k].name, c.items[k].first) << c.text;
            EXPECT_EQ(out[k].amount, c.items[k].second) << c.text;
        }
    }
}

TEST(ParseConsumableResourceNameCountTest, RefusalsNameTheFault) {
    // The second text is a fragment to be found in the message. Digits end at the first other
    // character, so 1.5 is read as 1 and then lacks its bracket, while -1 has no amount at all.
    // ConsumableMemory overflows through its implied unit: 2^53 * 2^20 is 2^73. Names that differ
    // only in case count as the same resource.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"ConsumableCpus", "'(' expected"},
        {"ConsumableCpus(", "amount expected"},
        {"ConsumableCpus()", "amount expected"},
        {"ConsumableCpus(-1)", "amount expected"},
        {"ConsumableCpus(1.5)", "')' expected"},
        {"ConsumableCpus(1", "')' expected"},
        {"ConsumableCpus(1)x", "blank expected"},
        {"ConsumableCpus(1)ConsumableMemory(2)", "blank expected"},
        {"1Cpus(1)", "resource name expected"},
        {"Cpus;rm(1)", "'(' expected"},
        {"Mem(1 furlongs)", "unknown unit"},
        {"Mem(1 k b)", "unknown unit"},
        {"Big(9223372036854775808)", "amount too large"},
        {"Mem(8192 pb)", "amount too large"},
        {"ConsumableMemory(9007199254740992)", "amount too large"},  // 2^53 megabytes
        {"Cpus(1) cpus(2)", "resource given twice"},
        {"(1)", "resource name expected"},
    };
    for (auto [text, what] : cases) {
        // Starts with one entry, so that a parser which cleared or extended the output before
        // refusing would be noticed.
        std::vector<ConsumableResourceCount> out = {{"kept", 1}};
        string error;
        EXPECT_EQ(ParseConsumableResourceNameCount(text, out, error), -1) << text;
        // This string class's find returns -1 when the fragment is absent.
        EXPECT_NE(error.find(what), -1) << text << " gave " << error;
        ASSERT_EQ(out.size(), 1u) << text;  // the output is untouched
        EXPECT_EQ(out[0].name, "kept");
    }
}

TEST(ParseConsumableResourceNameCountTest, BoundsOnNamesAndStatements) {
    std::vector<ConsumableResourceCount> out;
    string error;
    std::string name(kMaxResourceNameLength, 'a');
    EXPECT_EQ(ParseConsumableResourceNameCount((name + "(1)").c_str(), out, error), 0);
    // One letter more than the limit is refused, while the line above shows that a name of exactly
    // the limit passes.
    EXPECT_EQ(ParseConsumableResourceNameCount((name + "a(1)").c_str(), out, error), -1);
    EXPECT_NE(error.find("too long"), -1);
    // Blanks alone are a valid empty statement, so nothing but the length can be the reason for
    // this refusal.
    std::string huge(kMaxResourceStatementLength + 1, ' ');
    EXPECT_EQ(ParseConsumableResourceNameCount(huge.c_str(), out, error), -1);
    EXPECT_EQ(ParseConsumableResourceNameCount(nullptr, out, error), 0);
    // The first call left one item here and the refusals did not touch it. A null statement counts
    // as an empty one, and its success replaces the old content with nothing.
    EXPECT_TRUE(out.empty());
}

TEST(ParseConsumableResourceEntriesTest, FlagsTheNameAndTheValueOfEachEntry) {
    using E = ConsumableResourceEntry;
    struct Case {
        const char* text;
        std::vector<std::tuple<const char*, int64_t, unsigned, unsigned>> entries;  // name, amount, flags
    };
    // A bad name still has its amount read, and an invalid value leaves the amount at 0. A value
    // that is too large is cut to INT64_MAX and marked: 8192 pb becomes 9223372036854775807 with
    // kValueCut. For a repeated name the second entry gets the flag and keeps its own amount, and
    // the first stays unmarked.
    const std::vector<Case> cases = {
        {"", {}},
        {"ConsumableCpus(2) ConsumableMemory(1 gb)",
         {{"ConsumableCpus", 2, 0, 0}, {"ConsumableMemory", int64_t{1} << 30, 0, 0}}},
        {"Cpus(1) cpus(2)", {{"Cpus", 1, 0, 0}, {"cpus", 2, E::kNameRepeated, 0}}},
        {"1Cpus(1) Cpus;rm(2)", {{"1Cpus", 1, E::kNameInvalid, 0}, {"Cpus;rm", 2, E::kNameInvalid, 0}}},
        {"Cpus(x) Cpus2(1.5) Mem( ) Big(-1) Disk(1 furlongs)",
         {{"Cpus", 0, 0, E::kValueInvalid},
          {"Cpus2", 0, 0, E::kValueInvalid},
          {"Mem", 0, 0, E::kValueInvalid},
          {"Big", 0, 0, E::kValueInvalid},
          {"Disk", 0, 0, E::kValueInvalid}}},
        {"Big(9223372036854775807) Bigger(9223372036854775808) Mem(8192 pb)",
         {{"Big", INT64_MAX, 0, 0},
          {"Bigger", INT64_MAX, 0, E::kValueCut},
          {"Mem", INT64_MAX, 0, E::kValueCut}}},
    };
    for (const Case& c : cases) {
        std::vector<ConsumableResourceEntry> out;
        string error;
        ASSERT_EQ(ParseConsumableResourceEntries(c.text, out, error), 0) << c.text << ": " << error;
        ASSERT_EQ(out.size(), c.entries.size()) << c.text;
        for (size_t k = 0; k < out.size(); ++k) {
            const auto& [name, amount, nameFlags, valueFlags] = c.entries[k];
            EXPECT_EQ(out[k].name, name) << c.text;
            EXPECT_EQ(out[k].amount, amount) << c.text << " " << name;
            EXPECT_EQ(out[k].nameFlags, nameFlags) << c.text << " " << name;
            EXPECT_EQ(out[k].valueFlags, valueFlags) << c.text << " " << name;
        }
    }
    // What is not items Name(value) at all is a syntax error; the output is untouched.
    for (const char* bad : {"Cpus", "Cpus(1", "(1)", "Cpus(1))", "Cpus((1))", "Cpus(1)x", ")"}) {
        std::vector<ConsumableResourceEntry> out(1);
        string error;
        // A syntax error is reported as 1 here, not as the -1 of ParseConsumableResourceNameCount.
        EXPECT_EQ(ParseConsumableResourceEntries(bad, out, error), 1) << bad;
        EXPECT_FALSE(error.empty()) << bad;
        EXPECT_EQ(out.size(), 1u) << bad;
    }
}

TEST(ParseConsumableResourceNameCountTest, RandomInputNeverCrashes) {
    std::mt19937 rng(7);
    // Mostly characters that occur in valid statements, so that some texts get past the first
    // checks, plus quotes, a control byte and a byte above 127.
    const char alphabet[] = "Cpus(1) mbKG\t\n)(0123456789_-+.,;\"'\\\x01\xff";
    for (int round = 0; round < 5000; ++round) {
        std::string text(rng() % 40, ' ');
        // The size of the array includes the closing zero byte; taking one off keeps it from being
        // picked, since it would end the text early.
        for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
        std::vector<ConsumableResourceCount> out;
        string error;
        int rc = ParseConsumableResourceNameCount(text.c_str(), out, error);
        if (rc == 0) {
            // An accepted statement must not yield a negative amount, which is what a wrapped
            // multiplication by a unit could produce.
            for (const ConsumableResourceCount& c : out) EXPECT_GE(c.amount, 0);
        } else {
            EXPECT_FALSE(error.empty());
        }
        std::vector<ConsumableResourceEntry> entries;
        // The same text goes to the second parser. error may still hold the first parser's
        // message, so just the amounts are checked, including those of flagged entries.
        if (ParseConsumableResourceEntries(text.c_str(), entries, error) == 0) {
            for (const ConsumableResourceEntry& e : entries) EXPECT_GE(e.amount, 0);
        }
    }
}

}  // namespace
