// The mail program transport: an argument vector, never a shell.
#include "config/MailProgram.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/Event.h"
#include "thread/FileDesc.h"
#include "thread/Process.h"

// Returns 0 only when the program exits with status 0, and -1 otherwise. One bad recipient stops
// the mail for all of them, before a pipe or process exists.
int MailProgramTransport::deliver(const std::vector<string>& recipients, const string& subject,
                                  const string& body) {
    std::vector<std::string> args{program_.c_str()};
    for (const string& r : recipients) {
        // A leading dash, as in "-x", could make the program take the recipient for an option.
        if (r.empty() || r[0] == '-') {
            dprintfx(D_ALWAYS, "Mail not sent: the recipient \"%s\" is not an address.\n", r.c_str());
            return -1;
        }
        args.emplace_back(r.c_str());
    }
    // These pointers refer to the strings in args, so args must not change or go away before the
    // program is started.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    FileDesc* ends[2];
    if (FileDesc::pipe(ends) != 0) {
        dprintfx(D_ALWAYS, "Mail not sent: no pipe to %s, errno = %d.\n", program_.c_str(), errno);
        return -1;
    }
    Process child;
    Event done("mail program");
    FileDesc* fds[3] = {ends[0], nullptr, nullptr};  // standard output to /dev/null, standard error kept
    const int pid = child.open(&done, fds, program_.c_str(), argv.data());
    // Only the child may hold the read end; with a copy open here, writing to a program that has
    // ended would not fail.
    delete ends[0];
    if (pid < 0) {
        // Saved first, since the delete may change errno.
        const int err = errno;
        delete ends[1];
        dprintfx(D_ALWAYS, "Mail not sent: cannot start %s, errno = %d [%s].\n", program_.c_str(), err,
                 std::strerror(err));
        return -1;
    }
    const string text = format_mail(recipients, subject, body);
    // A program that ends without reading all of it makes the write fail (SIGPIPE is ignored): its status
    // tells what happened.
    const char* p = text.c_str();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ends[1]->write(p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Gives the program its end of file. This must precede the wait, or a program reading to the
    // end and this caller would wait for each other.
    delete ends[1];
    const int status = done.wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    string err;
    child.reportStdErr(&err);
    dprintfx(D_ALWAYS, "Mail program %s failed (wait status %d): %s\n", program_.c_str(), status,
             err.c_str());
    return -1;
}

std::unique_ptr<MailTransport> make_mail_transport(const string& mail_program, const string& log_dir) {
    if (!mail_program.empty()) return std::make_unique<MailProgramTransport>(mail_program);
    return std::make_unique<MailLogTransport>(MailLogTransport::path_in(log_dir));
}
