// The administrators' mail: obituaries of dead daemons, the restart-limit mail and other problems, sent
// through the mail program (an argument vector, never a shell) or the mail log.
#pragma once

#include <memory>
#include <vector>

#include "config/MailProgram.h"
#include "log/Mailer.h"
#include "util/String.h"

class OxConfig;

// The last `lines` lines of a file, read by the master itself (as they are, line ends included). 0, or -1
// with errno when the file cannot be opened or read.
int read_log_tail(const string& path, int lines, string* out);

// What the administrators' mail uses of the master's settings.
struct AdminMailSettings {
    std::vector<string> admins;  // OXBAR_ADMIN
    bool publishObituaries = true;
    int obituaryLines = 25;
    int restartsPerHour = 12;
    string masterLog;
    string hostName;
    string mailProgram;  // MAIL_PROGRAM; empty: the mail log
    string logDir;       // LOG
};

// The settings as a configuration gives them. REQUIRES: the caller keeps cfg alive for the call.
AdminMailSettings admin_mail_settings(const OxConfig& cfg, const string& hostName, const string& masterLog,
                                      int restartsPerHour);

// Composes and sends the administrators' mails. transport null: the one the settings name.
class AdminMail {
public:
    explicit AdminMail(AdminMailSettings settings, MailTransport* transport = nullptr);
    ~AdminMail();
    AdminMail(const AdminMail&) = delete;
    AdminMail& operator=(const AdminMail&) = delete;

    // Every administrator followed by one blank; empty when there is none (then nothing is mailed).
    string recipients() const;

    // A daemon's child ended with wait status `status`: its death and the last lines of its log.
    void obituary(int status, const string& name, const string& program, const string& logFile);
    // text under subject; lines > 0 adds the last lines of the master's own log.
    void mail_to_admin(const char* subject, const char* text, int lines);
    // A daemon used up its restart budget; the master ends.
    void mail_exceeded_restarts_per_hour(const char* name);

private:
    // Adds the tail of path to the mail, or "Can't open <path>" (logged too).
    void append_tail(LocalMailer& mail, const string& path, int lines);

    AdminMailSettings settings_;
    std::unique_ptr<MailTransport> owned_;
    MailTransport* transport_;
};
