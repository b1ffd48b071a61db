// The reservation calls against a running central manager that serves no reservations (it runs no backfill
// scheduler): each call ends at once with a code that says so, none waits for an answer that cannot come;
// with no schedd on this host the make call sends nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/ApiProcess.h"
#include "client/OxQuery.h"
#include "client/OxReservation.h"
#include "integration/StepRunFixture.h"
#include "machine/Reservation.h"

namespace {

class ReservationCallsTest : public StepRunTest {
  protected:
    void startCentralManagerOnly() {
        startCentralManager();
        ::setenv("OXBAR_CFG", (cluster_.localFolder() + "/Oxbar.cfg").c_str(), 1);
        ApiProcess::destroy();
    }
    void TearDown() override {
        ApiProcess::destroy();
        StepRunTest::TearDown();
    }
};

TEST_F(ReservationCallsTest, CallsTheCentralManagerDoesNotServeFailWithACode) {
    startCentralManagerOnly();
    ASSERT_FALSE(HasFatalFailure());
    OxError* error = nullptr;

    char id_text[] = "node1.3.r";
    char* id = id_text;
    int minutes = 30;
    OX_RESERVATION_CHANGE duration{RESERVATION_ADD_DURATION, &minutes};
    OX_RESERVATION_CHANGE* changes[] = {&duration, nullptr};
    // Served: refused as the central manager here runs no backfill scheduler.
    EXPECT_EQ(RESERVATION_NOT_BACKFILL, ox_change_reservation(kReservationApiVersion, &error, &id, changes));
    delete error;
    error = nullptr;

    char all[] = "all";
    char* ids[] = {all, nullptr};
    OX_REMOVE_RESERVATION_PARM remove{};
    remove.ids = ids;
    OX_REMOVE_RESERVATION_PARM* rp = &remove;
    // Served: the central manager here runs no backfill scheduler.
    EXPECT_EQ(RESERVATION_NOT_BACKFILL, ox_remove_reservation_xtnd(kReservationApiVersion, &error, &rp));
    delete error;
    error = nullptr;

    char step[] = "node1.4.0";
    char* steps[] = {step, nullptr};
    OX_BIND_PARM bind{steps, id_text, 0, 0};
    OX_BIND_PARM* bp = &bind;
    // Served too: refused for the same reason.
    EXPECT_EQ(RESERVATION_NOT_BACKFILL, ox_bind(kReservationApiVersion, &error, &bp));
    delete error;
    error = nullptr;

    OxQueryBase* q = ox_query(OX_QUERY_RESERVATIONS);
    ASSERT_NE(nullptr, q);
    ASSERT_EQ(0, ox_set_request(q, QUERY_ALL, nullptr, 0));
    int count = 5, status = 0;
    // Served: no reservation to list.
    EXPECT_EQ(nullptr, ox_get_objs(q, OX_CM, nullptr, &count, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, count);
    ox_deallocate(q);

    // No schedd runs here: the make call reaches nobody and says so.
    OX_RESERVATION_PARM make{};
    OX_RESERVATION_PARM* mp = &make;
    ASSERT_EQ(0, ox_init_reservation_param(kReservationApiVersion, &error, &mp));
    char start[] = "23:59";
    int nodes = 1;
    make.start_time = start;
    make.duration = 10;
    make.data_type = RESERVATION_BY_NODE;
    make.data = &nodes;
    EXPECT_EQ(RESERVATION_API_CANT_CONNECT, ox_make_reservation(kReservationApiVersion, &error, &mp));
    EXPECT_EQ(nullptr, make.ids);
    delete error;

    // The central manager is still there for the next request.
    EXPECT_TRUE(cm_->running());
}

}  // namespace
