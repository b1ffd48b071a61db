// Oxbar_resd: the resource manager. It keeps the list of the schedds the central manager knows as
// available and answers it to the masters (GetActiveSchedds 14); it takes its master's orders.
#pragma once

#include <vector>

#include "peers/PeerProcess.h"
#include "thread/Semaphore.h"
#include "util/String.h"

// At start and at every report (half MACHINE_UPDATE_INTERVAL) the resource manager asks the central manager
// for its machines (QueryMachines 32, every machine) and keeps those whose schedd is not down, in the
// answer's order. An answer that breaks off keeps the list it had.
class ResourceManager : public PeerProcess {
  public:
    ResourceManager();
    ~ResourceManager() override;

    void periodicReport() override;
    std::vector<string> activeSchedds();
    void setActiveSchedds(std::vector<string> names);

  protected:
    void fillCommands(CommandTable& table) override;
    void startReports() override;
    // A new central manager is asked at once.
    void announceAgain() override { periodicReport(); }

  private:
    // "resource manager" (a leaf): the list.
    Semaphore lock_;
    std::vector<string> schedds_;
};
