// extsched: the small external scheduler of the tests. Once a second (or -i milliseconds) it reads the idle
// steps and the machines and starts what fits first-fit; -1 runs one pass and ends. Run as an administrator.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extsched/ExtSched.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    int intervalMs = 1000;
    bool once = false;
    int opt;
    while ((opt = ::getopt(argc, argv, "1i:")) != -1) {
        if (opt == '1') {
            once = true;
        } else if (opt == 'i') {
            intervalMs = std::atoi(optarg);
            if (intervalMs < 1) intervalMs = 1000;
        } else {
            std::fprintf(stderr, "usage: %s [-1] [-i milliseconds]\n", argv[0]);
            return 1;
        }
    }
    ::signal(SIGTERM, on_signal);
    ::signal(SIGINT, on_signal);
    do {
        std::string out;
        const int rc = extsched::run_pass(&out);
        if (rc < 0) out += "extsched: cannot read the central manager\n";
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        if (once) return rc < 0 ? 1 : 0;
        ::poll(nullptr, 0, intervalMs);
    } while (!g_stop);
    return 0;
}
