// Fatal internal errors.
#include "log/OxExcept.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log/Log.h"
#include "log/Printer.h"
#include "util/Fatal.h"
#include "util/String.h"

thread_local const char* _oxexcept_File = "";
thread_local int _oxexcept_Line = 0;
thread_local int _oxexcept_Exit = 0;

namespace {

void report_for_util(const char* source, int line, const char* fmt, va_list ap) {
    _oxexcept_File = source;
    _oxexcept_Line = line;
    _oxexcept_Exit = 1;
    voxexcept(fmt, ap);
}

}  // namespace

void install_fatal_report() { set_fatal_report(report_for_util); }

void oxexcept(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    voxexcept(fmt, ap);
    va_end(ap);
}

void voxexcept(const char* fmt, va_list ap) {
    string text;
    vdprintfToBuf(&text, fmt, ap);
    string line = string::format("Internal error in %s line %d: ", _oxexcept_File ? _oxexcept_File : "?",
                                 _oxexcept_Line);
    line += text;
    if (text.empty() || text[text.length() - 1] != '\n') line += '\n';

    Printer* p = Printer::acquireDefPrinter();
    bool on_stderr = false;
    if (p) {
        p->print(line);
        on_stderr = p->printing() && p->printer_obj() && p->printer_obj()->get_fp() == stderr;
    }
    if (!on_stderr) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    if (_oxexcept_Exit) {
        if (p) p->dumpLogsToFile();
        std::abort();
    }
    if (p) p->rel_ref();
}
