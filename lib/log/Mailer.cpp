// Local mail: composing a mail and appending it to the mail log.
#include "log/Mailer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

// Writes all of text at the end of fd; 0, or -1 with errno.
int write_all(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

string MailLogTransport::path_in(const string& log_dir) { return log_dir + "/mail.log"; }

string format_mail(const std::vector<string>& recipients, const string& subject, const string& body) {
    string out = "To: ";
    for (size_t i = 0; i < recipients.size(); ++i) {
        if (i > 0) out += ", ";
        out += recipients[i];
    }
    out += "\nSubject: ";
    out += subject;
    out += "\n\n";
    out += body;
    return out;
}

int MailLogTransport::deliver(const std::vector<string>& recipients, const string& subject, const string& body) {
    // The mail may carry log lines: readable by the owner only.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot open the mail log %s: errno = %d [%s]\n", path_.c_str(), errno,
                 std::strerror(errno));
        return -1;
    }
    char stamp[64] = "";
    const time_t now = log_time();
    struct tm tm {};
    if (localtime_r(&now, &tm)) strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &tm);
    string text = "From Oxbar ";
    text += stamp;
    text += "\n";
    text += format_mail(recipients, subject, body);
    if (text.length() == 0 || text[text.length() - 1] != '\n') text += "\n";
    text += "\n";
    int rc = 0;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) break;
    }
    if (write_all(fd, text.c_str(), text.size()) != 0) {
        dprintfx(D_ALWAYS, "Cannot write the mail log %s: errno = %d [%s]\n", path_.c_str(), errno,
                 std::strerror(errno));
        rc = -1;
    }
    ::close(fd);  // releases the file lock
    return rc;
}

void LocalMailer::initialize(const string& to, const string& second, const string& subject) {
    (void)second;
    recipients_.clear();
    const char* p = to.c_str();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
        if (p > start) recipients_.emplace_back(start, static_cast<size_t>(p - start));
    }
    subject_.clear();
    for (int i = 0; i < subject.length(); ++i) {
        char c = subject[i];
        if (c == '\n' || c == '\r') continue;
        subject_ += c;
    }
    body_.clear();
}

void LocalMailer::append_line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, ap);
        body_.append(buf.data(), static_cast<size_t>(n));
    }
    va_end(ap);
}

int LocalMailer::send() {
    if (recipients_.empty()) return -1;
    return transport_.deliver(recipients_, subject_, body_);
}
