// A daemon's watch on the master that started it: the read end of a pipe whose only writer is the master.
// The master never writes; when it ends, however it ends (SIGKILL too), the kernel closes its end and the
// daemon reads end of file. No pid is polled, so no interval decides how long a daemon runs unsupervised.
#pragma once

#include <functional>
#include <thread>

class MasterWatch {
public:
    // The environment entry in which the master names the descriptor, and the descriptor it gives.
    static constexpr const char* kEnvironmentName = "OX_MASTER_FD";
    static constexpr int kChildDescriptor = 3;

    // The descriptor the environment names, taken over (close-on-exec from now on) and its entry removed, so
    // that the daemon's own children neither inherit it nor think a master watches them. -1 when the entry is
    // missing (a daemon started by hand) or does not name the read end of a pipe (*why then says so).
    // Call before any thread runs: it changes the environment.
    static int takeFromEnvironment(const char** why);

    // Owns fd.
    explicit MasterWatch(int fd);
    // Stops the thread (if it still waits) and closes the descriptors.
    ~MasterWatch();
    MasterWatch(const MasterWatch&) = delete;
    MasterWatch& operator=(const MasterWatch&) = delete;

    // Starts the thread that waits on the pipe; gone runs once on it when the master has gone. -1 when the
    // thread cannot be had.
    int start(std::function<void()> gone);
    // Lets the thread go unjoined: the process ends now (_exit), whether or not it still waits. Not on the
    // watch's own thread.
    void detach();

private:
    void run();

    int fd_;
    int stop_[2] = {-1, -1};  // written by the destructor: the thread leaves without calling gone
    std::function<void()> gone_;
    std::thread thread_;
};
