// The master's transaction table and its heartbeats: the codes it serves, by name, in a table of 236; a
// heartbeat that cannot go by datagram goes once by stream and never again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "machine/MachineQueue.h"
#include "machine/OxMachine.h"
#include "master/FailoverMaster.h"
#include "master/MasterCommands.h"
#include "net/CommandTable.h"
#include "net/TransAction.h"

namespace {

// Checks the command table by walking it and comparing its runnable entries with a literal map,
// then checks heartbeat retries by calling reInit on them directly. For the retries, a recording
// queue sits in the stream slot of a machine, so a retry shows up as a code and socket type in the
// test's own vector. The queue refers to that vector, so the slot is emptied before the test ends.
TEST(MasterCommandTable, ServesItsTwentyFiveCodesByNameInATableOf236) {
    CommandTable table(kMasterCommandCodes);
    fill_master_commands(table);
    EXPECT_EQ(236, table.count());
    const std::map<int, std::string> served = {
        {13, "ConfigStats"},
        {15, "GetScheddListTx"},
        {36, "ProtocolReset"},
        {66, "CMtimeout"},
        {67, "CMnotify"},
        {68, "CMheartbeat"},
        {69, "CMrequest"},
        {70, "CMretiring"},
        {71, "Control"},
        {79, "RawCfgCmd"},
        {94, "CkptOrder"},
        {102, "HierarchicalFailure"},
        {103, "HierarchicalMessage"},
        {121, "DisableSavelog"},
        {189, "RegMgrNotify"},
        {192, "RESDtimeout"},
        {193, "RESDnotify"},
        {194, "RESDheartbeat"},
        {195, "RESDrequest"},
        {196, "RESDretiring"},
        {197, "RegMgrTimeout"},
        {198, "RegMgrHeartbeat"},
        {199, "RegMgrRequest"},
        {200, "RegMgrRetiring"},
        {224, "DeregisterHostCmd"},
    };
    std::map<int, std::string> found;
    // Walking the whole table, not just the expected codes, makes an extra handler fail the
    // comparison as surely as a lost one. A code that is not served still has an entry, with no
    // run function and an empty name.
    for (int code = 0; code < table.count(); ++code) {
        const CommandTableEntry* e = table.entry(code);
        ASSERT_NE(nullptr, e);
        if (e->run)
            found[code] = e->name.c_str();
        else
            EXPECT_TRUE(e->name.empty()) << code;
    }
    EXPECT_EQ(served, found);
    // What the master only sends is not served; nothing past the table is.
    EXPECT_EQ(nullptr, table.entry(14)->run);
    EXPECT_EQ(nullptr, table.entry(45)->run);
    // The last index is 235, so 236 has no entry at all, while 14 and 45 have entries that cannot
    // run.
    EXPECT_EQ(nullptr, table.entry(236));
}

// A queue that keeps what it is given (code and socket type), sending nothing.
class KeepingQueue : public MachineQueue {
  public:
    // Only a reference to kept is stored, so the vector must outlive the queue.
    KeepingQueue(Machine* m, std::vector<std::pair<int, int>>& kept)
        : MachineQueue("keeping", m), kept_(kept) {}
    int enqueue(OutboundTransAction* t) override {
        // Copied before the references are touched: taking one and dropping it lets go of an order
        // that nobody else holds.
        kept_.emplace_back(t->command(), t->socketType());
        t->get_ref("KeepingQueue");
        t->rel_ref("KeepingQueue");
        return 0;
    }
    int drain() override { return 0; }
    void purged(OutboundTransAction*) override {}
    int pending() const override { return 0; }

  private:
    std::vector<std::pair<int, int>>& kept_;
};

TEST(MasterHeartbeat, AFailedDatagramGoesOnceByStreamAndAFailedStreamHeartbeatGoesNowhere) {
    const char* host = "hbretry.test";
    Machine* m = Machine::get_machine(host);
    auto* ox = dynamic_cast<OxMachine*>(m);
    ASSERT_NE(nullptr, ox);
    std::vector<std::pair<int, int>> kept;
    ox->setQueue(kStreamMasterQueue, new KeepingQueue(m, kept));
    for (int code : {68, 194, 198}) {
        kept.clear();
        OutboundTransAction* dgram = make_heartbeat_out(code, 2, host);
        dgram->get_ref("test");
        EXPECT_EQ(0, dgram->reInit(1));  // the datagram itself is never resent
        ASSERT_EQ(1u, kept.size()) << code;
        EXPECT_EQ(code, kept[0].first);
        EXPECT_EQ(1, kept[0].second);
        dgram->rel_ref("test");

        OutboundTransAction* stream = make_heartbeat_out(code, 1, host);
        stream->get_ref("test");
        EXPECT_EQ(0, stream->reInit(1));
        // kept is not cleared after the datagram step, so the one entry is still the datagram's; a
        // resent stream heartbeat would make it two.
        EXPECT_EQ(1u, kept.size()) << code;
        stream->rel_ref("test");
    }
    // Taken out while kept still exists, and before the reference to the machine is given up.
    ox->setQueue(kStreamMasterQueue, nullptr);
    m->rel_ref();
}

}  // namespace
