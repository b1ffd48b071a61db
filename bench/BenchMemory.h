// Memory figures of a benchmark: the process's own resident sizes, and the peak of work run in a child.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

// A line of /proc/self/status ("VmRSS:", "VmHWM:") in kilobytes; -1 when it is missing.
inline long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Runs work once in a child; the child's peak resident memory above its start, in megabytes.
inline double child_peak_mb(const std::function<void()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // What the parent freed stays resident in the heap the child inherits: given back first, and the
        // high-water mark reset, so that the peak counts what the work itself takes.
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kb("VmRSS:");
        work();
        const double mb = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
        if (write(fds[1], &mb, sizeof mb) != sizeof mb) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double mb = -1;
    if (read(fds[0], &mb, sizeof mb) != sizeof mb) mb = -1;
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return mb;
}
