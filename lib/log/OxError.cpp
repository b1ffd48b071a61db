// Error objects.
#include "log/OxError.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "log/Log.h"

namespace {

std::mutex g_last_mutex;
std::unique_ptr<OxError>& last_error() {
    static auto* e = new std::unique_ptr<OxError>;
    return *e;
}

void write(const string& text, int destination) {
    if (destination == 1) {
        dprintfx(1, "%s", text.c_str());
    } else {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace

OxError::OxError(int severity, uint64_t, int set, int number, const char* dflt, ...) {
    Message m;
    m.severity = severity;
    m.set = set;
    m.number = number;
    va_list ap;
    va_start(ap, dflt);
    vdprintfToBuf(&m.text, set, number, dflt, ap);
    va_end(ap);
    messages_.push_back(std::move(m));
}

OxError::OxError(int severity, const char* fmt, ...) {
    Message m;
    m.severity = severity;
    va_list ap;
    va_start(ap, fmt);
    vdprintfToBuf(&m.text, fmt, ap);
    va_end(ap);
    messages_.push_back(std::move(m));
}

OxError& OxError::add(const OxError& other) {
    if (&other == this) {
        std::vector<Message> copy = messages_;
        messages_.insert(messages_.end(), copy.begin(), copy.end());
    } else {
        messages_.insert(messages_.end(), other.messages_.begin(), other.messages_.end());
    }
    return *this;
}

OxError& OxError::add(int severity, const string& text) {
    Message m;
    m.severity = severity;
    m.text = text;
    messages_.push_back(std::move(m));
    return *this;
}

int OxError::explain(int severity, int destination) const {
    int n = 0;
    for (const Message& m : messages_) {
        if (m.severity != severity) continue;
        write(m.text, destination);
        ++n;
    }
    return n;
}

void OxError::explain(string& out) const {
    out.clear();
    for (const Message& m : messages_) out += m.text;
}

void ox_error(OxError** handle, int destination) {
    std::unique_ptr<OxError> recorded;
    const OxError* e = handle ? *handle : nullptr;
    if (!e) {
        std::lock_guard<std::mutex> lock(g_last_mutex);
        recorded = std::move(last_error());
        e = recorded.get();
    }
    if (!e) return;
    for (const OxError::Message& m : e->messages()) write(m.text, destination);
}

void ox_set_last_error(OxError* error) {
    std::unique_ptr<OxError> old;
    std::lock_guard<std::mutex> lock(g_last_mutex);
    old = std::move(last_error());
    last_error().reset(error);
}
