// The Control record: what the client writes the master reads back, and a class count beyond the bound
// fails before anything is allocated for it.
#include <gtest/gtest.h>

#include "net/CtlParms.h"
#include "stream/OxStream.h"

// Sends a record through an in-memory stream and back with the same route() call, which writes to
// an empty stream and reads from one built over bytes. The bound test writes the leading fields by
// hand, so it depends on their order: command, user, uid, class count.
TEST(CtlParmsTest, RoundTripsEveryField) {
    CtlParms out;
    out.command = CtlParms::DRAINCLASS;
    out.userName = "alice";
    out.uid = 1234;
    out.classes = {"small", "large"};
    out.text = "note";
    OxMemoryStream w;
    ASSERT_TRUE(out.route(w));
    ASSERT_TRUE(w.endofrecord(TRUE));
    OxMemoryStream r(w.bytes().data(), w.bytes().size());
    CtlParms in;
    ASSERT_TRUE(in.route(r));
    EXPECT_EQ(CtlParms::DRAINCLASS, in.command);
    EXPECT_STREQ("alice", in.userName.c_str());
    EXPECT_EQ(1234, in.uid);
    ASSERT_EQ(2u, in.classes.size());
    EXPECT_STREQ("large", in.classes[1].c_str());
    EXPECT_STREQ("note", in.text.c_str());
}

TEST(CtlParmsTest, ClassCountBeyondTheBoundIsRefused) {
    // A negative count, the first one past the bound, and the largest int.
    for (int count : {-1, CtlParms::kMaxClasses + 1, 0x7fffffff}) {
        OxMemoryStream w;
        int command = CtlParms::RESUMECLASS, uid = 0;
        string user("root");
        ASSERT_TRUE(w.route(command) && w.route(user) && w.route(uid) && w.route(count));
        ASSERT_TRUE(w.endofrecord(TRUE));
        OxMemoryStream r(w.bytes().data(), w.bytes().size());
        CtlParms in;
        EXPECT_FALSE(in.route(r)) << count;
        // No names follow the count, so an empty vector shows it was not sized from the count.
        EXPECT_TRUE(in.classes.empty()) << count;
    }
}

TEST(CtlParmsTest, OnlyTableCodesHaveNames) {
    EXPECT_STREQ("RECONFIG", CtlParms::commandName(3));
    EXPECT_STREQ("DUMPLOGS", CtlParms::commandName(19));
    // Code 19 has a name though 16 to 18 do not, so a plain range check would not do.
    for (int code : {0, 9, 16, 17, 18, 20, -1}) EXPECT_EQ(nullptr, CtlParms::commandName(code)) << code;
}
