// ApiProcess: the process object of a command. It reads the configuration and reaches the daemons, but
// starts no threads and listens on nothing.
#pragma once

#include <cstdint>

#include "net/OxNetProcess.h"
#include "util/String.h"

class OxConfig;

// The daemons a command may address.
enum OX_Daemon : int {
    OX_STARTD = 0,
    OX_SCHEDD = 1,
    OX_CM = 2,
    OX_MASTER = 3,
};

class ApiProcess : public OxNetProcess {
  public:
    ApiProcess();
    ~ApiProcess() override;

    // The process object once create() made it; null before.
    static ApiProcess* theApiProcess;

    // Makes the process object on the first call (later calls, from any thread, answer the same one).
    // With readConfig set it reads the configuration (Oxbar.cfg from OXBAR_CFG or /etc); a configuration
    // that cannot be read leaves config() null and configError() saying why. Never fails otherwise.
    static ApiProcess* create(int readConfig);
    // Destroys the process object, so that the next create() reads the configuration again (tests and
    // benchmarks; a command simply exits). No other thread may be using it.
    static void destroy();

    // The configuration read, null when none could be.
    OxConfig* config() const { return oxConfig(); }
    const string& configError() const { return config_error_; }

    // The host of the current central manager (the name in LOG/Oxbar_CM, else the first of
    // CENTRAL_MANAGER_LIST); empty without a configuration or when neither names one. Every command asks
    // here.
    string centralManagerHost() const;

    // No network life of its own.
    void initialize(int, char**) override {}
    int acceptStreamConnection(InetListenInfo*) override { return -1; }
    int acceptUnixConnection(UnixListenInfo*) override { return -1; }
    void handleSigint() override {}
    void handleSigterm() override {}
    void handleSighup() override {}
    void startClusterDownThread(OxMCluster*) override {}
    void startClusterUpThread(OxMCluster*) override {}
    const char* netprocessService() override { return ""; }
    int netprocessStreamPort() override { return 0; }
    const char* netprocessUnixPath() override { return nullptr; }
    int transactionOrigin() override { return 0; }
    const char* myName() override { return "OxNetProcess"; }
    const char* myDebugName() override { return "oxnetprocess_debug"; }
    const char* myDCEName() override { return "OxNetProcess_DCE"; }
    int64_t get_max_log_size() override { return 65536; }
    int get_max_logbuffer_size() override { return 0; }
    int get_trunc_on_open() override { return 0; }
    // The debug flags live in the process object.
    const char* get_debugflags() override { return debug_flags_.c_str(); }
    void setDebugFlags(const string& flags) { debug_flags_ = flags; }

  private:
    string config_error_;
    string debug_flags_;
};

// The central manager's host as every command finds it (ApiProcess::centralManagerHost of the process
// object, made and configured on first use).
string ox_central_manager_host();
