// ox-cluster-soak: the soak of the namespace cluster, by hand (root).
//
//   ox-cluster-soak --soak MINUTES [--hosts N] [--kill-every S] [--submit-every S] [--job-seconds S]
//                   [--drain S] [--seed N]
//
// Prints its progress, then jobs submitted, completed, lost, duplicated and run twice at once; exits 0 when
// none was lost, duplicated or run twice at once, 1 otherwise, 2 on bad usage, 77 when this machine cannot
// build the cluster.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cluster/Soak.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: ox-cluster-soak --soak MINUTES [--hosts N] [--kill-every S] [--submit-every S]\n"
                 "                       [--job-seconds S] [--drain S] [--seed N]\n");
    return 2;
}

// A whole positive number within [lo, hi], or -1.
long number(const char* text, long lo, long hi) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return end && *end == '\0' && end != text && v >= lo && v <= hi ? v : -1;
}

}  // namespace

int main(int argc, char** argv) {
    oxcluster::SoakOptions o;
    bool soak = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        long n = -1;
        if (a == "--soak" && (n = number(v, 1, 24 * 60)) > 0) {
            o.minutes = static_cast<double>(n);
            soak = true;
        } else if (a == "--hosts" && (n = number(v, 4, 32)) > 0) {
            o.hosts = static_cast<int>(n);
        } else if (a == "--kill-every" && (n = number(v, 1, 3600)) > 0) {
            o.killEverySec = static_cast<int>(n);
        } else if (a == "--submit-every" && (n = number(v, 1, 3600)) > 0) {
            o.submitEverySec = static_cast<int>(n);
        } else if (a == "--job-seconds" && (n = number(v, 1, 3600)) > 0) {
            o.jobSeconds = static_cast<int>(n);
        } else if (a == "--drain" && (n = number(v, 1, 24 * 3600)) > 0) {
            o.drainSec = static_cast<int>(n);
        } else if (a == "--seed") {
            char* end = nullptr;
            o.seed = std::strtoull(v, &end, 10);
            if (!end || *end || !o.seed) return usage();
        } else {
            return usage();
        }
    }
    if (!soak) return usage();
    const oxcluster::SoakFigures f = oxcluster::run_soak(o);
    std::fputs(oxcluster::soak_summary(o, f).c_str(), stdout);
    if (!f.error.empty()) return 77;
    return f.jobs.lost || f.jobs.duplicated || f.jobs.twiceAtOnce ? 1 : 0;
}
