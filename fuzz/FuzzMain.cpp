// libFuzzer entry points of every target: quiet but fully formatted logging, seed and dictionary writing.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "FuzzTarget.h"
#include "log/Printer.h"

[[noreturn]] void fuzz_fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

namespace {

// OX_FUZZ_WRITE_SEEDS=dir writes the target's seeds into dir and OX_FUZZ_WRITE_DICT=file its dictionary,
// then the program ends; scripts/run-fuzzers builds each corpus this way.
void write_seeds_if_asked() {
    const char* dir = std::getenv("OX_FUZZ_WRITE_SEEDS");
    const char* dict = std::getenv("OX_FUZZ_WRITE_DICT");
    if (!dir && !dict) return;
    if (dir) {
        int n = 0;
        for (const std::string& seed : fuzz_seeds()) {
            char name[32];
            std::snprintf(name, sizeof name, "/seed-%04d", n++);
            std::ofstream out(std::string(dir) + name, std::ios::binary | std::ios::trunc);
            out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
            if (!out) fuzz_fail("cannot write a seed");
        }
        std::printf("%d seeds written to %s\n", n, dir);
    }
    if (dict) {
        std::ofstream out(dict, std::ios::trunc);
        for (const std::string& word : fuzz_dictionary()) {
            out << '"';
            for (unsigned char c : word) {
                char hex[8];
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out << hex;
                } else {
                    out << c;
                }
            }
            out << "\"\n";
        }
        if (!out) fuzz_fail("cannot write the dictionary");
    }
    std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    write_seeds_if_asked();
    // Every debug bit on, so that the trace lines peer data reaches are formatted too, and nothing written.
    Printer::setDefPrinter(new Printer(new PrinterObj(), ~uint64_t{0}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_one(data, size);
    return 0;
}
