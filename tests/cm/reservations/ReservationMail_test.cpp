// The reservation mail: its recipients, the setup error and mode reset texts, and its send after the fact.
#include "cm/reservations/ReservationMail.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "net/Security.h"

namespace {

// Checks the text, the recipients and the delayed delivery of reservation mail without running a
// mail program. The fixture installs a security policy with two administrators and builds a
// reservation on four nodes, owned by the user running the test. Some tests build a message
// directly and compare its text. The last one also queues a mail through the reservation and
// flushes it into a recording transport, which keeps each message as one string of recipients,
// subject and body parted by bars.
class Recording : public MailTransport {
  public:
    int deliver(const std::vector<string>& recipients, const string& subject, const string& body) override {
        std::string to;
        for (const string& r : recipients) to += std::string(r.c_str()) + ",";
        sent.push_back(to + "|" + subject.c_str() + "|" + body.c_str());
        return 0;
    }
    std::vector<std::string> sent;
};

class ReservationMailTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The owner has to be a real account, since other names are dropped from the recipients,
        // and the running user exists on whatever host runs the test.
        me_ = ::getpwuid(::getuid())->pw_name;
        // The policy is global to the process, so TearDown puts an empty one back for later tests.
        setSecurityPolicy(SecurityPolicy{"oxbar", {"adm1", "adm2"}});
        r_ = new cmReservation();
        r_->get_ref(nullptr);
        r_->reservation_id_ = "node1.7.r";
        r_->owner_ = me_.c_str();
        r_->schedd_host_ = "node1";
        r_->start_time_ = 1711713600;
        // The insertion order matters: the status list of the setup error mail refers to these
        // nodes by position.
        for (const char* n : {"m1", "m2", "m3", "m4"}) r_->reserved_nodes_.insert(n);
    }
    void TearDown() override {
        setSecurityPolicy(SecurityPolicy{});
        r_->rel_ref(nullptr);
    }
    std::string me_;
    cmReservation* r_ = nullptr;
};

TEST_F(ReservationMailTest, RecipientsAreTheAdministratorsThenAnOwnerThatIsAUser) {
    std::vector<string> to = reservation_mail_recipients(string(me_.c_str()));
    ASSERT_EQ(to.size(), 3u);
    EXPECT_EQ(to[0], string("adm1"));
    EXPECT_EQ(to[2], string(me_.c_str()));
    // Not a user name: never an argument of the mail program.
    EXPECT_EQ(reservation_mail_recipients("-oevil").size(), 2u);
    // Without administrators the owner is the only recipient left.
    setSecurityPolicy(SecurityPolicy{"oxbar", {}});
    EXPECT_EQ(reservation_mail_recipients(string(me_.c_str())).size(), 1u);
}

TEST_F(ReservationMailTest, SetupErrorMailNamesEachUnavailableMachineThenTheInvadingSteps) {
    // ctime_r needs at least 26 bytes and ends its text with a newline, which is why the expected
    // text goes on after the time without one.
    char when[64];
    const time_t start = static_cast<time_t>(r_->start_time_);
    ::ctime_r(&start, when);
    // The codes match m1 to m4 by position: 0 is available and stays unlisted, 1 and 3 have their
    // own messages, and 9 has none and shows as UNKNOWN.
    const ReservationMail m = setup_error_mail(*r_, {0, 1, 3, 9}, "node1.4.0\nnode1.5.0\n", "");
    EXPECT_NE(std::string(m.subject.c_str()).find(": 2544-800 Action Required for Reservation node1.7.r"),
              std::string::npos);
    const std::string body = m.body.c_str();
    const std::string head = std::string("Reservation \"node1.7.r\" (owner=") + me_ +
                             ")\nis scheduled to start at " + when +
                             "and one or more reserved resources are not available for use.\n\n"
                             "The following machines are not available:\n\n";
    EXPECT_NE(body.find(head), std::string::npos) << body;
    const std::string rest =
        "   m2:\t2544-802 This machine is not in the Central Manager's machine list.\n"
        "   m3:\t2544-804 One or more nonpreemptable steps are running.\n"
        "   m4:\tUNKNOWN\n"
        "2544-813 The following nonpreemptable steps are running:\n\n"
        "node1.4.0\nnode1.5.0\n";
    // Comparing the tail also proves that nothing follows the list of steps.
    EXPECT_EQ(body.substr(body.size() - rest.size()), rest) << body;
    EXPECT_EQ(body.find("m1:"), std::string::npos);
}

TEST_F(ReservationMailTest, ModeResetMailNamesBothModesAndIsSentOnlyWhenAsked) {
    r_->state_ = RESERVATION_SETUP;
    r_->mode_ = 0;
    // The argument is the mode before the reset, while the mode now in the record, 0, is printed
    // as DEFAULT.
    const ReservationMail m = mode_reset_mail(*r_, RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE);
    EXPECT_EQ(std::string(m.body.c_str()),
              "2544-809 Reservation node1.7.r was received from the\nSchedd on node1 in state SETUP\nwith "
              "mode SHARED "
              "REMOVE_ON_IDLE after a Central Manager restart.\nThe reservation's mode has been set to "
              "DEFAULT.\nThe "
              "mode can be restored to its previous value using the oxchres command.\n");
    Recording t;
    // This call only queues the mail. send_reservation_mail delivers it and empties the queue, so
    // the second flush sends nothing.
    r_->modeResetMail(RESERVATION_SHARED);
    EXPECT_TRUE(t.sent.empty());
    send_reservation_mail(&t);
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].substr(0, t.sent[0].find('|')), "adm1,adm2," + me_ + ",");
    send_reservation_mail(&t);
    EXPECT_EQ(t.sent.size(), 1u);
}

}  // namespace
