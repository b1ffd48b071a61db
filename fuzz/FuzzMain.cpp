// libFuzzer entry points of every target: quiet but fully formatted logging, seed and dictionary writing;
// the files of the targets that read files.
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FuzzFiles.h"
#include "FuzzTarget.h"
#include "log/Printer.h"

[[noreturn]] void fuzz_fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

namespace {

char g_dir[64];

int remove_entry(const char* path, const struct stat*, int, struct FTW* at) {
    if (at->level > 0) std::remove(path);
    return 0;
}

void clear(const char* dir) {
    nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Runs at exit, when the string fuzz_dir returns may be gone already.
void remove_dir() {
    clear(g_dir);
    rmdir(g_dir);
}

}  // namespace

const std::string& fuzz_dir() {
    static const std::string dir = [] {
        std::snprintf(g_dir, sizeof g_dir, "%s/oxfuzz.XXXXXX",
                      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        if (!mkdtemp(g_dir)) fuzz_fail("cannot make a folder for the target's files");
        std::atexit(remove_dir);
        return std::string(g_dir);
    }();
    return dir;
}

void fuzz_clear_dir() {
    clear(fuzz_dir().c_str());
}

std::string fuzz_path(std::string_view name) {
    return fuzz_dir() + "/" + std::string(name);
}

std::string fuzz_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void fuzz_write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fuzz_fail("cannot write a file");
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
