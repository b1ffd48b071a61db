// Hashtable and next_prime: prime sizes, growth at the threshold, replacement, iteration, ownership.
#include "util/Hashtable.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <ostream>
#include <set>

#include "util/Primes.h"
#include "util/String.h"

namespace {

// Checks the prime table behind the bucket counts, the hash that picks a bucket, and then
// Hashtable, which joins the two. An insert that would bring the count to the threshold first
// moves the table to the next prime, and the new threshold is 0.75 of that prime, cut to a whole
// number. The first two parts run mostly from value tables; the rest drives tables through insert,
// find, remove and iteration. Exact bucket counts are asserted, so a change to the primes or the
// rounding shifts many expected numbers.
struct PrimeCase {
    uint64_t n;
    uint64_t expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// PrimeCase.
void PrintTo(const PrimeCase& c, std::ostream* os) { *os << c.n; }

class NextPrimeTest : public ::testing::TestWithParam<PrimeCase> {};

TEST_P(NextPrimeTest, SmallestEntryNotBelow) { EXPECT_EQ(next_prime(GetParam().n), GetParam().expected); }

// An exact entry stays (17 gives 17) and one more moves on (18 gives 47). Above the last entry
// there is nothing larger, so the result is that entry even though it is below n.
INSTANTIATE_TEST_SUITE_P(Table, NextPrimeTest,
                         ::testing::Values(PrimeCase{0, 17}, PrimeCase{1, 17}, PrimeCase{17, 17}, PrimeCase{18, 47},
                                           PrimeCase{19, 47}, PrimeCase{47, 47}, PrimeCase{48, 113},
                                           PrimeCase{114, 383}, PrimeCase{1624299624, 3246913403},
                                           PrimeCase{3246913403, 3246913403}, PrimeCase{3246913404, 3246913403},
                                           PrimeCase{std::numeric_limits<uint64_t>::max(), 3246913403}));

TEST(PrimesTable, EachEntryLeadsToTheNext) {
    ASSERT_EQ(primes.size(), 27U);
    EXPECT_EQ(primes.front(), 17U);
    EXPECT_EQ(primes.back(), 3246913403U);
    for (size_t i = 0; i + 1 < primes.size(); ++i) {
        EXPECT_LT(primes[i], primes[i + 1]);
        EXPECT_EQ(next_prime(primes[i]), primes[i]);
        EXPECT_EQ(next_prime(primes[i] + 1), primes[i + 1]);  // the growth step of a table
    }
}

struct HashCase {
    string key;
    uint64_t expected;
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.expected; }

class StringHashTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(StringHashTest, FiveTimesPlusByte) { EXPECT_EQ(hashfunction<string>{}(GetParam().key), GetParam().expected); }

// For "abc": 97, then 97 * 5 + 98 = 583, then 583 * 5 + 99 = 3014. In the last case the NUL adds 0
// but still multiplies by 5, so the hash has to run over the length and not stop at the NUL.
INSTANTIATE_TEST_SUITE_P(Table, StringHashTest,
                         ::testing::Values(HashCase{"", 0}, HashCase{"a", 97}, HashCase{"abc", 3014},
                                           HashCase{"\xff", 255},  // bytes count as unsigned
                                           HashCase{string("a\0b", 3), 97 * 25 + 98}));

TEST(StringHash, WrapsAtSixtyFourBits) {
    // The key is longer than 28 bytes, and 5 to the 28th is already above 2 to the 64th, so the
    // early bytes are sure to overflow. Unsigned arithmetic makes that a defined wrap.
    string key(std::string_view("the quick brown fox jumps over the lazy dog, twice over"));
    uint64_t h = 0;
    for (char c : key.view()) h = h * 5 + static_cast<unsigned char>(c);
    EXPECT_EQ(hashfunction<string>{}(key), h);
    // A negative int widens with its sign: -1 becomes 64 set bits, not 32.
    EXPECT_EQ(hashfunction<int>{}(-1), std::numeric_limits<uint64_t>::max());
}

TEST(Hashtable, DefaultSizesAndNegativeInitialSize) {
    // The 19 is only a request: the next prime is 47, and 47 * 0.75 = 35.25 gives 35.
    Hashtable<string, int> t(19, 0.75f);
    EXPECT_EQ(t.bucket_count(), 47U);
    EXPECT_EQ(t.threshold(), 35U);
    // A negative request takes the smallest prime; 17 * 0.75 = 12.75 is cut to 12. Turned into an
    // unsigned number unchecked, -5 would ask for the largest prime.
    Hashtable<int, int> small(-5, 0.75f);
    EXPECT_EQ(small.bucket_count(), 17U);
    EXPECT_EQ(small.threshold(), 12U);
}

TEST(Hashtable, GrowsWhenNextCountReachesThreshold) {
    Hashtable<string, int> t(19, 0.75f);
    for (int i = 0; i < 34; ++i) t.insert(string::format("k%d", i), i);
    EXPECT_EQ(t.bucket_count(), 47U);
    // Held across the rehash below, to show that a pointer from find survives growth.
    int* first = t.find("k0");
    ASSERT_NE(first, nullptr);
    t.insert("k34", 34);  // count + 1 = 35 reaches the threshold: rehash first
    EXPECT_EQ(t.bucket_count(), 113U);
    EXPECT_EQ(t.threshold(), 84U);
    EXPECT_EQ(t.count(), 35U);
    EXPECT_EQ(t.find("k0"), first);  // entries never move
    for (int i = 0; i < 35; ++i) {
        int* v = t.find(string::format("k%d", i));
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i);
    }
    // The thresholds on the way are 84, 287 and 557; 1583 buckets allow up to 1187, so 1000
    // entries stop there.
    for (int i = 35; i < 1000; ++i) t.insert(string::format("k%d", i), i);
    EXPECT_EQ(t.bucket_count(), 1583U);  // 47, 113, 383, 743, 1583
    EXPECT_EQ(*t.find("k999"), 999);
    EXPECT_EQ(t.find("k1000"), nullptr);
}

TEST(Hashtable, ReplacingKeepsCountAndMayStillRehash) {
    Hashtable<string, string> t(19, 0.75f);
    for (int i = 0; i < 34; ++i) t.insert(string::format("k%d", i), "old");
    // The threshold test counts one more entry even when the key is already present: 34 + 1 = 35
    // triggers the rehash, while the count stays 34.
    t.insert("k3", "a replacement text longer than the inner buffer");
    EXPECT_EQ(t.count(), 34U);
    EXPECT_EQ(t.bucket_count(), 113U);
    EXPECT_EQ(*t.find("k3"), "a replacement text longer than the inner buffer");
}

TEST(Hashtable, KeysFromTheWireAreExactBytes) {
    Hashtable<string, int> t(19, 0.75f);
    // The explicit length keeps the NUL and the x in the key, which must stay distinct from plain
    // "node".
    string with_nul("node\0x", 6);
    t.insert(with_nul, 1);
    t.insert("node", 2);
    t.insert("\xe9\xff\x80", 3);
    EXPECT_EQ(*t.find(with_nul), 1);
    EXPECT_EQ(*t.find("node"), 2);
    EXPECT_EQ(*t.find("\xe9\xff\x80"), 3);
    EXPECT_EQ(t.find(string("node\0y", 6)), nullptr);
    EXPECT_EQ(t.find(""), nullptr);
}

TEST(Hashtable, IterationVisitsBucketsInOrder) {
    Hashtable<string, bool> t(19, 0.75f);
    EXPECT_TRUE(t.begin() == t.end());
    t.insert("zz", true);
    t.insert("", false);  // hash 0: bucket 0, so the first entry met
    EXPECT_EQ(t.begin()->key, "");
    std::set<std::string_view> seen;
    uint64_t last_bucket = 0;
    for (auto it = t.begin(); it != t.end(); ++it) {
        // The stored hash modulo the current bucket count gives the entry's bucket, which may
        // repeat or rise during the walk but not fall.
        uint64_t bucket = it->hash % t.bucket_count();
        EXPECT_GE(bucket, last_bucket);
        last_bucket = bucket;
        seen.insert(it->key.view());
    }
    EXPECT_EQ(seen, (std::set<std::string_view>{"", "zz"}));
}

TEST(Hashtable, IntegerKeysAndRemoval) {
    Hashtable<int, int> t(19, 0.75f);
    std::map<int, int> model;
    // 134 keys from -200 to 199, enough to pass the thresholds 35 and 84, so negative keys also go
    // through rehashes.
    for (int i = -200; i < 200; i += 3) {
        t.insert(i, i * 2);
        model[i] = i * 2;
    }
    EXPECT_TRUE(t.remove(-200));
    EXPECT_FALSE(t.remove(-200));
    EXPECT_FALSE(t.remove(2));  // never inserted
    model.erase(-200);
    EXPECT_EQ(t.count(), model.size());
    std::map<int, int> walked;
    for (auto& e : t) walked[e.key] = e.value;
    EXPECT_EQ(walked, model);
    // Emptying a bucket by removal keeps iteration sound.
    for (auto& [k, v] : model) EXPECT_TRUE(t.remove(k));
    EXPECT_TRUE(t.begin() == t.end());
    t.insert(5, 5);
    EXPECT_EQ(*t.find(5), 5);
}

struct Owned {
    int id;
};

TEST(Hashtable, DestructorLeavesPointerValues) {
    auto* a = new Owned{1};
    auto* b = new Owned{2};
    {
        // Both tables end with this inner scope while a and b still live; had a table deleted its
        // pointers, the read of a->id below would touch freed memory.
        Hashtable<string, Owned*> t(19, 0.75f);
        t.insert("a", a);
        t.insert("b", b);
        Hashtable<Owned*, int> by_pointer(19, 0.75f);
        by_pointer.insert(a, 1);
        EXPECT_EQ(*by_pointer.find(a), 1);
        EXPECT_EQ(by_pointer.find(b), nullptr);
    }
    EXPECT_EQ(a->id + b->id, 3);  // still owned by us; ASan reports a double free otherwise
    delete a;
    delete b;
}

}  // namespace
