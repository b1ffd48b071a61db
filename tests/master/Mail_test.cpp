// The administrators' mail: the log tail the master reads itself, the three mails, the mail program run
// from an argument vector and the mail log.
#include "master/Mail.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "master/MasterTestUtil.h"

namespace {

// Keeps every mail handed to it.
class RecordingTransport : public MailTransport {
public:
    // The interface hands over string, but the expectations compare with std::string, so each part
    // is copied through c_str(). The copies also outlive the call that delivered them.
    struct Mail {
        std::vector<std::string> to;
        std::string subject;
        std::string body;
    };
    // Returning 0 reports success, so tests using this transport see only what the callers
    // composed, not how they handle a failed delivery.
    int deliver(const std::vector<string>& recipients, const string& subject, const string& body) override {
        Mail m;
        for (const string& r : recipients) m.to.emplace_back(r.c_str());
        m.subject = subject.c_str();
        m.body = body.c_str();
        mails.push_back(m);
        return 0;
    }
    std::vector<Mail> mails;
};

struct TailCase {
    const char* name;
    std::string text;
    int lines;
    std::string expected;
};

// GoogleTest finds this function by argument-dependent lookup. Without it, a case would be printed
// as the raw bytes of the struct.
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

// Both ends are included, so numbered(4, 8) gives five lines; from greater than to gives an empty
// string.
std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

class LogTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(LogTail, LastLinesAsTheyAre) {
    const TailCase& c = GetParam();
    MasterDir dir;
    write_file(dir.file("log"), c.text);
    // The earlier content must be replaced, not appended to. The cases expecting an empty result
    // would show "stale" otherwise.
    string out = "stale";
    ASSERT_EQ(read_log_tail(dir.file("log").c_str(), c.lines, &out), 0);
    // Building from the size as well as the pointer keeps a NUL byte in the result from hiding
    // whatever follows it.
    EXPECT_EQ(std::string(out.c_str(), out.size()), c.expected);
}

// A line is counted by its line end, and an unfinished last line counts too: of "a\n\n\nb\n" the
// last three are two empty ones and "b". The large inputs come to 208894 bytes for 20000 lines and
// 120894 bytes for 12000, and the second must come back complete. The case names become part of
// the test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTail,
    ::testing::Values(TailCase{"LastTwo", "a\nb\nc\n", 2, "b\nc\n"},
                      TailCase{"LastLineWithoutLineEnd", "a\nb\nc", 2, "b\nc"},
                      TailCase{"FewerLinesThanAsked", "a\nb\n", 5, "a\nb\n"},
                      TailCase{"EmptyLinesCount", "a\n\n\nb\n", 3, "\n\nb\n"},
                      TailCase{"Zero", "a\nb\n", 0, ""},
                      TailCase{"EmptyFile", "", 3, ""},
                      // Beyond the first block read from the end.
                      TailCase{"AcrossBlocks", numbered(1, 20000), 3, numbered(19998, 20000)},
                      TailCase{"WholeLargeFile", numbered(1, 12000), 12000, numbered(1, 12000)}),
    [](const auto& info) { return std::string(info.param.name); });

// On Linux a directory can be opened for reading and fails only when it is read, so a successful
// open is not enough to report success.
TEST(LogTailTest, MissingFileOrDirectoryIsAnError) {
    MasterDir dir;
    string out;
    EXPECT_EQ(read_log_tail(dir.file("missing").c_str(), 3, &out), -1);
    EXPECT_EQ(read_log_tail(dir.path().c_str(), 3, &out), -1);
}

// The master log is only named here; a test that wants its tail writes the file first. Fields not
// set keep their defaults, and the obituary tests rely on publishing being on by default.
AdminMailSettings settings(const MasterDir& dir) {
    AdminMailSettings s;
    s.admins = {"admin1", "admin2"};
    s.obituaryLines = 20;
    s.restartsPerHour = 5;
    s.masterLog = dir.file("MasterLog").c_str();
    s.hostName = "node1";
    s.logDir = dir.path().c_str();
    return s;
}

TEST(ObituaryTest, SignalDeathCarriesTheLogTail) {
    MasterDir dir;
    write_file(dir.file("SchedLog"), numbered(1, 30));
    RecordingTransport t;
    AdminMail(settings(dir), &t).obituary(SIGSEGV, "Oxbar_schedd", "/bin/schedd", dir.file("SchedLog").c_str());
    ASSERT_EQ(t.mails.size(), 1u);
    EXPECT_EQ(t.mails[0].to, (std::vector<std::string>{"admin1", "admin2"}));
    EXPECT_EQ(t.mails[0].subject, "Oxbarrow Problem");
    EXPECT_EQ(t.mails[0].body, "\"Oxbar_schedd\" on \"node1\" died due to signal 11\n\n"
                               "***** The last 20 lines of the \"Oxbar_schedd\" logfile follow: *****\n\n" +
                                   numbered(11, 30) +
                                   "\n ***** End of the last 20 lines of the \"Oxbar_schedd\" logfile *****\n\n");
    // The master read the log itself: nothing was left beside it.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"SchedLog"}));
}

