// Helpers of the log tests: a printer object that keeps what it is given, and a private temporary folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/TestRoot.h"
#include "log/Printer.h"

class CaptureSink : public PrinterObj {
public:
    explicit CaptureSink(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~CaptureSink() override {
        if (destroyed_) *destroyed_ = true;
    }
    int dprintfx(const string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.emplace_back(text.data(), text.size());
        return text.length();
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.clear();
    }
    std::string all() const {
        std::string s;
        for (const std::string& t : texts()) s += t;
        return s;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    bool* destroyed_;
};

// A printer on a CaptureSink, the default printer for the scope.
class ScopedCapture {
public:
    explicit ScopedCapture(uint64_t flags = 1) : sink_(new CaptureSink), printer_(new Printer(sink_, flags)) {
        printer_->get_ref();
        Printer::setDefPrinter(printer_);
    }
    ~ScopedCapture() {
        Printer::setDefPrinter(nullptr);
        printer_->rel_ref();
    }
    CaptureSink& sink() { return *sink_; }
    Printer& printer() { return *printer_; }

private:
    CaptureSink* sink_;
    Printer* printer_;
};

// A folder under the test root, removed with its files at the end.
class TempDir {
public:
    TempDir() : path_(make_test_folder("oxlog-test-")) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    const std::string& dir() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }
