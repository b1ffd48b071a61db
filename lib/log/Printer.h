// Printers: the reference-counted Printer that dprintfx writes through, and the printer objects (sinks) it
// wraps: standard output, standard error, plain files and daemon log files.
#pragma once

#include <nl_types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "util/String.h"

// Base printer object: no stream; every operation does nothing.
class PrinterObj {
public:
    PrinterObj() = default;
    virtual ~PrinterObj() = default;
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;

    // Opens the named destination; 0 on success, -1 on failure.
    virtual int open(const char* path);
    // Writes one finished message text; answers the number of bytes written or -1.
    virtual int dprintfx(const string& text);
    virtual int dcopy(const char* path);
    virtual const string& getName() const;
    virtual FILE* get_fp() const { return nullptr; }
    virtual void disablePrint() {}
    virtual void flushPrint() {}
    // Moves the lines kept in memory into lines (oldest first); answers how many.
    virtual int dequeueMsgList(std::vector<string>& lines);
    virtual void printQueues(std::vector<string>& lines);
    // Writes the lines kept in memory to the dump file: 0 done, -3 no buffer kept, -4 buffer empty, -1 failed.
    virtual int dumpLogs() { return -3; }
};

// A printer object on a C stream. A stream handed in is never closed; one opened by open() is closed when
// the object goes. Every write takes the object's lock, so threads never interleave within a message.
class PrinterToFile : public PrinterObj {
public:
    explicit PrinterToFile(FILE* fp = nullptr, const char* name = "");
    ~PrinterToFile() override;

    int open(const char* path) override;  // for appending
    int dprintfx(const string& text) override;
    int dcopy(const char*) override { return -1; }
    const string& getName() const override { return name_; }
    FILE* get_fp() const override;

protected:
    // REQUIRES: mutex_ held.
    int write_locked(const char* data, size_t n);

    mutable std::mutex mutex_;
    string name_;
    FILE* fp_ = nullptr;
    bool owns_fp_ = false;
};

class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout() : PrinterToFile(stdout, "stdout") {}
    int open(const char*) override { return 0; }
};

class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr() : PrinterToFile(stderr, "stderr") {}
    int open(const char*) override { return 0; }
};

// A daemon's log file: every line starts with "MM/DD HH:MM:SS "; above max_bytes the file is renamed to
// "<log>.old" and a new one started; the last buffer_lines lines are kept in memory for "<log>.dump".
class PrinterToLogFile : public PrinterToFile {
public:
    using ClockFn = std::function<time_t()>;

    struct Options {
        int64_t max_bytes = 0;  // 0 or less: no rotation
        bool truncate = false;  // empty the file when it is first opened
        int buffer_lines = 0;   // 0: no lines kept in memory
        ClockFn clock;          // time of the line stamps; the log clock (set_log_clock) when empty
    };

    PrinterToLogFile(const char* path, const Options& options);
    ~PrinterToLogFile() override = default;

    int open(const char* path) override;
    int dprintfx(const string& text) override;
    int dequeueMsgList(std::vector<string>& lines) override;
    int dumpLogs() override;

    int64_t bytes() const;

private:
    // REQUIRES: mutex_ held.
    int open_locked(bool truncate);
    void rotate_locked();
    void keep_line_locked(std::string line);

    Options options_;
    bool opened_once_ = false;
    bool at_line_start_ = true;
    int64_t bytes_ = 0;
    std::string partial_;            // the line being written, for the memory buffer
    std::deque<std::string> lines_;  // last lines written, stamps included
};

// The reference-counted printer through which dprintfx writes. It owns its printer object, holds the enabled
// debug mask (bit 0 always on) and the catalogue handle. One printer at a time is the process default.
class Printer {
public:
    // flags: the debug bits enabled at the start (1 for standard output, 0x80000000 for standard error).
    explicit Printer(PrinterObj* obj, uint64_t flags = 1);
    virtual ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // The count starts at 0; the last release deletes the printer and a release below 0 aborts.
    int get_ref();
    int rel_ref();
    int ref_count() const { return refs_.load(std::memory_order_acquire); }

    // The default printer holds its own reference, given back when another printer (or none) replaces it.
    // Until the first call a built-in printer on standard error with bit 0 enabled stands in.
    static void setDefPrinter(Printer* p);
    // The current default printer, without a reference: for code that knows the default is not replaced
    // meanwhile (single-threaded commands). Flag tests should use dprintf_flag_is_set.
    static Printer* defPrinter();
    // The default printer with a reference taken for the caller, or null.
    static Printer* acquireDefPrinter();

    // Opens the named catalogue for this printer, remembers the program name (dprintf_command) and answers the
    // handle (kNoCatalogue when the catalogue is missing: the default texts are printed then).
    nl_catd catalog(const char* name, const char* program, int flag);
    nl_catd catd() const { return catd_.load(std::memory_order_acquire); }
    const char* program() const { return program_.load(std::memory_order_acquire); }
    // The catalogue text of (set, number), dflt when missing.
    const char* catalogue_text(int set, int number, const char* dflt) const;

    void set_debug_flags(uint64_t mask);
    uint64_t debug_flags() const { return mask_.load(std::memory_order_acquire); }
    // Any bit of flags (bit 7 excepted) enabled in this printer.
    bool flag_is_set(uint64_t flags) const;

    void enablePrint(int on);
    void disablePrint() { enablePrint(0); }
    bool printing() const { return printing_.load(std::memory_order_acquire); }

    // Writes a finished text unless printing is off; answers the object's result (0 when off).
    int print(const string& text);
    // Has the printer object write its memory buffer to its dump file (see PrinterObj::dumpLogs).
    int dumpLogsToFile();

    PrinterObj* printer_obj() const { return obj_; }

private:
    void publish_mask();

    PrinterObj* obj_;
    std::atomic<int> refs_{0};
    std::atomic<uint64_t> mask_;
    std::atomic<bool> printing_{true};
    std::atomic<nl_catd> catd_;
    std::atomic<const char*> program_;
};

// The printer of the commands: the same as Printer, named apart because the commands build theirs with the
// flag word of their stream.
class OxPrinter : public Printer {
public:
    explicit OxPrinter(PrinterObj* obj, uint64_t flags = 1) : Printer(obj, flags) {}
};
