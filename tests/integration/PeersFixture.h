// The fixture of the tests with the real central manager: Oxbar_negotiator, then one schedd and two
// startds (this host and a second machine name) once it listens.
#pragma once

#include <gtest/gtest.h>

#include <iostream>

#include "integration/PeerCluster.h"

class PeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
        cluster_.machineFolder(PeerCluster::kSecondMachine);
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (auto* d : {cm_.get(), schedd_.get(), startd_.get(), node2_.get()})
            if (d) std::cerr << "---- log ----\n" << d->log() << d->output() << "-------------\n";
    }
    // The central manager alone, its ports written into the peers' configuration once its listeners accept.
    void startCentralManager() {
        cluster_.writeCentralManager();
        cm_ = cluster_.negotiator();
        cm_->start();
        collector_port_ = cm_->boundPort("Oxbar_negotiator_collector");
        stream_port_ = cm_->boundPort("Oxbar_negotiator");
        ASSERT_GT(collector_port_, 0);
        ASSERT_GT(stream_port_, 0);
        cluster_.setCentralManagerPorts(collector_port_, stream_port_);
        cluster_.writePeers();
    }
    // The central manager, then the peers once its listeners accept.
    void startAll() {
        startCentralManager();
        if (HasFatalFailure()) return;
        schedd_ = cluster_.schedd();
        startd_ = cluster_.startd();
        node2_ = cluster_.startdOf(PeerCluster::kSecondMachine);
        schedd_->start();
        startd_->start();
        node2_->start();
    }
    // The central manager's line for a connection it authenticated and served.
    static std::string arrived(const char* transaction, int code, const std::string& machine) {
        return std::string("Oxbar_negotiator: ") + transaction + " (" + std::to_string(code) + ") from " + machine +
               ", user " + CmTestConfig::user() + ".\n";
    }

    // Restarts the central manager on the ports it had, with no peer restarted.
    void restartCentralManager() {
        cm_->signal(SIGTERM);
        ASSERT_EQ(cm_->waitExit(), 0);
        cluster_.writeCentralManager(collector_port_, stream_port_);
        cm_ = cluster_.negotiator();
        cm_->start();
        ASSERT_EQ(cm_->boundPort("Oxbar_negotiator_collector"), collector_port_);
    }

    PeerCluster cluster_;
    int collector_port_ = -1;
    int stream_port_ = -1;
    std::unique_ptr<DaemonProcess> cm_, schedd_, startd_, node2_;
};

