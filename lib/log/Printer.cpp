// Printers, printer objects and the process's default printer.
#include "log/Printer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "log/Catalogue.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "util/RefCounted.h"

namespace {

// The default printer. The mask of the default printer is published apart so that a disabled flag costs
// one atomic load and no lock. Until the process installs a default printer (even none), bit-0 lines go to
// standard error, so that nothing said before the logging is set up is lost.
std::mutex g_default_mutex;
Printer* g_default = nullptr;
bool g_installed = false;
std::atomic<uint64_t> g_default_mask{D_ALWAYS};

// REQUIRES: g_default_mutex held.
Printer* current_locked() {
    if (g_default || g_installed) return g_default;
    static Printer* startup = [] {
        auto* p = new Printer(new PrinterToStderr, D_ALWAYS);
        p->get_ref();  // never released
        return p;
    }();
    return startup;
}

const string& empty_name() {
    static const string* name = new string;
    return *name;
}

// Program names live as long as the process: dprintf_command hands them out without a reference.
const char* intern(const char* name) {
    static std::mutex m;
    static auto* names = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(m);
    return names->insert(name ? name : "").first->c_str();
}

uint64_t effective_mask(uint64_t mask) { return (mask | D_ALWAYS) & ~D_CATALOG; }

bool ref_trace_enabled(uint64_t extra) {
    return dprintf_flag_is_set(D_REFS) && (!extra || dprintf_flag_is_set(extra));
}
void ref_trace_write(uint64_t extra, const char* line) { dprintfx(D_REFS | extra, "%s", line); }
constexpr RefTraceHook kRefTrace{ref_trace_enabled, ref_trace_write};

// REQUIRES: g_default_mutex held. The reference trace of lib/util is hooked in only while its flag is on.
void store_default_mask_locked(uint64_t mask) {
    g_default_mask.store(mask, std::memory_order_release);
    set_ref_trace_hook(mask & D_REFS ? &kRefTrace : nullptr);
}

}  // namespace

// ---- PrinterObj --------------------------------------------------------------------------------------------

int PrinterObj::open(const char*) { return -1; }
int PrinterObj::dprintfx(const string&) { return -1; }
int PrinterObj::dcopy(const char*) { return -1; }
const string& PrinterObj::getName() const { return empty_name(); }
int PrinterObj::dequeueMsgList(std::vector<string>&) { return 0; }
void PrinterObj::printQueues(std::vector<string>&) {}

// ---- PrinterToFile -----------------------------------------------------------------------------------------

PrinterToFile::PrinterToFile(FILE* fp, const char* name) : name_(name ? name : ""), fp_(fp) {}

PrinterToFile::~PrinterToFile() {
    if (owns_fp_ && fp_) std::fclose(fp_);
}

int PrinterToFile::open(const char* path) {
    if (!path || !*path) return -1;
    FILE* fp = std::fopen(path, "a");
    if (!fp) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (owns_fp_ && fp_) std::fclose(fp_);
    fp_ = fp;
    owns_fp_ = true;
    name_ = path;
    return 0;
}

int PrinterToFile::dprintfx(const string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_locked(text.data(), text.size());
}

FILE* PrinterToFile::get_fp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fp_;
}

int PrinterToFile::write_locked(const char* data, size_t n) {
    if (!fp_) return -1;
    size_t done = n ? std::fwrite(data, 1, n, fp_) : 0;
    if (std::fflush(fp_) != 0 || done != n) return -1;
    return static_cast<int>(done);
}

// ---- PrinterToLogFile --------------------------------------------------------------------------------------

PrinterToLogFile::PrinterToLogFile(const char* path, const Options& options)
    : PrinterToFile(nullptr, path), options_(options) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_locked(options_.truncate);
}

int PrinterToLogFile::open(const char* path) {
    if (!path || !*path) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (owns_fp_ && fp_) std::fclose(fp_);
    fp_ = nullptr;
    name_ = path;
    return open_locked(!opened_once_ && options_.truncate);
}

