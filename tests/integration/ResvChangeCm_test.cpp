// oxchres end to end under BACKFILL: a reservation made with oxmkres through the real schedd is changed by
// its owner at the real central manager (duration, modes, start, users), which tells the schedd; oxqres
// lists the change; another user's change is refused and changes nothing.
#include <gtest/gtest.h>
#include <pwd.h>

#include <ctime>
#include <string>
#include <vector>

#include "commands/CommandRun.h"
#include "fakes/OtherUser.h"
#include "integration/StepRunFixture.h"

namespace {

class ResvChangeCmTest : public StepRunTest {
  protected:
    // Runs a reservation command (as another user when as is given); its exit status, out its output.
    int command(const std::string& name, std::vector<std::string> words, std::string* out,
                const passwd* as = nullptr) {
        std::string binary = std::string(OX_BINARY_DIR) + "/commands/" + name;
        if (as) run_as_other(*as, &binary, &words);
        CommandRun run(work(), binary, std::move(words));
        run.env("OXBAR_CFG", cluster_.localFolder() + "/Oxbar.cfg").env("TMPDIR", work());
        const int rc = run.run();
        *out = run.out() + run.err();
        return rc;
    }
    // The reservation's long listing.
    std::string listing(const std::string& id) {
        std::string out;
        EXPECT_EQ(command("oxqres", {"-l", "-R", id}, &out), 0) << out;
        return out;
    }
    // "mm/dd/yyyy HH:MM" of t in this process's zone, as the commands read it.
    static std::string timeText(time_t t) {
        struct tm tm {};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
        return buf;
    }
};

TEST_F(ResvChangeCmTest, OwnersDurationAndSharedChangesReachTheScheddAndAnotherUsersIsRefused) {
    cluster_.set("SCHEDULER_TYPE", "BACKFILL");
    cluster_.set("CM_DEBUG", "handlers reservation");
    cluster_.admin(CmTestConfig::user() + ": type = user\n          max_reservations = 5\n");
    startCluster(false);
    ASSERT_FALSE(HasFatalFailure());
    // Made two hours ahead, so that no minute boundary brings it near.
    const std::string when = timeText(::time(nullptr) + 7200);
    const std::string date = when.substr(0, 10), hour = when.substr(11);
    std::string out;
    ASSERT_EQ(command("oxmkres", {"-t", date, hour, "-d", "30", "-n", "1"}, &out), 0) << out << cm_->log();
    const std::string host = host_name();
    const size_t at = out.find(host + ".");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string id = out.substr(at, out.find_first_of(" \n\"", at) - at);
    ASSERT_TRUE(schedd_->waitFor("Got ChangeReservation order from ", 1)) << schedd_->log();
    EXPECT_NE(listing(id).find("         Duration: 30 minutes\n"), std::string::npos);

    ASSERT_EQ(command("oxchres", {"-d", "+1", "-R", id}, &out), 0) << out << cm_->log();
    EXPECT_NE(out.find("oxchres: The request to change reservation " + id + " has been sent to Oxbarrow.\n"),
              std::string::npos)
        << out;
    // The schedd keeps the changed reservation.
    ASSERT_TRUE(schedd_->waitFor("Got ChangeReservation order from ", 2)) << schedd_->log();
    std::string l = listing(id);
    EXPECT_NE(l.find("         Duration: 31 minutes\n"), std::string::npos) << l;
    EXPECT_NE(l.find("           SHARED: no\n"), std::string::npos) << l;

    ASSERT_EQ(command("oxchres", {"-s", "yes", "-i", "yes", "-R", id}, &out), 0) << out << cm_->log();
    ASSERT_TRUE(schedd_->waitFor("Got ChangeReservation order from ", 3)) << schedd_->log();
    l = listing(id);
    EXPECT_NE(l.find("           SHARED: yes\n"), std::string::npos) << l;
    EXPECT_NE(l.find("   REMOVE_ON_IDLE: yes\n"), std::string::npos) << l;

    // A start ten minutes later and one more user, in one request.
    const auto startLine = [](const std::string& text) {
        const size_t at = text.find("       Start Time: ");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    const std::string before = startLine(l);
    ASSERT_EQ(command("oxchres", {"-t", "+", "10", "-U", "+", "nobody", "-R", id}, &out), 0) << out << cm_->log();
    ASSERT_TRUE(schedd_->waitFor("Got ChangeReservation order from ", 4)) << schedd_->log();
    l = listing(id);
    EXPECT_NE(startLine(l), before) << l;
    EXPECT_NE(l.find("            Users: 1\n"), std::string::npos) << l;

    // Another user may not change it, and the refusal changes nothing.
    if (const passwd* other = nobody()) {
        EXPECT_EQ(command("oxchres", {"-d", "+1", "-R", id}, &out, other), 1) << out;
        EXPECT_NE(out.find("oxchres: 2512-867 Unable to complete the request. ox_change_reservation() returns "
                           "RESERVATION_NO_PERMISSION.\n"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(cm_->waitFor("has no permission to change reservation " + id)) << cm_->log();
        EXPECT_NE(listing(id).find("         Duration: 31 minutes\n"), std::string::npos);
        EXPECT_EQ(schedd_->count("Got ChangeReservation order from "), 4);
    }
    EXPECT_TRUE(cm_->running());
}

}  // namespace
