// oxsubmit reaching the real Oxbar_schedd over its stream port with a MUNGE credential, as a user does who
// may not use the schedd's local socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "commands/CommandRun.h"
#include "integration/FakeJobIntake.h"
#include "integration/PeerCluster.h"

namespace {

TEST(OxsubmitTcp, WithoutTheLocalSocketTheJobGoesOverTheStreamPort) {
    ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
    PeerCluster cluster;
    FakeCollector collector;
    FakeJobIntake intake;
    ASSERT_TRUE(collector.listening() && intake.listening());
    cluster.setCentralManagerPorts(collector.port(), intake.port());
    cluster.writeCentralManager();
    cluster.writePeers();
    auto schedd = cluster.schedd();
    schedd->start();
    const int port = schedd->boundPort("Oxbar_schedd");
    ASSERT_GT(port, 0) << schedd->log() << schedd->output();

    // The command's own configuration: the schedd's, with a COMM folder where no schedd listens and the
    // schedd's bound stream port.
    const std::string folder = cluster.file("client");
    std::filesystem::create_directories(folder + "/comm");
    std::ifstream in(cluster.localFolder() + "/Oxbar_config");
    std::stringstream config;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("COMM ", 0) == 0 || line.rfind("SCHEDD_STREAM_PORT ", 0) == 0) continue;
        config << line << "\n";
    }
    config << "COMM = " << folder << "/comm\nSCHEDD_STREAM_PORT = " << port << "\n";
    std::ofstream(folder + "/Oxbar_config") << config.str();
    std::filesystem::copy_file(cluster.localFolder() + "/Oxbar.cfg", folder + "/Oxbar.cfg");
    std::ofstream(folder + "/job.cmd") << "#!/bin/sh\n#OX class = small\necho one\n";

    CommandRun run(folder, PeerCluster::bin("commands", "oxsubmit"), {"-P", folder + "/job.cmd"});
    run.env("OXBAR_CFG", folder + "/Oxbar.cfg");
    ASSERT_EQ(run.run(), 0) << run.err() << schedd->log();
    EXPECT_NE(run.out().find("Credential::uid           :" + std::to_string(::getuid()) + "\n"),
              std::string::npos)
        << run.out();
    EXPECT_NE(run.out().find("oxsubmit: The job \"" + host_name() + ".1\" has been submitted.\n"),
              std::string::npos);
}

}  // namespace
