// Oxbar_region_mgr: the region manager of this machine's region. It watches the startds of the region's
// machines and reports their heartbeat status to the central manager (SendHeartbeatStatus 206).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/OxMachine.h"
#include "peers/PeerProcess.h"
#include "thread/Semaphore.h"

class StreamMachineQueue;

// At every report (half MACHINE_UPDATE_INTERVAL) the region manager sends the status each machine of its
// region had at its last probe, then probes each again: a WorkloadStats request (246) for no step on the
// machine's startd, which a startd that serves answers at once with its ending integer. A startd that
// refuses the connection, or does not answer within the report interval (at most 10 s), is down; before its
// first probe a machine's status is unknown, which changes nothing in the central manager. A probe still on
// its way is not sent again. The region's machines are the machine stanzas whose `region` is this machine's.
class RegionManager : public PeerProcess {
  public:
    RegionManager();
    ~RegionManager() override;

    void periodicReport() override;
    // The region's machines, in the administration file's order (empty without a region).
    const std::vector<string>& machines() const { return machines_; }
    // What the last probe of machine found (HB_UNKNOWN before the first).
    HeartbeatStatus_t status(const string& machine);
    void heard(const string& machine, HeartbeatStatus_t status);
    // The heartbeat record of the statuses now: the machine count, then each machine's name and its record
    // (its name and heartbeat status).
    int encodeHeartbeat(datum* out);

  protected:
    void fillCommands(CommandTable& table) override;
    void setUp() override;
    void startReports() override;
    // The next report goes to the central manager now named.
    void announceAgain() override {}

  private:
    void probe(const string& machine);

    string region_;
    std::vector<string> machines_;
    int probe_timeout_ms_ = 10000;
    // "region manager" (a leaf): the statuses and the probe queues.
    Semaphore lock_;
    std::map<std::string, HeartbeatStatus_t> statuses_;
    std::map<std::string, std::unique_ptr<StreamMachineQueue>> probes_;
};
