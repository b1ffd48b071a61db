// Local mail: a message composed line by line and handed to a transport (a mail program or the mail log).
#pragma once

#include <vector>

#include "util/String.h"

// Where a composed mail goes.
class MailTransport {
public:
    virtual ~MailTransport() = default;
    // 0 delivered; -1 not (the reason is logged). recipients is never empty.
    virtual int deliver(const std::vector<string>& recipients, const string& subject, const string& body) = 0;
};

// Appends every mail to one file: "<LOG>/mail.log" when no mail program is configured. Each mail is one
// append under an exclusive file lock, so mails of several threads or processes never interleave.
class MailLogTransport : public MailTransport {
public:
    explicit MailLogTransport(string path) : path_(std::move(path)) {}
    int deliver(const std::vector<string>& recipients, const string& subject, const string& body) override;

    // The mail log of a log directory.
    static string path_in(const string& log_dir);
    const string& path() const { return path_; }

private:
    string path_;
};

// The message as a mail program reads it on its standard input: To and Subject headers, a blank line, the
// body.
string format_mail(const std::vector<string>& recipients, const string& subject, const string& body);

// One mail: initialize, then append_line for each piece of text, then send. The transport must outlive the
// mailer.
class LocalMailer {
public:
    explicit LocalMailer(MailTransport& transport) : transport_(transport) {}

    // to: the recipients, separated by blanks. second: a second address, unused by local delivery. subject:
    // one line; its line ends are dropped, so that it cannot add headers.
    void initialize(const string& to, const string& second, const string& subject);
    void append_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Hands the mail to the transport: 0, or -1 (no recipients, or the transport refused).
    int send();

    const std::vector<string>& recipients() const { return recipients_; }
    const string& subject() const { return subject_; }
    const string& body() const { return body_; }

private:
    MailTransport& transport_;
    std::vector<string> recipients_;
    string subject_;
    string body_;
};
