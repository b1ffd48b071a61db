// Listings go to /dev/null through a printer, as a command's standard output would take them: the default
// printer while the object lives, the one before it afterwards.
#pragma once

#include "log/Printer.h"

struct DevNull {
    DevNull() : previous(Printer::defPrinter()) {
        auto* sink = new PrinterToFile();
        sink->open("/dev/null");
        printer = new Printer(sink, 1);
        printer->get_ref();
        Printer::setDefPrinter(printer);
    }
    ~DevNull() {
        Printer::setDefPrinter(previous);
        printer->rel_ref();
    }
    DevNull(const DevNull&) = delete;
    DevNull& operator=(const DevNull&) = delete;
    Printer* previous;
    Printer* printer;
};