TEST(ObituaryTest, ExitNamesTheProgramAndAMissingLogIsSaid) {
    MasterDir dir;
    RecordingTransport t;
    const std::string log = dir.file("NoLog");
    // In a wait status the exit code sits in the second byte, so 3 << 8 (768) reads as a normal
    // exit with status 3.
    AdminMail(settings(dir), &t).obituary(3 << 8, "Oxbar_startd", "/opt/bin/Oxbar_startd", log.c_str());
    ASSERT_EQ(t.mails.size(), 1u);
    const std::string& body = t.mails[0].body;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // body begins with the text.
    EXPECT_EQ(body.rfind("\"Oxbar_startd (configured as /opt/bin/Oxbar_startd)\" on \"node1\" exited with status 3.\n\n", 0),
              0u)
        << body;
    EXPECT_NE(body.find("Can't open " + log + "\n"), std::string::npos) << body;
}

TEST(ObituaryTest, NothingWithoutPublishingOrRecipients) {
    MasterDir dir;
    write_file(dir.file("SchedLog"), "x\n");
    RecordingTransport t;
    // Recipients and log are both in place here, so only the switch can be what keeps the mail
    // back.
    AdminMailSettings off = settings(dir);
    off.publishObituaries = false;
    AdminMail(off, &t).obituary(SIGSEGV, "Oxbar_schedd", "/bin/schedd", dir.file("SchedLog").c_str());
    AdminMailSettings nobody = settings(dir);
    // One empty name, not an empty list: it must count as no recipient, for all three kinds of
    // mail.
    nobody.admins = {""};
    AdminMail(nobody, &t).obituary(SIGSEGV, "Oxbar_schedd", "/bin/schedd", dir.file("SchedLog").c_str());
    AdminMail(nobody, &t).mail_to_admin("s", "t", 5);
    AdminMail(nobody, &t).mail_exceeded_restarts_per_hour("Oxbar_schedd");
    EXPECT_TRUE(t.mails.empty());
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"SchedLog"}));
}

TEST(AdminMailTest, MailToAdminWithAndWithoutTheMasterLog) {
    MasterDir dir;
    write_file(dir.file("MasterLog"), numbered(1, 8));
    RecordingTransport t;
    AdminMail mail(settings(dir), &t);
    // A count of 0 leaves out the whole log section, headings included, although the log exists.
    // The line end closing the subject is dropped.
    mail.mail_to_admin("Oxbarrow Information\n", "The text.", 0);
    mail.mail_to_admin("Oxbarrow Information\n", "The text.", 5);
    ASSERT_EQ(t.mails.size(), 2u);
    EXPECT_EQ(t.mails[0].subject, "Oxbarrow Information");
    EXPECT_EQ(t.mails[0].body, "The text.\n\n");
    const std::string log = dir.file("MasterLog");
    // Five of the eight lines are 4 to 8. The closing line is worded differently from the
    // obituary's, down to its two spaces.
    EXPECT_EQ(t.mails[1].body, "The text.\n\n***** The last 5 lines of the \"" + log + "\" logfile follow: *****\n\n" +
                                   numbered(4, 8) + "\n ***** End of the last 5 lines of the \"" + log +
                                   "\"  *****\n\n");
}

TEST(AdminMailTest, RestartLimitMail) {
    MasterDir dir;
    RecordingTransport t;
    // The 5 in the text comes from restartsPerHour in the settings.
    AdminMail(settings(dir), &t).mail_exceeded_restarts_per_hour("Oxbar_startd");
    ASSERT_EQ(t.mails.size(), 1u);
    EXPECT_EQ(t.mails[0].subject, "Oxbarrow Problem");
    EXPECT_EQ(t.mails[0].body,
              "HELP!\n\nThe Oxbar_master Daemon on [node1] has exceeded 5 restarts/hour for [Oxbar_startd]\n"
              "Oxbarrow will be terminated.\n");
}

