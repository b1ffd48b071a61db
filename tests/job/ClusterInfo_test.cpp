// A job's multicluster information travels whole in both forms and starts empty.
#include "job/ClusterInfo.h"

#include <gtest/gtest.h>

#include "stream/OxStream.h"

namespace {

// Writes one filled record in each form and reads it into another that already holds something,
// then compares field by field.
TEST(ClusterInfoTest, StartsEmptyAndRoundTripsInBothForms) {
    ClusterInfo empty;
    EXPECT_TRUE(empty.scheduling_cluster_.empty());
    EXPECT_EQ(empty.remote_job_, 0);
    EXPECT_EQ(empty.requested_clusters_.size(), 0);

    ClusterInfo info;
    info.scheduling_cluster_ = "m";
    info.submitting_cluster_ = "m";
    info.sending_cluster_ = "a";
    info.submitting_user_ = "alice";
    info.host_ = "m1";
    info.remote_job_ = 1;
    // A negative number, so a form that lost the sign would show up.
    info.metric_request_ = -3;
    info.requested_clusters_.insert("a");
    info.requested_clusters_.insert("b");
    info.host_list_.insert("m1");
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "full form");
        OxMemoryStream w;
        ASSERT_TRUE(fast ? info.routeFastPath(w) : info.route(w));
        ASSERT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        // Turns the stream to reading; the route calls serve both directions, so this has to come
        // first.
        r.decode();
        ClusterInfo back;
        // A record already holding lists gets the sent ones, not both.
        back.requested_clusters_.insert("stale");
        ASSERT_TRUE(fast ? back.routeFastPath(r) : back.route(r));
        EXPECT_STREQ(back.scheduling_cluster_.c_str(), "m");
        EXPECT_STREQ(back.sending_cluster_.c_str(), "a");
        EXPECT_STREQ(back.submitting_user_.c_str(), "alice");
        EXPECT_STREQ(back.host_.c_str(), "m1");
        EXPECT_EQ(back.remote_job_, 1);
        EXPECT_EQ(back.metric_request_, -3);
        // Two, not three: the stale entry is gone. It is an ASSERT because the next line indexes
        // the second entry, which also shows that the order is kept.
        ASSERT_EQ(back.requested_clusters_.size(), 2);
        EXPECT_STREQ(back.requested_clusters_[1].c_str(), "b");
        EXPECT_EQ(back.host_list_.size(), 1);
        // A list that was never filled arrives empty, without upsetting the fields around it.
        EXPECT_EQ(back.schedd_history_.size(), 0);
    }
}

}  // namespace
