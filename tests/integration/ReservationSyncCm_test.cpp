// A reservation the schedd keeps in its spool reaches the real central manager (BACKFILL) through the
// exchange of the schedd's reset, and oxqres lists it from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/CommandRun.h"
#include "integration/PeersFixture.h"
#include "job/Element.h"
#include "machine/Reservation.h"
#include "stream/OxStream.h"
#include "thread/Clock.h"

namespace {

namespace fs = std::filesystem;

class ReservationSyncCmTest : public PeersTest {};

TEST_F(ReservationSyncCmTest, TheSchedsReservationsAreListedByTheCentralManager) {
    // Without the backfill scheduler the central manager serves no reservations, and the listing
    // at the end would come back empty.
    cluster_.set("SCHEDULER_TYPE", "BACKFILL");
    cluster_.set("CM_DEBUG", "handlers reservation");
    const std::string host = host_name();
    const std::string id = host + ".1.r";
    {
        // The spool of a schedd that made one reservation before it stopped.
        const std::string spool = cluster_.localFolder() + "/spool";
        fs::create_directories(spool);
        Reservation r;
        r.get_ref(nullptr);
        r.reservation_id_ = id.c_str();
        r.owner_ = CmTestConfig::user().c_str();
        r.group_ = "No_Group";
        r.schedd_host_ = host.c_str();
        // A day ahead, so the reservation is still waiting for as long as the test runs; set-up
        // begins 60 s before the start, in step with setup_interval_.
        r.start_time_ = ::time(nullptr) + 86400;
        r.setup_time_ = r.start_time_ - 60;
        r.setup_interval_ = 60;
        r.duration_ = 1800;
        r.creation_time_ = ::time(nullptr);
        r.reserved_nodes_.insert(host.c_str());
        OxMemoryStream m;
        m.encode();
        Element* e = &r;
        Element* const& ref = e;
        // The record is ended before bytes() is read, so that the file gets the whole of it.
        ASSERT_TRUE(m.route(ref) && m.endofrecord(TRUE));
        // The unnamed stream closes at the end of the statement, so the file is complete before
        // the schedd starts.
        std::ofstream(spool + "/reservation." + id, std::ios::binary)
            .write(m.bytes().data(), m.bytes().size());
        // The id above uses number 1, so the next one to hand out is 2.
        std::ofstream(spool + "/next_reservation_number") << "2";
    }
    startCentralManager();
    schedd_ = cluster_.schedd();
    schedd_->start();
    ASSERT_TRUE(schedd_->waitFor("SendAllReservations: sent 1 reservations to ")) << schedd_->log();
    // Sent is not yet received: without this second wait oxqres could ask before the central
    // manager holds the reservation.
    ASSERT_TRUE(cm_->waitFor("RES_SYNC: Received 1 reservations from schedd on " + host)) << cm_->log();

    const std::string folder = cluster_.localFolder();
    CommandRun run(folder, std::string(OX_BINARY_DIR) + "/commands/oxqres", {"-l"});
    run.env("OXBAR_CFG", folder + "/Oxbar.cfg");
    ASSERT_EQ(run.run(), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find(id), std::string::npos) << run.out();
    // The owner was set only in the spooled record, so finding it shows that the contents came
    // across with the id.
    EXPECT_NE(run.out().find(CmTestConfig::user()), std::string::npos) << run.out();
}

}  // namespace
