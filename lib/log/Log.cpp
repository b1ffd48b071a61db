// dprintfx and its relatives: flag test, catalogue lookup, formatting and the write to the default printer.
#include "log/Log.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "log/Catalogue.h"
#include "log/FormatArgs.h"
#include "log/Printer.h"
#include "util/String.h"

namespace {

void vformat(string* out, const char* fmt, va_list ap) {
    out->clear();
    if (!fmt) return;
    std::string s;
    vappend_printf(&s, fmt, ap);
    out->append(s.data(), s.size());
}

// The catalogue text when it fits the arguments, else the default text. Only a text that differs from the
// default goes through the typed formatter; the default itself is the compiler-checked printf format.
void catalogue_format(string* out, nl_catd catd, int set, int number, const char* dflt, va_list ap) {
    const char* text = catalogue_text(catd, set, number, dflt);
    if (text != dflt && dflt && std::strcmp(text, dflt) != 0) {
        FormatArgs args;
        std::string s;
        if (args.capture(dflt, ap) && args.format(text, &s)) {
            out->clear();
            out->append(s.data(), s.size());
            return;
        }
    }
    vformat(out, dflt, ap);
}

// The default printer, referenced, when it would write a line of flags.
Printer* printer_for(uint64_t flags) {
    if (!dprintf_flag_is_set(flags)) return nullptr;
    Printer* p = Printer::acquireDefPrinter();
    if (p && (!p->printing() || !p->flag_is_set(flags))) {
        p->rel_ref();
        return nullptr;
    }
    return p;
}

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}

std::function<time_t()>& clock_fn() {
    static auto* fn = new std::function<time_t()>;
    return *fn;
}

}  // namespace

void vdprintfx(uint64_t flags, const char* fmt, va_list ap) {
    Printer* p = printer_for(flags);
    if (!p) return;
    string text;
    vformat(&text, fmt, ap);
    p->print(text);
    p->rel_ref();
}

void vdprintfx(uint64_t flags, int set, int number, const char* dflt, va_list ap) {
    Printer* p = printer_for(flags);
    if (!p) return;
    string text;
    catalogue_format(&text, p->catd(), set, number, dflt, ap);
    p->print(text);
    p->rel_ref();
}

void dprintfx(uint64_t flags, const char* fmt, ...) {
    if (!dprintf_flag_is_set(flags)) return;
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(flags, fmt, ap);
    va_end(ap);
}

void dprintfx(uint64_t flags, int set, int number, const char* dflt, ...) {
    if (!dprintf_flag_is_set(flags)) return;
    va_list ap;
    va_start(ap, dflt);
    vdprintfx(flags, set, number, dflt, ap);
    va_end(ap);
}

void vdprintfToBuf(string* out, const char* fmt, va_list ap) {
    if (out) vformat(out, fmt, ap);
}

void vdprintfToBuf(string* out, int set, int number, const char* dflt, va_list ap) {
    if (!out) return;
    Printer* p = Printer::acquireDefPrinter();
    nl_catd catd = p ? p->catd() : kNoCatalogue;
    catalogue_format(out, catd, set, number, dflt, ap);
    if (p) p->rel_ref();
}

void dprintfToBuf(string* out, uint64_t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfToBuf(out, fmt, ap);
    va_end(ap);
}

void dprintfToBuf(string* out, uint64_t, int set, int number, const char* dflt, ...) {
    va_list ap;
    va_start(ap, dflt);
    vdprintfToBuf(out, set, number, dflt, ap);
    va_end(ap);
}

string catalogueText(int set, int number, const char* dflt, ...) {
    string out;
    va_list ap;
    va_start(ap, dflt);
    vdprintfToBuf(&out, set, number, dflt, ap);
    va_end(ap);
    return out;
}

string dprintfToString(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string out;
    vdprintfToBuf(&out, fmt, ap);
    va_end(ap);
    return out;
}

const char* dprintf_command() {
    Printer* p = Printer::acquireDefPrinter();
    if (!p) return "";
    const char* name = p->program();
    p->rel_ref();
    return name ? name : "";
}

void set_log_clock(std::function<time_t()> clock) {
    std::lock_guard<std::mutex> lock(clock_mutex());
    clock_fn() = std::move(clock);
}

time_t log_time() {
    std::function<time_t()> fn;
    {
        std::lock_guard<std::mutex> lock(clock_mutex());
        fn = clock_fn();
    }
    return fn ? fn() : std::time(nullptr);
}

int Terse = 0;
int Silent = 0;
