// Captures the lines the process logs while a test runs.
#pragma once

#include <mutex>
#include <vector>

#include "log/Printer.h"
#include "util/String.h"

class CapturePrinterObj : public PrinterObj {
public:
    int dprintfx(const string& text) override {
        std::lock_guard<std::mutex> l(mutex_);
        lines_.push_back(text);
        return text.length();
    }
    std::vector<string> lines() const {
        std::lock_guard<std::mutex> l(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<string> lines_;
};

// Installs a capturing default printer with the given debug flags; the previous default comes back at the end.
class LogCapture {
public:
    explicit LogCapture(uint64_t flags = 1) : obj_(new CapturePrinterObj) {
        previous_ = Printer::acquireDefPrinter();
        Printer::setDefPrinter(new Printer(obj_, flags));
    }
    ~LogCapture() {
        Printer::setDefPrinter(previous_);
        if (previous_) previous_->rel_ref();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<string> lines() const { return obj_->lines(); }
    void clear() { obj_->clear(); }
    // Lines that contain text.
    int count(const char* text) const {
        int n = 0;
        for (const string& l : obj_->lines())
            if (l.find(text) >= 0) ++n;
        return n;
    }
    string all() const {
        string out;
        for (const string& l : obj_->lines()) out += l;
        return out;
    }

private:
    CapturePrinterObj* obj_;  // owned by the installed printer
    Printer* previous_;
};
