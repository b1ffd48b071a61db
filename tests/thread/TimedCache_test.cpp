// TimedCache on the fake clock: an entry lives one lifetime and no longer, and a full cache starts again.
#include "thread/TimedCache.h"

#include <gtest/gtest.h>

#include <string>

#include "thread/Clock.h"

namespace {

TEST(TimedCacheTest, EntryIsServedForOneLifetimeThenAskedAgain) {
    FakeClock clock;
    TimedCache<int, std::string> cache("test look-ups", 5000);
    std::string v;
    EXPECT_FALSE(cache.get(1, &v));
    cache.put(1, "alice");
    clock.advance(4999);
    ASSERT_TRUE(cache.get(1, &v));
    EXPECT_EQ(v, "alice");
    // A changed entry is seen once the lifetime has passed: the stale one is gone, not served.
    clock.advance(1);
    EXPECT_FALSE(cache.get(1, &v));
    cache.put(1, "alice2");
    ASSERT_TRUE(cache.get(1, &v));
    EXPECT_EQ(v, "alice2");
    // Stored again, it lives a full lifetime from then.
    clock.advance(3000);
    cache.put(1, "alice3");
    clock.advance(3000);
    ASSERT_TRUE(cache.get(1, &v));
    EXPECT_EQ(v, "alice3");
    cache.clear();
    EXPECT_FALSE(cache.get(1, &v));
}

TEST(TimedCacheTest, FullCacheStartsAgainInsteadOfGrowing) {
    FakeClock clock;
    TimedCache<int, int> cache("test look-ups", 5000, 2);
    cache.put(1, 10);
    cache.put(2, 20);
    cache.put(2, 21);  // a key already kept replaces its value without a clear
    int v = 0;
    ASSERT_TRUE(cache.get(1, &v));
    cache.put(3, 30);
    EXPECT_FALSE(cache.get(1, &v));
    EXPECT_FALSE(cache.get(2, &v));
    ASSERT_TRUE(cache.get(3, &v));
    EXPECT_EQ(v, 30);
}

}  // namespace