TEST(LocalMailerTest, RecipientsSplitAndTheSubjectStaysOneLine) {
    RecordingTransport t;
    LocalMailer m(t);
    // Leading, trailing and doubled spaces must not yield empty recipients. A line end inside the
    // subject would begin a new header line, so both are taken out and the pieces join as
    // "ProblemBcc:".
    m.initialize(" admin1  admin2 ", "", "Oxbarrow Problem\nBcc: someone@else\n");
    m.append_line("%s %d\n", "count", 3);
    ASSERT_EQ(m.send(), 0);
    ASSERT_EQ(t.mails.size(), 1u);
    EXPECT_EQ(t.mails[0].to, (std::vector<std::string>{"admin1", "admin2"}));
    EXPECT_EQ(t.mails[0].subject, "Oxbarrow ProblemBcc: someone@else");
    EXPECT_EQ(t.mails[0].body, "count 3\n");
    LocalMailer none(t);
    // Only spaces means no recipient: send fails before the transport is called, so the count of
    // mails stays at one.
    none.initialize("  ", "", "s");
    EXPECT_EQ(none.send(), -1);
    EXPECT_EQ(t.mails.size(), 1u);
}

TEST(MailProgramTest, RecipientsAreArgumentsAndTheMailIsStandardInput) {
    MasterDir dir;
    mkdir(dir.file("mail").c_str(), 0755);
    // The mail program runs as a child process and inherits this variable, so it must be set
    // before deliver.
    setenv("OX_FAKE_MAIL_DIR", dir.file("mail").c_str(), 1);
    auto transport = make_mail_transport(fake_mail_program().c_str(), dir.path().c_str());
    // A shell would run the second recipient's command; an argument vector hands it over unchanged.
    const std::string odd = "x;touch " + dir.file("pwned");
    ASSERT_EQ(transport->deliver({"admin1", odd.c_str()}, "Oxbarrow Problem", "line 1\n$HOME `id`\n"), 0);
    std::vector<FakeMail> mails = fake_mails(dir, "mail");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].args, "admin1\n" + odd + "\n");
    // The body's $HOME and backquotes arrive literally, since nothing expands them on the way.
    EXPECT_EQ(mails[0].text, "To: admin1, " + odd + "\nSubject: Oxbarrow Problem\n\nline 1\n$HOME `id`\n");
    EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0);
}

TEST(MailProgramTest, OptionLikeRecipientAndFailingProgramAreRefused) {
    MasterDir dir;
    mkdir(dir.file("mail").c_str(), 0755);
    setenv("OX_FAKE_MAIL_DIR", dir.file("mail").c_str(), 1);
    MailProgramTransport fake(fake_mail_program().c_str());
    // A leading dash would make the mail program read the recipient as an option. One such name
    // refuses the whole mail, so admin1 gets nothing either.
    EXPECT_EQ(fake.deliver({"admin1", "-oQ/tmp"}, "s", "b"), -1);
    EXPECT_TRUE(fake_mails(dir, "mail").empty());
    // A program that starts but exits with a nonzero status, and one that cannot be started at
    // all, both come back as -1.
    MailProgramTransport failing("/bin/false");
    EXPECT_EQ(failing.deliver({"admin1"}, "s", "b"), -1);
    MailProgramTransport missing(dir.file("no-such-program").c_str());
    EXPECT_EQ(missing.deliver({"admin1"}, "s", "b"), -1);
}

TEST(MailLogTest, WithoutAMailProgramMailsAreAppendedToTheMailLog) {
    MasterDir dir;
    // An empty program name selects the log transport, which writes mail.log in the given
    // directory.
    auto transport = make_mail_transport("", dir.path().c_str());
    ASSERT_EQ(transport->deliver({"admin1", "admin2"}, "Oxbarrow Problem", "first\n"), 0);
    // This body has no line end, yet the log is expected to show one after it, so that the next
    // entry starts on its own line.
    ASSERT_EQ(transport->deliver({"admin1"}, "Oxbarrow Information", "second"), 0);
    const std::string log = read_file(dir.file("mail.log"));
    const size_t first = log.find("To: admin1, admin2\nSubject: Oxbarrow Problem\n\nfirst\n");
    const size_t second = log.find("To: admin1\nSubject: Oxbarrow Information\n\nsecond\n");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, second);
    // Each mail is introduced by one such line, so two deliveries give two.
    EXPECT_EQ(count_lines_with(log, "From Oxbar "), 2);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("mail.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // log lines are for the owner only
    // The parent directory does not exist and is not created; the delivery fails instead.
    MailLogTransport nowhere(dir.file("missing/mail.log").c_str());
    EXPECT_EQ(nowhere.deliver({"admin1"}, "s", "b"), -1);
}

}  // namespace
