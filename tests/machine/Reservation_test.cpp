// The reservation record: ids and their occurrence numbers, the index orders (an occurrence id finds its
// reservation), the stream form end to end, and what a peer may not send.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/Joined.h"
#include "fakes/RecordBytes.h"
#include "machine/Reservation.h"
#include "machine/TimeZone.h"
#include "util/BTree.h"

namespace {

// An empty list gives a vector of size 0, which is how the canUse calls below pass a user without
// groups.
Vector<string> names(std::initializer_list<const char*> list) {
    Vector<string> v(0, 5);
    for (const char* n : list) v.insert(string(n));
    return v;
}

// A number is cut only when it follows ".r." and fits an int: "node1.12.r.3" gives "node1.12.r"
// and 3. Otherwise the id comes back whole with -1, so callers can use the result as a lookup id
// either way.
TEST(ReservationIdTest, OccurrenceNumbersAreCutAndRead) {
    struct Case {
        const char* id;
        const char* reservation;
        int occurrence;
    } cases[] = {
        {"node1.12.r.3", "node1.12.r", 3},
        {"node1.example.com.12.r.10", "node1.example.com.12.r", 10},
        {"node1.12.r", "node1.12.r", -1},
        {"node1.12.3", "node1.12.3", -1},  // a step id
        {"node1.12.r.x", "node1.12.r.x", -1},
        {"node1.12.r.", "node1.12.r.", -1},
        {"node1.12.r.12345678901", "node1.12.r.12345678901", -1},  // no int: not an occurrence
        {"", "", -1},
    };
    for (const auto& c : cases) {
        // 99 is expected by no row, so a call that leaves the number unset fails the rows that
        // want -1.
        int n = 99;
        EXPECT_EQ(string(c.reservation), cut_occurrence_id(c.id, &n)) << c.id;
        EXPECT_EQ(c.occurrence, n) << c.id;
    }
}

Reservation* make(const char* id, int64_t start, int duration) {
    auto* r = new Reservation();
    r->reservation_id_ = id;
    r->start_time_ = start;
    r->duration_ = duration;
    return r;
}

TEST(ReservationIdTest, IndexOrders) {
    // As start to end, the parent runs 100 to 150, the other 100 to 110 and the occurrence 10 to
    // 20. The equal starts force the tie-break by id, while the ends still differ.
    Reservation* parent = make("h.2.r", 100, 50);
    Reservation* occurrence = make("h.2.r.7", 10, 10);
    Reservation* other = make("h.10.r", 100, 10);
    // The occurrence number does not take part in the comparison: "h.2.r.7" counts as "h.2.r",
    // hence 0. The lookup in the tree below rests on this.
    EXPECT_EQ(0, reservation_id_compare(occurrence, parent));
    EXPECT_LT(reservation_id_compare(other, parent), 0);  // by text: "h.10" before "h.2"
    EXPECT_LT(reservation_start_time_compare(occurrence, parent), 0);
    EXPECT_LT(reservation_start_time_compare(other, parent), 0);  // same start: by id
    EXPECT_GT(reservation_end_time_compare(parent, other), 0);
    EXPECT_EQ(0, reservation_end_time_compare(parent, parent));

    // In an index by id, an occurrence's id finds its recurring reservation.
    BTree tree(4, reservation_id_compare);
    BT_Path path(&tree);
    BT_Path::Stack stack;
    ASSERT_TRUE(path.insert_element(stack, parent));
    ASSERT_TRUE(path.insert_element(stack, other));
    // The occurrence was never inserted and serves as the search key alone. Comparing pointers
    // shows that the stored parent itself comes back, not an equal record.
    EXPECT_EQ(parent, path.locate_value(stack, occurrence, nullptr));
    // The tree hands back the very pointers it was given, so the records have to live until the
    // last lookup is done. The occurrence, never part of the tree, needs its own discard.
    Element::discard(parent);
    Element::discard(occurrence);
    Element::discard(other);
}

// local_from_civil is given no zone, so its result can be read as a UTC instant. The schedules
// here are made in "UTC", which lets their starts be compared with these values directly.
int64_t utc(int y, int mo, int d, int h, int mi) {
    return local_from_civil(y, mo, d, h, mi);
}

// The record as a peer reads it, or null when the decode fails or gives something else.
Reservation* round_trip(Reservation& out) {
    Element* in = decode_element(encode_element(&out));
    // static_cast checks nothing at run time, so the sub type has to be compared first. An element
    // of another kind is discarded here because the caller sees just a null and could not release
    // it.
    if (in && in->sub_type() == kTypeReservation) return static_cast<Reservation*>(in);
    if (in) Element::discard(in);
    return nullptr;
}

TEST(ReservationStreamTest, RecurringReservationRoundTripsWithItsOccurrence) {
    Reservation r;
    r.reservation_id_ = "node1.5.r";
    r.owner_ = "alice";
    r.group_ = "staff";
    r.schedd_host_ = "node1";
    r.reserved_nodes_ = names({"node2", "node3"});
    // The ids and the occurrence numbers are parallel lists: node1.9.0 goes with 1 and node1.9.1
    // with -1. Both need the same length, as the decode refuses bound steps that have no
    // occurrence entry.
    r.bound_step_ids_ = names({"node1.9.0", "node1.9.1"});
    r.bound_step_occurrences_.insert(1);
    r.bound_step_occurrences_.insert(-1);
    r.users_ = names({"bob"});
    r.setup_interval_ = 300;
    r.setReservationStartTime(utc(2030, 1, 7, 8, 0));
    r.duration_ = 3600;
    r.mode_ = RESERVATION_SHARED | RESERVATION_FIRM_BINDING;
    r.expiration_ = utc(2030, 6, 1, 0, 0);
    r.cancelled_occurrences_.insert(2);
    // The alternates are matched by index. This one becomes entry 0 with one machine; the next
    // becomes entry 1 with the partition P1 and no machines, which is what the checks after the
    // round trip look for.
    r.addAlternate(utc(2030, 1, 14, 8, 0), names({"node4"}));
    r.addAlternate(utc(2030, 1, 21, 8, 0), string("P1"));
    RecurringSchedule s;
    // The search starts on Tuesday 1 January 2030, so index 0 is Monday the 7th at 08:00, the
    // start time set above, and index 1 is the 14th.
    ASSERT_EQ(ScheduleError::None,
              RecurringSchedule::make("0 8 * * 1", "UTC", utc(2030, 1, 1, 0, 0), r.expiration_, &s));
    r.setRecurringSchedule(s);
    auto* occ = new Reservation();
    // The copy comes first, and the occurrence's own id, number and start follow, so that nothing
    // taken over from r can replace them.
    occ->setData(r);
    occ->is_occurrence_ = true;
    occ->reservation_id_ = "node1.5.r.1";
    occ->occurrence_id_ = 1;
    occ->setReservationStartTime(s.timeAtIndex(1));
    r.setFirstOccurrence(occ);

    Reservation* in = round_trip(r);
    ASSERT_NE(nullptr, in);
    // The decoded record is held under a name and given up under the same name as the last step;
    // neither it nor its occurrence may be used after that.
    in->get_ref("test");
    EXPECT_STREQ("node1.5.r", in->reservation_id_.c_str());
    EXPECT_STREQ("staff", in->group_.c_str());
    EXPECT_EQ(2, in->reserved_nodes_.size());
    EXPECT_EQ(1, in->bound_step_occurrences_[0]);
    // 08:00 less the setup interval of 300 seconds. The test never assigns setup_time_, so the
    // value has to come from the record's own code.
    EXPECT_EQ(utc(2030, 1, 7, 7, 55), in->setup_time_);
    EXPECT_EQ(RESERVATION_SHARED | RESERVATION_FIRM_BINDING, in->mode_);
    EXPECT_TRUE(in->isRecurring());
    EXPECT_STREQ("0 8 * * 1", in->recurringSchedule().text().c_str());
    EXPECT_EQ(utc(2030, 1, 14, 8, 0), in->recurringSchedule().timeAtIndex(1));
    EXPECT_EQ(1, in->alternateMachines(0).size());
    EXPECT_EQ(0, in->alternateMachines(1).size());
    EXPECT_STREQ("P1", in->alternate_tl_partitions_[1].c_str());
    ASSERT_NE(nullptr, in->current());
    // The occurrence must arrive as an object of its own, starting on the 14th, a week after the
    // record it belongs to.
    EXPECT_NE(in, in->current());
    EXPECT_TRUE(in->current()->is_occurrence_);
    EXPECT_EQ(1, in->current()->occurrence_id_);
    EXPECT_EQ(utc(2030, 1, 14, 8, 0), in->current()->start_time_);
    in->rel_ref("test");
}

TEST(ReservationStreamTest, WhatAPeerMayNotSendFailsTheDecode) {
    struct Case {
        const char* what;
        void (*spoil)(Reservation&);
    } cases[] = {
        {"bound steps without occurrences",
         [](Reservation& r) { r.bound_step_ids_.insert(string("h.1.0")); }},
        {"more alternate machines than named",
         [](Reservation& r) {
             // One alternate claims two machines while the list of machine names stays empty.
             r.alternate_start_times_.insert(5);
             r.alternate_machine_counts_.insert(2);
         }},
        {"a state beyond COMPLETE", [](Reservation& r) { r.state_ = 9; }},
        {"an unknown type", [](Reservation& r) { r.reservation_type_ = 7; }},
        {"a recurring one without a schedule",
         [](Reservation& r) { r.reservation_type_ = RESERVATION_RECURRING; }},
        {"an occurrence that is none", [](Reservation& r) { r.setFirstOccurrence(new Reservation()); }},
    };
    for (const auto& c : cases) {
        // Each row spoils a fresh record, so the damage done by one row cannot cause the refusal
        // seen in another.
        Reservation r;
        r.reservation_id_ = "h.1.r";
        c.spoil(r);
        EXPECT_EQ(nullptr, round_trip(r)) << c.what;
    }
}

// The Torusline fields of a record in one text, so that two records compare at a glance.
std::string tl_text(const Reservation& r) {
    // Appended piece by piece: GCC's -Wrestrict misreads "literal" + std::to_string(...).
    std::string out = r.tl_partition_.c_str();
    // Each call appends a blank, the name, "=" and the value. An empty list still leaves its name,
    // as in "wires=", and the order of the calls below is part of the expected texts further down.
    auto add = [&out](const char* name, const std::string& value) {
        out += ' ';
        out += name;
        out += '=';
        out += value;
    };
    std::string shape;
    for (int i = 0; i < r.tl_shape_.size(); ++i) {
        if (i) shape += ',';
        shape += std::to_string(r.tl_shape_[i]);
    }
    add("parts", r.tl_parts_ ? "1" : "0");
    add("cnodes", std::to_string(r.tl_cnodes_));
    add("conn", std::to_string(r.tl_connection_));
    add("shape", shape);
    add("bps", joined(r.tl_base_partitions_));
    add("state", std::to_string(r.tl_partition_state_));
    add("wires", joined(r.tl_wires_));
    // Names and count share one value, parted by a slash, so a count that disagrees with the names
    // is visible. A record without any prints "/0".
    std::string ions = joined(r.tl_ionodes_);
    ions += '/';
    ions += std::to_string(r.tl_ionode_count_);
    add("ncs", joined(r.tl_node_cards_));
    add("ions", ions);
    add("switches", joined(r.tl_switches_));
    add("small", std::to_string(r.tl_small_));
    add("type", std::to_string(r.tl_partition_type_));
    add("owner", r.tl_partition_owner_.c_str());
    add("users", joined(r.tl_partition_users_));
    return out;
}

// The parts get values unlike those left once they are dropped (state, small and type 0, empty
// lists), so one that is lost on the way changes the text of tl_text.
void give_parts(Reservation& r) {
    r.tl_partition_ = "tl1.3.r";
    r.tl_cnodes_ = 16;
    r.tl_connection_ = 0;
    // A new vector replaces the old shape before the inserts, so a record that already had a shape
    // does not end up with both.
    r.tl_shape_ = Vector<int>(0, 5);
    for (int v : {1, 1, 1}) r.tl_shape_.insert(v);
    r.tl_base_partitions_ = names({"R010"});
    r.tl_parts_ = true;
    r.tl_partition_state_ = 2;
    r.tl_wires_ = names({"W_X_R000_R010", "W_X_R010_R000"});
    r.tl_node_cards_ = names({"N04"});
    r.tl_ionodes_ = names({"N04-J00"});
    r.tl_ionode_count_ = 1;
    r.tl_switches_ = names({"X_R010", "Y_R010"});
    r.tl_small_ = 1;
    r.tl_partition_type_ = 1;
    r.tl_partition_owner_ = "bob";
    r.tl_partition_users_ = names({"bob", "carol"});
}

// A Torusline reservation's partition travels with its parts, its occurrence's too, and a copy keeps them.
TEST(ReservationStreamTest, ToruslinePartsRoundTripWithTheOccurrence) {
    Reservation r;
    r.reservation_id_ = "tl1.3.r";
    give_parts(r);
    RecurringSchedule s;
    ASSERT_EQ(ScheduleError::None,
              RecurringSchedule::make("0 8 * * 1", "UTC", utc(2030, 1, 1, 0, 0), -1, &s));
    r.setRecurringSchedule(s);
    r.setReservationStartTime(s.timeAtIndex(0));
    auto* occ = new Reservation();
    // This has to follow give_parts and the setting of the schedule, since the occurrence takes
    // its parts from r as it stands at this moment.
    occ->setData(r);
    occ->is_occurrence_ = true;
    occ->reservation_id_ = "tl1.3.r.0";
    occ->occurrence_id_ = 0;
    r.setFirstOccurrence(occ);
    // Taken before the round trip, this text is the one yardstick for the copied occurrence, the
    // decoded record and the decoded occurrence.
    const std::string sent = tl_text(r);
    EXPECT_EQ(tl_text(*occ), sent) << "setData copies the parts";

    Reservation* in = round_trip(r);
    ASSERT_NE(nullptr, in);
    in->get_ref("test");
    EXPECT_EQ(tl_text(*in), sent);
    // Were current() the record itself, the next comparison would repeat the one above and say
    // nothing about the occurrence.
    ASSERT_NE(in, in->current());
    EXPECT_EQ(tl_text(*in->current()), sent);
    in->rel_ref("test");
}

// A spool file the schedd wrote before the parts travelled (the fixture) reads back as it did: the name,
// c-nodes, shape and BPs, no parts; and it keeps reading so once written again.
TEST(ReservationStreamTest, ARecordWrittenBeforeThePartsTravelledReadsBackWithout) {
    const std::string file = std::string(OX_SOURCE_DIR) + "/tests/fixtures/spool/reservation.tlhost.7.r";
    std::ifstream in(file, std::ios::binary);
    // The parentheses around the first iterator are needed: without them the line would declare a
    // function named bytes instead of reading the file.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as no bytes, so this stops the test with the path
    // before anything is decoded.
    ASSERT_FALSE(bytes.empty()) << file;
    Element* e = decode_element(bytes);
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(kTypeReservation, e->sub_type());
    auto* old = static_cast<Reservation*>(e);
    old->get_ref("test");
    const char* expected =
        "tlhost.7.r parts=0 cnodes=64 conn=0 shape=1,1,1 bps=R010 state=0 wires= ncs= ions=/0 switches= "
        "small=0 type=0 owner= users=";
    EXPECT_EQ(tl_text(*old), expected);
    EXPECT_STREQ("tlhost.7.r", old->reservation_id_.c_str());
    EXPECT_STREQ("alice", old->owner_.c_str());
    EXPECT_EQ(1800, old->duration_);
    EXPECT_EQ(3, old->update_count_);
    // Encoding the old record again uses the present form, which must carry the lack of parts as
    // well and not turn it into parts that are present but empty.
    Reservation* again = round_trip(*old);
    ASSERT_NE(nullptr, again);
    again->get_ref("test");
    EXPECT_EQ(tl_text(*again), expected);
    again->rel_ref("test");
    old->rel_ref("test");
}

// Naming the partition alone keeps the parts of that partition and drops another's.
TEST(ReservationTest, NamingAnotherPartitionDropsTheParts) {
    Reservation r;
    give_parts(r);
    r.setReservationTlPartition(string("tl1.3.r"));
    EXPECT_TRUE(r.tl_parts_);
    EXPECT_EQ(2, r.tl_wires_.size());
    r.setReservationTlPartition(string("P2"));
    EXPECT_FALSE(r.tl_parts_);
    // The c-nodes, shape and BPs outlive the change of name with the values from give_parts; the
    // state, wires, node cards, ionodes, switches, type, owner and users are reset.
    EXPECT_EQ(tl_text(r),
              "P2 parts=0 cnodes=16 conn=0 shape=1,1,1 bps=R010 state=0 wires= ncs= ions=/0 switches= "
              "small=0 type=0 owner= users=");
}

TEST(ReservationTest, UseListsAndSelection) {
    Reservation r;
    r.owner_ = "alice";
    r.group_ = "staff";
    r.reserved_nodes_ = names({"n1", "n2"});
    // Action 0 on the empty list gives bob and carol, 1 adds just dave because bob is already
    // there, and 2 takes carol out. That leaves bob and dave, with dave at index 1.
    r.changeUsers(0, names({"bob", "carol"}));
    r.changeUsers(1, names({"bob", "dave"}));
    r.changeUsers(2, names({"carol"}));
    ASSERT_EQ(2, r.users_.size());
    EXPECT_STREQ("dave", r.users_[1].c_str());
    r.changeGroups(0, names({"ops"}));
    // The owner may use the reservation without being listed: alice is not among the users. Others
    // need their name in the user list or one of their groups in the group list, as eve has with
    // ops.
    EXPECT_TRUE(r.canUse("alice", names({})));
    EXPECT_TRUE(r.canUse("dave", names({})));
    EXPECT_TRUE(r.canUse("eve", names({"x", "ops"})));
    // staff is the record's group_, not an entry of the list changeGroups filled, so belonging to
    // it gives no right of use.
    EXPECT_FALSE(r.canUse("eve", names({"staff"})));

    const Vector<string> none(0, 5);
    // An empty list sets no condition, and the lists that are given must hold together: alice with
    // n2 matches, alice with n3 does not. One named node out of the two reserved is enough.
    EXPECT_TRUE(r.selectReservation(none, none, none, none));
    EXPECT_TRUE(r.selectReservation(names({"alice"}), none, names({"n2"}), none));
    EXPECT_FALSE(r.selectReservation(names({"alice"}), none, names({"n3"}), none));
    EXPECT_TRUE(r.selectReservation(none, names({"staff"}), names({"all"}), none));
    // "all" is judged per list: it matches among the nodes, which this record has, but not in the
    // fourth list.
    EXPECT_FALSE(r.selectReservation(none, none, none, names({"all"})));
    r.removeReservedNodes(names({"n1"}));
    EXPECT_EQ(1, r.reserved_nodes_.size());
}

}  // namespace
