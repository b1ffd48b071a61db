// Error objects: the messages (catalogue texts, already formatted) that the library hands back to its
// callers or throws, each with a severity (0 information, 1 error).
#pragma once

#include <cstdint>
#include <vector>

#include "util/String.h"

class OxError {
public:
    struct Message {
        int severity = 1;
        int set = 0;  // catalogue set and number; 0 for a plain text
        int number = 0;
        string text;
    };

    OxError() = default;
    // ox_modify hands back a derived object (with the refusal's codes) through an OxError pointer.
    virtual ~OxError() = default;
    OxError(const OxError&) = default;
    OxError& operator=(const OxError&) = default;
    OxError(OxError&&) = default;
    OxError& operator=(OxError&&) = default;
    // A catalogue message, formatted now: the text of (set, number) in the default printer's catalogue, else
    // dflt. The program name is by convention the first argument.
    OxError(int severity, uint64_t flags, int set, int number, const char* dflt, ...)
        __attribute__((format(printf, 6, 7)));
    // A plain text.
    OxError(int severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // Appends the messages of other after these.
    OxError& add(const OxError& other);
    OxError& add(int severity, const string& text);

    const std::vector<Message>& messages() const { return messages_; }
    bool empty() const { return messages_.empty(); }

    // Prints every message of one severity, in order: destination 1 through the default printer, any other
    // value on standard error. Answers how many were printed.
    int explain(int severity, int destination = 1) const;
    // Every message, in order, joined into out (replacing it).
    void explain(string& out) const;

private:
    std::vector<Message> messages_;
};

// Prints the messages of an error object, of every severity (destination as for OxError::explain). With no
// object (a null handle or *handle null) it prints and clears the error that the library recorded last.
void ox_error(OxError** handle, int destination);
// Records the library's last error (replacing and deleting the one before; null clears it). Takes ownership.
void ox_set_last_error(OxError* error);
