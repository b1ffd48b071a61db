// The stream form of Vector: layout, exact storage on read, bounded counts, element and record arrays.
#include "stream/VectorRoute.h"

#include <gtest/gtest.h>

#include "fakes/RecordBytes.h"
#include "fakes/TestContexts.h"

namespace {

// route() serves both directions and the stream decides which: one built empty writes, one built
// over bytes reads.
template <class T>
std::vector<char> write_vector(Vector<T>& v) {
    OxMemoryStream w;
    EXPECT_TRUE(v.route(w));
    EXPECT_TRUE(w.endofrecord(TRUE));
    return w.bytes();
}

// The result is returned unchecked, so that tests can also expect a failed read.
template <class T>
int read_vector(Vector<T>& v, const std::vector<char>& bytes) {
    OxMemoryStream r(bytes.data(), bytes.size());
    return v.route(r);
}

TEST(VectorRouteTest, EmptyVectorIsCountAndIncrementOnly) {
    Vector<int> v(0, 7);
    EXPECT_EQ(record_words(write_vector(v)), (std::vector<uint32_t>{0, 7}));
}

TEST(VectorRouteTest, ReadingReplacesTheStorageByExactlyCountSlots) {
    // The target starts with 50 slots and a value at index 10. For n = 3 its capacity must drop to
    // 3, so neither old storage nor old elements may survive the read.
    for (int n : {3, 64, 65, 1000}) {
        Vector<int> sent(0, 2);
        for (int k = 0; k < n; ++k) sent[k] = k * 3;
        Vector<int> got(50, 0);
        got[10] = 1;
        ASSERT_TRUE(read_vector(got, write_vector(sent)));
        EXPECT_EQ(got.size(), n);
        EXPECT_EQ(got.capacity(), n);
        EXPECT_EQ(got.increment(), 2);  // the sender's growth setting
        for (int k = 0; k < n; ++k) ASSERT_EQ(got[k], k * 3);
    }
}

TEST(VectorRouteTest, StringsAndWideNumbersRoundTrip) {
    Vector<string> s(0, 5);
    s[0] = "";
    s[1] = "a longer text than the inner buffer holds";
    Vector<string> s2;
    ASSERT_TRUE(read_vector(s2, write_vector(s)));
    ASSERT_EQ(s2.size(), 2);
    EXPECT_EQ(s2[1], s[1]);
    Vector<uint64_t> u(0, 5);
    u[0] = UINT64_MAX;
    // The words are the count 1, the increment 5, and then two 32-bit words for the single 64-bit
    // number.
    EXPECT_EQ(record_words(write_vector(u)), (std::vector<uint32_t>{1, 5, 0xffffffffu, 0xffffffffu}));
}

TEST(VectorRouteTest, BadCountsFailWithoutAllocatingThem) {
    Vector<int> v;
    RecordBuilder negative;
    negative.i(-1).i(5);
    EXPECT_FALSE(read_vector(v, negative.bytes()));
    RecordBuilder huge;
    // One item above the bound, so the count alone must make the read fail.
    huge.i(NetStream::kMaxArrayItems + 1).i(5);
    const std::vector<char> hugeBytes = huge.bytes();
    EXPECT_FALSE(read_vector(v, hugeBytes));
    // A count within the bound but far beyond the data: fails at the end of the data, keeping what came.
    RecordBuilder truncated;
    truncated.i(NetStream::kMaxArrayItems).i(5).i(1).i(2);
    const std::vector<char> truncatedBytes = truncated.bytes();
    Vector<string> texts;
    EXPECT_FALSE(read_vector(texts, truncatedBytes));
    EXPECT_FALSE(read_vector(v, truncatedBytes));
    // Two integers followed the count, and both are kept. The small capacity shows that storage
    // grows with the data that arrives, not with the announced count.
    EXPECT_EQ(v.size(), 2);
    EXPECT_LT(v.capacity(), 1000);
    // route_size checks the same bound.
    OxMemoryStream r(hugeBytes.data(), hugeBytes.size());
    EXPECT_FALSE(v.route_size(r));
}

TEST(VectorRouteTest, ElementArraysBuildTheirElementsAndRecordArraysAreWriteOnly) {
    Vector<Element*> e(0, 5);
    e[0] = Element::allocate_int(4);
    e[1] = Element::allocate_string("s");
    Vector<Element*> back;
    ASSERT_TRUE(read_vector(back, write_vector(e)));
    ASSERT_EQ(back.size(), 2);
    int v = 0;
    EXPECT_TRUE(back[0]->to_int(v));
    EXPECT_EQ(v, 4);
    // The vector holds bare pointers, so the written elements and those built by the read are each
    // given back by hand.
    for (Element* x : e) x->deallocate();
    for (Element* x : back) x->deallocate();

    TestItem item("r", 2);
    Vector<TestItem*> records(0, 5);
    records[0] = &item;
    std::vector<char> bytes = write_vector(records);
    std::vector<uint32_t> w = record_words(bytes);
    ASSERT_GE(w.size(), 4u);
    // After the count and the increment, the record opens with OX_CONTEXT and its type code.
    EXPECT_EQ(w[0], 1u);
    EXPECT_EQ(w[2], uint32_t(OX_CONTEXT));
    EXPECT_EQ(w[3], uint32_t(kTestItemType));
    Vector<TestItem*> readBack;
    EXPECT_FALSE(read_vector(readBack, bytes));
}

TEST(VectorRouteTest, FreeingEmptiesTheVector) {
    Vector<string> s(0, 5);
    // Writing index 3 of an empty vector makes it four long, the first three strings being empty.
    s[3] = "x";
    OxMemoryStream f;
    // With XDR_FREE the same route() call moves no data and releases the contents.
    f.setOp(XDR_FREE);
    EXPECT_TRUE(s.route(f));
    EXPECT_EQ(s.size(), 0);
}

}  // namespace
