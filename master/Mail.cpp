// The administrators' mail: the mail program transport, the log tail and the three mails of the master.
#include "master/Mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "master/Master.h"
#include "thread/Event.h"
#include "thread/FileDesc.h"
#include "thread/Process.h"

namespace {

constexpr int kMailSet = 20;

}  // namespace

// ---- the log tail ----

int read_log_tail(const string& path, int lines, string* out) {
    out->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (lines <= 0) {
        ::close(fd);
        return 0;
    }
    // Read backwards in blocks until the text holds more line ends than lines (a last line without one
    // counts as a line too), or the file's start is reached.
    constexpr off_t kBlock = 64 * 1024;
    std::string tail;
    off_t pos = st.st_size;
    int ends = 0;
    bool first_block = true;
    while (pos > 0) {
        const off_t len = pos < kBlock ? pos : kBlock;
        pos -= len;
        std::string block(static_cast<size_t>(len), '\0');
        ssize_t got = 0;
        while (got < len) {
            ssize_t n = pread(fd, block.data() + got, static_cast<size_t>(len - got), pos + got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
            if (n == 0) break;
            got += n;
        }
        block.resize(static_cast<size_t>(got));
        for (size_t i = block.size(); i-- > 0;) {
            if (block[i] != '\n') continue;
            // The line end that closes the file's last line does not start a line.
            if (first_block && pos + static_cast<off_t>(i) == st.st_size - 1) continue;
            if (++ends == lines) {
                tail = block.substr(i + 1) + tail;
                ::close(fd);
                out->append(tail.data(), tail.size());
                return 0;
            }
        }
        tail = block + tail;
        first_block = false;
    }
    ::close(fd);
    out->append(tail.data(), tail.size());
    return 0;
}

// ---- the mails ----

AdminMailSettings admin_mail_settings(const OxConfig& cfg, const string& hostName, const string& masterLog,
                                      int restartsPerHour) {
    AdminMailSettings s;
    s.admins = cfg.get_list(Kw::OXBAR_ADMIN);
    s.publishObituaries = cfg.get_bool(Kw::PUBLISH_OBITUARIES);
    s.obituaryLines = cfg.get_int(Kw::OBITUARY_LOG_LENGTH);
    s.restartsPerHour = restartsPerHour;
    s.masterLog = masterLog;
    s.hostName = hostName;
    s.mailProgram = cfg.get_string(Kw::MAIL_PROGRAM);
    s.logDir = cfg.get_string(Kw::LOG);
    return s;
}

AdminMail::AdminMail(AdminMailSettings settings, MailTransport* transport)
    : settings_(std::move(settings)), transport_(transport) {
    if (!transport_) {
        owned_ = make_mail_transport(settings_.mailProgram, settings_.logDir);
        transport_ = owned_.get();
    }
}

AdminMail::~AdminMail() = default;

string AdminMail::recipients() const {
    string out;
    if (settings_.admins.empty() || settings_.admins.front().empty()) return out;
    for (const string& a : settings_.admins) {
        out += a;
        out += " ";
    }
    return out;
}

void AdminMail::append_tail(LocalMailer& mail, const string& path, int lines) {
    string tail;
    if (read_log_tail(path, lines, &tail) != 0) {
        dprintfx(D_ALWAYS, "Can't open %s\n", path.c_str());
        mail.append_line("Can't open %s\n", path.c_str());
        return;
    }
    mail.append_line("%s", tail.c_str());
}

void AdminMail::obituary(int status, const string& name, const string& program, const string& logFile) {
    dprintfx(D_ALWAYS, "Entering Master::obituary\n");
    const string to = recipients();
    if (!settings_.publishObituaries || to.empty()) return;
    dprintfx(D_ALWAYS, "Sending obituary to %s\n", to.c_str());
    LocalMailer mail(*transport_);
    mail.initialize(to, "", catalogueText(kMailSet, 32, "Oxbarrow Problem\n"));
    if (WIFSIGNALED(status)) {
        mail.append_line("%s", catalogueText(kMailSet, 33, "\"%s\" on \"%s\" died due to signal %d\n\n",
                                             name.c_str(), settings_.hostName.c_str(), WTERMSIG(status))
                                   .c_str());
    } else {
        mail.append_line(
            "%s",
            catalogueText(kMailSet, 34, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n",
                          name.c_str(), program.c_str(), settings_.hostName.c_str(), WEXITSTATUS(status))
                .c_str());
    }
    const int lines = settings_.obituaryLines;
    mail.append_line(
        "%s", catalogueText(kMailSet, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n",
                            lines, name.c_str())
                  .c_str());
    append_tail(mail, logFile, lines);
    mail.append_line(
        "%s", catalogueText(kMailSet, 36, "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n",
                            lines, name.c_str())
                  .c_str());
    mail.send();
    dprintfx(D_ALWAYS, "Leaving Master::obituary\n");
}

void AdminMail::mail_to_admin(const char* subject, const char* text, int lines) {
    dprintfx(D_ALWAYS, "Entering Master::mail_to_admin\n");
    const string to = recipients();
    if (to.empty()) return;
    dprintfx(D_ALWAYS, "Sending mail to %s\n", to.c_str());
    LocalMailer mail(*transport_);
    mail.initialize(to, "", subject ? subject : "");
    mail.append_line("%s\n\n", text ? text : "");
    if (lines > 0) {
        const char* log = settings_.masterLog.c_str();
        mail.append_line(
            "%s", catalogueText(kMailSet, 35,
                                "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, log)
                      .c_str());
        append_tail(mail, settings_.masterLog, lines);
        mail.append_line(
            "%s", catalogueText(kMailSet, 36, "\n ***** End of the last %d lines of the \"%s\"  *****\n\n",
                                lines, log)
                      .c_str());
    }
    mail.send();
    dprintfx(D_ALWAYS, "Leaving Master::mail_to_admin\n");
}

void AdminMail::mail_exceeded_restarts_per_hour(const char* name) {
    dprintfx(D_ALWAYS, "Entering Master::mail_exceeded_restarts_per_hour\n");
    const string to = recipients();
    if (to.empty()) return;
    dprintfx(D_ALWAYS, "Sending mail to %s\n", to.c_str());
    LocalMailer mail(*transport_);
    mail.initialize(to, "", catalogueText(kMailSet, 32, "Oxbarrow Problem\n"));
    mail.append_line("%s", catalogueText(kMailSet, 37, "HELP!\n\n").c_str());
    mail.append_line("%s",
                     catalogueText(kMailSet, 38,
                                   "The Oxbar_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                                   settings_.hostName.c_str(), settings_.restartsPerHour, name)
                         .c_str());
    mail.append_line("%s", catalogueText(kMailSet, 39, "Oxbarrow will be terminated.\n").c_str());
    mail.send();
    dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
    dprintfx(D_ALWAYS, "Oxbarrow will be terminated.\n");
    dprintfx(D_ALWAYS, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

// ---- the master's side ----

AdminMailSettings Master::adminMailSettings() {
    const OxConfig* cfg = oxConfig();
    AdminMailSettings s;
    if (cfg) s = admin_mail_settings(*cfg, netConfig().hostName, masterLog, restartsPerHour);
    s.publishObituaries = publishObituaries != 0;
    s.obituaryLines = obituaryLines;
    return s;
}

void Master::mail_to_admin(string& subject, string& body, int lines) {
    AdminMail(adminMailSettings()).mail_to_admin(subject.c_str(), body.c_str(), lines);
}

void Master::obituary(int status, const string& name, const string& program, const string& logFile) {
    AdminMail(adminMailSettings()).obituary(status, name, program, logFile);
}

void Master::mail_exceeded_restarts_per_hour(const char* name) {
    AdminMail(adminMailSettings()).mail_exceeded_restarts_per_hour(name);
}
