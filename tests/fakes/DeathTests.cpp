// Every test binary runs its death tests in the "threadsafe" style: the child runs the binary again up to the
// death statement instead of going on from a fork of a process whose other threads (a daemon's, the log's)
// may hold a lock at the moment of the fork, which then stays locked in the child for ever.
#include <gtest/gtest.h>

namespace {

class ThreadsafeDeathTests : public testing::Environment {
  public:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Set from an environment, which runs after the flags are parsed: the fast style is never safe here.
[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

}  // namespace
