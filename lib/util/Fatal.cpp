// The fatal routine of lib/util and the hook through which the log reports it.
#include "util/Fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<FatalReport> g_report{nullptr};
}

void set_fatal_report(FatalReport report) { g_report.store(report, std::memory_order_release); }

void util_fatal(const char* source, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The acquire pairs with the release in set_fatal_report, so whatever the installing thread
    // wrote before it is visible to the report.
    if (FatalReport report = g_report.load(std::memory_order_acquire)) {
        report(source, line, fmt, ap);
    } else {
        char text[1024];
        int n = std::vsnprintf(text, sizeof text, fmt, ap);
        // vsnprintf returns the untruncated length, so n may exceed the buffer; the size test must
        // precede text[n - 1].
        bool ends_line = n > 0 && static_cast<size_t>(n) < sizeof text && text[n - 1] == '\n';
        std::fprintf(stderr, "Internal error in %s line %d: %s%s", source ? source : "?", line, text,
                     ends_line ? "" : "\n");
        std::fflush(stderr);
    }
    va_end(ap);
    // Reached even when the installed report returns, which keeps the noreturn promise.
    std::abort();
}
