// The test daemon as a process: reads its configuration (-C dir), logs to STARTD_LOG, listens on the
// port of TESTD_STREAM_PORT (0: any) and on TESTD_UNIX_PATH, prints "port <n>" on standard output once
// it serves, and ends on SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "TestDaemon.h"
#include "config/OxConfig.h"

namespace {

class ProcessDaemon : public testnet::TestDaemon {
public:
    int readConfiguration(string* err) override {
        if (TestDaemon::readConfiguration(err) != 0) return -1;
        if (const ConfigValue* v = oxConfig()->find_unknown("TESTD_STREAM_PORT")) setStreamPort(std::atoi(v->text.c_str()));
        if (const ConfigValue* v = oxConfig()->find_unknown("TESTD_UNIX_PATH")) setUnixPath(v->text.c_str());
        if (const ConfigValue* v = oxConfig()->find_unknown("TESTD_READ_TIMEOUT"))
            netConfig().readTimeoutMs = std::atoi(v->text.c_str());
        return 0;
    }
    void form_logfilename(string& name) override { name = oxConfig()->get_string(Kw::STARTD_LOG); }
    const char* get_debugflags() override { return oxConfig()->get_string(Kw::STARTD_DEBUG).c_str(); }
    void set_sigs() override {
        registerSignal(SIGTERM);
        registerSignal(SIGINT);
        registerSignal(SIGPIPE);
    }
    void startThreads() override {
        if (startStreamConnectionThread() != 0) exit(2);
        if (netprocessUnixPath() && startUnixConnectionThread() != 0) exit(3);
        std::printf("port %d\n", streamListener()->port());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    auto* d = new ProcessDaemon;
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
