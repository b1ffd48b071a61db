// The step request records: each travels as one context element and comes back whole; the setters refuse
// types out of range.
#include <gtest/gtest.h>

#include "job/Element.h"
#include "net/UserParms.h"
#include "stream/OxStream.h"

namespace {

// Encodes p as an element and decodes it into a fresh record of the same sub-type.
template <typename P>
bool round_trip(P& p, P& back) {
    // Writes through an Element pointer, closes the record, then reads the same bytes back through
    // a second stream. It yields true only if both directions succeed, so callers assert on it
    // before comparing fields.
    OxMemoryStream w;
    Element* e = &p;
    if (!w.route(e) || !w.endofrecord(TRUE)) return false;
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    r.decode();
    // Pointing the target at the caller's record makes the decode fill that object, which is where
    // the tests then look for the values.
    Element* target = &back;
    return Element::route_decode(r, target) == 1;
}

// The setters are given lists of char*, while string literals are const. The cast only bridges the
// types: writing through the result would be undefined behaviour.
char* w(const char* s) {
    return const_cast<char*>(s);
}

TEST(UserParmsTest, EveryRecordRoundTripsItsFields) {
    // No count is passed with a list, so the closing nullptr marks its end: users holds three
    // pointers but arrives as two entries.
    char* users[] = {w("alice"), w("bob"), nullptr};
    char* hosts[] = {w("n1.example"), nullptr};
    char* steps[] = {w("n1.example.12.0"), nullptr};
    char* jobs[] = {w("n1.example.13"), w("n1.example.14"), nullptr};

    OxHoldParms hold, hold2;
    ASSERT_EQ(setOxHoldParms(hold, 2, users, hosts, steps, jobs), 0);
    // The setter has no argument for the requesting user, so the name is put on the record
    // separately, before it is encoded.
    hold.setUserName("alice");
    ASSERT_TRUE(round_trip(hold, hold2));
    EXPECT_EQ(hold2.hold_type_, 2);
    EXPECT_STREQ(hold2.userName().c_str(), "alice");
    ASSERT_EQ(hold2.users_.size(), 2);
    EXPECT_STREQ(hold2.users_[1].c_str(), "bob");
    EXPECT_STREQ(hold2.hosts_[0].c_str(), "n1.example");
    EXPECT_STREQ(hold2.steps_[0].c_str(), "n1.example.12.0");
    ASSERT_EQ(hold2.jobs_.size(), 2);

    OxCancelParms cancel, cancel2;
    // A null list is accepted and leaves its field empty: users_ has size 0 after the trip, while
    // jobs still brings both of its entries.
    ASSERT_EQ(setOxCancelParms(cancel, nullptr, hosts, nullptr, jobs), 0);
    cancel.message_ = "from the scheduler";
    ASSERT_TRUE(round_trip(cancel, cancel2));
    EXPECT_EQ(cancel2.users_.size(), 0);
    EXPECT_STREQ(cancel2.jobs_[1].c_str(), "n1.example.14");
    EXPECT_STREQ(cancel2.message_.c_str(), "from the scheduler");

    OxPrioParms prio, prio2;
    // The value -5 shows that the sign survives encoding; only the type, here 1, is range-checked
    // in these tests.
    ASSERT_EQ(setOxPrioParms(prio, 1, -5, steps, nullptr), 0);
    ASSERT_TRUE(round_trip(prio, prio2));
    EXPECT_EQ(prio2.prio_type_, 1);
    EXPECT_EQ(prio2.prio_value_, -5);
    EXPECT_EQ(prio2.steps_.size(), 1);

    OxFavorjobParms job, job2;
    ASSERT_EQ(setOxFavorjobParms(job, 1, steps, jobs), 0);
    ASSERT_TRUE(round_trip(job, job2));
    EXPECT_EQ(job2.favor_type_, 1);
    EXPECT_EQ(job2.jobs_.size(), 2);

    OxFavoruserParms user, user2;
    ASSERT_EQ(setOxFavoruserParms(user, 0, users), 0);
    ASSERT_TRUE(round_trip(user, user2));
    EXPECT_EQ(user2.favor_type_, 0);
    EXPECT_EQ(user2.users_.size(), 2);
}

TEST(UserParmsTest, ARecordOfAnotherKindIsRefused) {
    OxHoldParms hold;
    OxCancelParms cancel;
    // Within this test the name w is the stream and hides the helper function w above.
    OxMemoryStream w;
    Element* e = &hold;
    ASSERT_TRUE(w.route(e) && w.endofrecord(TRUE));
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    r.decode();
    // The target already exists as a cancel record while the bytes hold a hold record, so the
    // decode has a mismatch to detect and answers 0 instead of 1.
    Element* target = &cancel;
    EXPECT_EQ(Element::route_decode(r, target), 0);
}

TEST(UserParmsTest, SettersRefuseTypesOutOfRange) {
    OxHoldParms hold;
    OxPrioParms prio;
    OxFavorjobParms job;
    OxFavoruserParms user;
    // All lists are null, which the setters accept elsewhere, so the type alone causes the
    // refusal.
    for (int t : {-1, 4}) EXPECT_EQ(setOxHoldParms(hold, t, nullptr, nullptr, nullptr, nullptr), -1) << t;
    for (int t : {-1, 2}) {
        EXPECT_EQ(setOxPrioParms(prio, t, 0, nullptr, nullptr), -1) << t;
        EXPECT_EQ(setOxFavorjobParms(job, t, nullptr, nullptr), -1) << t;
        EXPECT_EQ(setOxFavoruserParms(user, t, nullptr), -1) << t;
    }
}

// The move request keeps its job and cluster; its remote-command record travels when set and stays absent
// when not (a local command's request, whose answer is all the requester learns).
TEST(UserParmsTest, MoveJobRoundTripsWithAndWithoutItsRemoteCommandRecord) {
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote" : "local");
        // Both records are created anew on each pass, so nothing from one case can show up in the
        // other.
        OxMoveJobParms move, back;
        move.job_id_ = "a1.7";
        move.cluster_name_ = "b";
        move.setUserName("admin");
        if (remote) {
            auto* r = new RemoteCmdParms;
            r->orig_cluster_ = "m";
            r->remote_cluster_ = "a";
            r->orig_user_ = "admin";
            r->orig_host_ = "m1";
            r->orig_command_ = 143;
            r->return_port_ = 40123;
            // The record's smart pointer takes ownership here, so r must not be deleted by the
            // test.
            move.remote_cmd_parms_.reset(r);
        }
        ASSERT_TRUE(round_trip(move, back));
        EXPECT_STREQ(back.job_id_.c_str(), "a1.7");
        EXPECT_STREQ(back.cluster_name_.c_str(), "b");
        EXPECT_STREQ(back.userName().c_str(), "admin");
        const RemoteCmdParms* r = back.remote_cmd_parms_.get();
        // Presence must match the case exactly. After this assertion a null r can only mean the
        // local case, which has no further fields to compare.
        ASSERT_EQ(r != nullptr, remote);
        if (!r) continue;
        EXPECT_STREQ(r->orig_cluster_.c_str(), "m");
        EXPECT_STREQ(r->remote_cluster_.c_str(), "a");
        EXPECT_STREQ(r->orig_host_.c_str(), "m1");
        EXPECT_EQ(r->orig_command_, 143);
        EXPECT_EQ(r->return_port_, 40123);
    }
}

}  // namespace
