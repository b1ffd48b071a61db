// The Torusline query (transaction 150) of a real central manager that loads the simulated bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "integration/NegotiatorProcess.h"
#include "machine/ClusterRecord.h"
#include "torusline/TlRecords.h"

namespace {

const char kMachine[] = "machine name=tl1 size=2x2x2 bp=8x8x8\n";

class TlQueryTest : public ::testing::Test {
  protected:
    TlQueryTest() : config_(dir_), daemon_(dir_) {
        config_.set("CM_LOG", dir_.file("NegotiatorLog"))
            .set("CM_DEBUG", "0x20000")
            .set("MUNGE_SOCKET", munge_socket())
            .set("TORUSLINE", "true")
            .set("TL_BRIDGE_LIBRARY", OX_TLSIM_LIBRARY)
            .set("TL_BRIDGE_MODEL", dir_.file("model"));
    }
    void SetUp() override { ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set"; }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- daemon log ----\n" << daemon_.log() << "--------------------\n";
    }

    // A new file each time: the bridge sees a change by the file's identity.
    void writeModel(const std::string& text) {
        dir_.write("model.new", text);
        std::filesystem::rename(dir_.file("model.new"), dir_.file("model"));
    }
    void start() {
        config_.write();
        daemon_.start();
        port_ = daemon_.streamPort();
        ASSERT_GT(port_, 0);
    }

    // Sends the query; 1 and the model read, 0 when the daemon sent none, -1 when the answer broke off.
    int query(int kind, const std::vector<std::string>& names, TlMachine& model) {
        const int fd = connect_tcp(port_);
        if (fd < 0 || !send_header(fd, 150, true, -1, true)) return -1;
        OxStream s(std::make_unique<FdDescriptor>(fd, true), XDR_ENCODE);
        QueryParms parms(0);
        parms.query_flags_ = kind;
        for (const std::string& n : names)
            (kind == QUERY_PARTITION ? parms.partitions_ : parms.base_partitions_).insert(string(n.c_str()));
        if (!s.route(*static_cast<Element*>(&parms)) || !s.endofrecord(TRUE)) return -1;
        s.decode();
        int ok = -1;
        if (!s.route(ok) || !s.skiprecord()) return -1;
        if (ok == 1 && (!model.routeFastPath(s) || !s.skiprecord())) return -1;
        return ok;
    }
    // The cluster query's Torusline-active field; -1 when no record came.
    int clusterTlActive() {
        const int fd = connect_tcp(port_);
        if (fd < 0 || !send_header(fd, 18, true, -1, true)) return -1;
        OxStream s(std::make_unique<FdDescriptor>(fd, true), XDR_ENCODE);
        QueryParms parms(0);
        parms.query_flags_ = QUERY_ALL;
        if (!s.route(*static_cast<Element*>(&parms)) || !s.endofrecord(TRUE)) return -1;
        s.decode();
        Element* e = read_answer_object(s);
        auto* record = dynamic_cast<ClusterRecord*>(e);
        const int active = record ? record->tl_active_ : -1;
        if (e) Element::discard(e);
        return active;
    }
    static TlBP* firstBP(TlMachine& m) {
        UiList<TlBP>::cursor_t cur = nullptr;
        return m.bps_.list().next(cur);
    }
    static std::string bpNames(TlMachine& m) {
        std::string out;
        UiList<TlBP>::cursor_t cur = nullptr;
        for (TlBP* bp = m.bps_.list().next(cur); bp; bp = m.bps_.list().next(cur))
            out += std::string(bp->name_.c_str()) + " ";
        return out;
    }

    CmTestDir dir_;
    CmTestConfig config_;
    NegotiatorProcess daemon_;
    int port_ = -1;
};

TEST_F(TlQueryTest, AnswersTheMachineAndTheBPsAsked) {
    writeModel(kMachine);
    start();
    {
        TlMachine m;
        ASSERT_EQ(query(QUERY_ALL, {}, m), 1);
        EXPECT_EQ(m.machine_size_, Size3D(2, 2, 2));
        EXPECT_EQ(m.loaded_, 1);
        EXPECT_EQ(bpNames(m), "R000 R100 R010 R110 R001 R101 R011 R111 ");
        EXPECT_EQ(firstBP(m)->node_cards_.count(), 16) << "the query model reads every BP's cards";
        EXPECT_EQ(m.switches_.count(), 24);
        EXPECT_GT(m.last_update_, 0);
    }
    {
        TlMachine m;
        ASSERT_EQ(query(QUERY_BASE_PARTITION, {"R001", "R110"}, m), 1);
        EXPECT_EQ(bpNames(m), "R110 R001 ") << "in the machine's order";
    }
    for (const char* all : {"ALL", "all"}) {
        TlMachine m;
        ASSERT_EQ(query(QUERY_BASE_PARTITION, {all}, m), 1);
        EXPECT_EQ(m.bps_.count(), 8) << all;
    }
    {
        TlMachine m;
        ASSERT_EQ(query(QUERY_ALL, {}, m), 1);
        EXPECT_EQ(m.bps_.count(), 8) << "a BP query's restriction ends with its answer";
    }
    // A BP set down in the control system shows in the next answer.
    writeModel(std::string(kMachine) + "bp R010 state=down\n");
    {
        TlMachine m;
        ASSERT_EQ(query(QUERY_BASE_PARTITION, {"R010"}, m), 1);
        ASSERT_EQ(m.bps_.count(), 1);
        EXPECT_EQ(firstBP(m)->state_, TL_COMPONENT_DOWN);
    }
    {
        // No partition is known yet: the answer holds none.
        TlMachine m;
        ASSERT_EQ(query(QUERY_PARTITION, {"P1"}, m), 1);
        EXPECT_EQ(m.partitions_.count(), 0);
        EXPECT_EQ(m.bps_.count(), 0);
    }
    {
        TlMachine m;
        EXPECT_EQ(query(QUERY_HOST, {}, m), 0) << "another kind";
    }
    EXPECT_EQ(daemon_.count("Got Query Torus Line command"), 8);
    EXPECT_EQ(clusterTlActive(), 1);
}

TEST_F(TlQueryTest, ABridgeThatDoesNotLoadLeavesTheQueryUnanswered) {
    // A copy of the bridge its group may write: refused, and the daemon serves on.
    const std::string lib = dir_.file("libtlbridge_sim.so");
    std::filesystem::copy_file(OX_TLSIM_LIBRARY, lib);
    ASSERT_EQ(::chmod(lib.c_str(), 0775), 0);
    config_.set("TL_BRIDGE_LIBRARY", lib);
    writeModel(kMachine);
    start();
    TlMachine m;
    EXPECT_EQ(query(QUERY_ALL, {}, m), 0);
    EXPECT_TRUE(daemon_.waitFor("Torus Line is not enabled or is not active"));
    EXPECT_TRUE(daemon_.waitFor("writable by its group or by others"));
    EXPECT_EQ(query(QUERY_BASE_PARTITION, {"all"}, m), 0);
    EXPECT_EQ(clusterTlActive(), 0);
}

TEST_F(TlQueryTest, WithoutTheMachineFamilyThereIsNoAnswer) {
    config_.set("TORUSLINE", "false");
    start();
    TlMachine m;
    EXPECT_EQ(query(QUERY_ALL, {}, m), 0);
    EXPECT_TRUE(daemon_.waitFor("Torus Line is not enabled or is not active"));
}

}  // namespace
