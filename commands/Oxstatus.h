// oxstatus: the machines of the cluster as the central manager knows them: the command line, the queries
// and the choice of listing.
#pragma once

namespace oxstatus {

// Listing modes.
enum Mode : int {
    kModeStandard = 0,
    kModeLong = 1,       // -l
    kModeCategory = 2,   // -f
    kModeRaw = 3,        // -r
    kModeAdapters = 4,   // -a
    kModeResources = 5,  // -R
    kModeMCM = 6,        // -M
    kModeFloating = 7,   // -F
};

// The short usage; exits with status fail.
[[noreturn]] void usage(int fail);
// The extended help; exits 0.
[[noreturn]] void extended_usage();

// The whole command: never returns.
[[noreturn]] void oxstatus_main(int argc, char** argv);

}  // namespace oxstatus
