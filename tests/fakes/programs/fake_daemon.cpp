// A daemon for the master's tests: appends its pid and arguments to "<comm dir>/<argument 0>.log", then
// waits for signals. SIGHUP is written down, SIGTERM ends it with status 0; any other signal acts as usual
// (SIGABRT and SIGKILL kill it).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string g_log;

void note(const std::string& line) {
    int fd = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const char* comm = nullptr;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-c") == 0) comm = argv[i + 1];
    if (!comm) return 2;
    const char* name = std::strrchr(argv[0], '/');
    g_log = std::string(comm) + "/" + (name ? name + 1 : argv[0]) + ".log";

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);

    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(i ? "|" : "") + argv[i];
    const std::string pid = std::to_string(getpid());
    note("started pid=" + pid + " args=" + args);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) note("reconfig pid=" + pid);
        if (sig == SIGTERM) {
            note("terminated pid=" + pid);
            return 0;
        }
    }
}