int PrinterToLogFile::open_locked(bool truncate) {
    FILE* fp = std::fopen(name_.c_str(), truncate ? "w" : "a");
    if (!fp) return -1;
    fp_ = fp;
    owns_fp_ = true;
    opened_once_ = true;
    struct stat st;
    bytes_ = fstat(fileno(fp), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    return 0;
}

void PrinterToLogFile::rotate_locked() {
    std::fclose(fp_);
    fp_ = nullptr;
    string old = name_ + ".old";
    // When the rename fails the log goes on in the same file (appending), and the next line tries again.
    bool renamed = std::rename(name_.c_str(), old.c_str()) == 0;
    open_locked(renamed);
}

void PrinterToLogFile::keep_line_locked(std::string line) {
    if (options_.buffer_lines <= 0) return;
    lines_.push_back(std::move(line));
    while (static_cast<int>(lines_.size()) > options_.buffer_lines) lines_.pop_front();
}

int PrinterToLogFile::dprintfx(const string& text) {
    if (text.empty()) return 0;
    time_t now = options_.clock ? options_.clock() : log_time();
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d ", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);

    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    out.reserve(text.size() + 32);
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl + 1 : end;
        if (at_line_start_) {
            out += stamp;
            partial_ += stamp;
        }
        out.append(p, static_cast<size_t>(stop - p));
        partial_.append(p, static_cast<size_t>(stop - p));
        at_line_start_ = nl != nullptr;
        if (nl) {
            keep_line_locked(std::move(partial_));
            partial_.clear();
        }
        p = stop;
    }
    if (!fp_ && !name_.empty()) open_locked(false);
    int n = write_locked(out.data(), out.size());
    if (n > 0) bytes_ += n;
    if (fp_ && options_.max_bytes > 0 && bytes_ > options_.max_bytes && at_line_start_) rotate_locked();
    return n;
}

int PrinterToLogFile::dequeueMsgList(std::vector<string>& lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = static_cast<int>(lines_.size());
    for (std::string& l : lines_) lines.emplace_back(l.data(), l.size());
    lines_.clear();
    return n;
}

int PrinterToLogFile::dumpLogs() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.buffer_lines <= 0) return -3;
    if (lines_.empty()) return -4;
    string path = name_ + ".dump";
    FILE* fp = std::fopen(path.c_str(), "a");
    if (!fp) return -1;
    bool ok = true;
    for (const std::string& l : lines_) ok = ok && std::fwrite(l.data(), 1, l.size(), fp) == l.size();
    ok = std::fclose(fp) == 0 && ok;
    if (!ok) return -1;
    lines_.clear();
    return 0;
}

int64_t PrinterToLogFile::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

// ---- Printer -----------------------------------------------------------------------------------------------

Printer::Printer(PrinterObj* obj, uint64_t flags)
    : obj_(obj), mask_(effective_mask(flags)), catd_(kNoCatalogue), program_(intern("")) {}

Printer::~Printer() { delete obj_; }

int Printer::get_ref() { return refs_.fetch_add(1, std::memory_order_acq_rel) + 1; }

int Printer::rel_ref() {
    int n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0) {
        std::fprintf(stderr, "Printer reference count below 0.\n");
        std::abort();
    }
    if (n == 0) delete this;
    return n;
}

void Printer::setDefPrinter(Printer* p) {
    if (p) p->get_ref();
    Printer* old;
    {
        std::lock_guard<std::mutex> lock(g_default_mutex);
        old = g_default;
        g_default = p;
        g_installed = true;
        store_default_mask_locked(p && p->printing() ? p->debug_flags() : 0);
    }
    install_fatal_report();
    if (old) old->rel_ref();
}

Printer* Printer::defPrinter() {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    return current_locked();
}

Printer* Printer::acquireDefPrinter() {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    Printer* p = current_locked();
    if (p) p->get_ref();
    return p;
}

void Printer::publish_mask() {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    if (current_locked() == this) store_default_mask_locked(printing() ? debug_flags() : 0);
}

nl_catd Printer::catalog(const char* name, const char* program, int /*flag*/) {
    nl_catd c = catalogue_open(name);
    catd_.store(c, std::memory_order_release);
    program_.store(intern(program), std::memory_order_release);
    return c;
}

const char* Printer::catalogue_text(int set, int number, const char* dflt) const {
    return ::catalogue_text(catd(), set, number, dflt);
}

void Printer::set_debug_flags(uint64_t mask) {
    mask_.store(effective_mask(mask), std::memory_order_release);
    publish_mask();
}

bool Printer::flag_is_set(uint64_t flags) const { return (flags & ~D_CATALOG & debug_flags()) != 0; }

void Printer::enablePrint(int on) {
    printing_.store(on != 0, std::memory_order_release);
    if (!on && obj_) obj_->disablePrint();
    publish_mask();
}

int Printer::print(const string& text) {
    if (!printing() || !obj_) return 0;
    return obj_->dprintfx(text);
}

int Printer::dumpLogsToFile() { return obj_ ? obj_->dumpLogs() : -3; }

// ---- flag test ---------------------------------------------------------------------------------------------

bool dprintf_flag_is_set(uint64_t flags) {
    return (flags & ~D_CATALOG & g_default_mask.load(std::memory_order_acquire)) != 0;
}
