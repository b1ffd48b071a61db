// The schedd's reservation spool: a Torusline reservation's partition is kept with its parts across a reopen,
// and a file written before the parts were kept (the fixture) reads back as it did then.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/Joined.h"
#include "fakes/TestRoot.h"
#include "machine/Reservation.h"
#include "peers/ScheddReservations.h"

namespace {

// Stores a reservation through one ScheddReservations and reads it back through a second one
// opened on the same spool, beside a fixture file copied in beforehand. The lists to store are
// built by names, and joined turns those read back into comma separated text for comparison. The
// copy has to come before the first open, which must already count the fixture.
Vector<string> names(std::initializer_list<const char*> list) {
    Vector<string> v(0, 5);
    for (const char* n : list) v.insert(string(n));
    return v;
}

TEST(ScheddReservationsSpoolTest, ToruslinePartsAreKeptAndAnOlderFileReadsAsBefore) {
    const std::string spool = make_test_folder("ox-resv-spool-");
    ASSERT_FALSE(spool.empty());
    std::filesystem::copy_file(std::string(OX_SOURCE_DIR) + "/tests/fixtures/spool/reservation.tlhost.7.r",
                               spool + "/reservation.tlhost.7.r");
    const string history((spool + "/reservation_history").c_str());
    {
        ScheddReservations kept;
        kept.open(string(spool.c_str()), "tlhost", history);
        ASSERT_EQ(kept.count(), 1);
        auto* r = new Reservation();
        // The test holds this reference across store and gives it back under the same tag; r is
        // not used after that.
        r->get_ref("test");
        r->reservation_id_ = "tlhost.3.r";
        r->schedd_host_ = "tlhost";
        r->tl_partition_ = "tlhost.3.r";
        r->tl_cnodes_ = 64;
        r->tl_base_partitions_ = names({"R001"});
        r->tl_parts_ = true;
        r->tl_wires_ = names({"X_R001_in"});
        r->tl_node_cards_ = names({"N00", "N01"});
        r->tl_ionodes_ = names({"N00-J00"});
        r->tl_ionode_count_ = 1;
        r->tl_switches_ = names({"X_R001"});
        EXPECT_TRUE(kept.store(*r));
        r->rel_ref("test");
    }
    // The first table is gone by now, closed by the block above, so what this one finds was read
    // from the spool.
    ScheddReservations again;
    again.open(string(spool.c_str()), "tlhost", history);
    ASSERT_EQ(again.count(), 2);
    Reservation* fresh = again.find("tlhost.3.r", "test");
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->tl_parts_);
    EXPECT_EQ(joined(fresh->tl_base_partitions_), "R001");
    EXPECT_EQ(joined(fresh->tl_wires_), "X_R001_in");
    EXPECT_EQ(joined(fresh->tl_node_cards_), "N00,N01");
    EXPECT_EQ(joined(fresh->tl_ionodes_), "N00-J00");
    EXPECT_EQ(fresh->tl_ionode_count_, 1);
    EXPECT_EQ(joined(fresh->tl_switches_), "X_R001");
    fresh->rel_ref("test");
    Reservation* old = again.find("tlhost.7.r", "test");
    ASSERT_NE(old, nullptr);
    // This flag tells a file without kept parts from one whose lists are merely empty; partition,
    // node count and base partitions are still read from it.
    EXPECT_FALSE(old->tl_parts_);
    EXPECT_EQ(old->tl_partition_, "tlhost.7.r");
    EXPECT_EQ(old->tl_cnodes_, 64);
    EXPECT_EQ(joined(old->tl_base_partitions_), "R010");
    EXPECT_EQ(old->tl_wires_.size() + old->tl_node_cards_.size() + old->tl_switches_.size(), 0);
    old->rel_ref("test");
}

}  // namespace
