// Child processes: spawning a program from an argument vector (never through a shell), and the process
// manager that reaps them on SIGCHLD.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

class Event;
class FileDesc;
class Process;
class string;

// The child-process manager: one per process (ProcessMgr::theProcessMgr). Its first init (or lock)
// registers Process::handle for SIGCHLD on the signal thread, once.
class ProcessMgr {
public:
    ProcessMgr() = default;
    virtual ~ProcessMgr();
    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;

    virtual void init();
    virtual void lock() { init(); }
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }
    // Starts p's child: its pid, or -1 (errno set) when it cannot be forked.
    virtual int spawn(Process* p);
    // The fork itself; the child runs p's hooks and executes the program, and never returns.
    virtual int fork(Process* p);
    // p's child has ended: p's terminated hook runs, then its exit event is posted with the wait status
    // unless it is posted already.
    virtual void post(Process* p);

    int initialized() const { return initialized_; }

    // The manager in use: the installed one, else a default made on first use.
    static ProcessMgr* theProcessMgr();
    // Installs mgr (the caller keeps ownership); null returns to the default.
    static void install(ProcessMgr* mgr);

    // Reaps every ended child that has an exit event (and children of destroyed processes).
    void reap();

private:
    friend class Process;

    int initialized_ = 0;
    std::recursive_mutex mutex_;
    std::vector<Process*> live_;
    std::vector<pid_t> orphans_;  // children whose Process went before they ended
};

// A child process. Its hooks run in the child between fork and exec (initialize, execIt) or after a
// failure there (init_failure, exec_failure); terminated runs in the parent when the child has ended.
class Process {
public:
    Process();
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Executes the program (execv, or execve with the environment given by setEnvironment); returns only
    // when that failed.
    virtual int execIt();
    virtual void init_failure() {}
    virtual void initialize() {}
    virtual void exec_failure() {}
    virtual void terminated() {}

    // Runs path with the arguments (a null-terminated list starting with argument 0). exit_event (may be
    // null) is posted once when the child ends: then the process manager reaps it; without one the caller
    // waits for the pid itself. nfds < 0 (or no fds): the child keeps standard input, output and error;
    // otherwise descriptor i of the child is fds[i] (a null entry, and a standard descriptor past nfds,
    // reads and writes /dev/null). Every other descriptor is closed in the child. Answers the pid, or -1.
    int spawnl(Event* exit_event, int nfds, FileDesc** fds, const char* path, ...) __attribute__((sentinel));
    int spawnv(Event* exit_event, int nfds, FileDesc** fds, const char* path, char* const argv[]);
    // As spawnv with standard input and output from fds[0] and fds[1] (null: /dev/null) and standard error
    // kept for reportStdErr (unless fds[2] is given).
    int open(Event* end_event, FileDesc** fds, const char* path, char* const argv[]);
    // Appends what the child wrote on its standard error (after open), at most 64 KiB; answers the bytes.
    int reportStdErr(string* out);
    // The environment of the next start ("NAME=value" entries); without one the child keeps the caller's.
    void setEnvironment(std::vector<std::string> env);

    // -1 before the first start.
    pid_t pid() const;
    // The wait status of the last run (valid once ended()).
    int status() const;
    // The resource usage of the last run, as wait4 reported it when the child was reaped (zero before).
    struct rusage usage() const;
    bool ended() const;
    int interrupt_code() const { return interrupt_code_; }

    // SIGCHLD handler: reaps the ended children and posts their exit events.
    static void handle(int sig);

protected:
    // Takes the process off the manager's list (a child still running is reaped later as an orphan), so that
    // its hooks and its exit event are not used any more. A subclass that owns its exit event calls it first
    // in its destructor; the base destructor calls it too.
    void retire();
    // What the child executes, prepared before the fork (for execIt overrides: the child may not allocate).
    const char* execPath() const { return path_.c_str(); }
    char* const* execArgv() const { return argv_.data(); }
    // The environment given by setEnvironment (null-terminated), or null when the child keeps the caller's.
    char* const* execEnvp() const { return has_env_ ? envp_.data() : nullptr; }

private:
    friend class ProcessMgr;
    int start(Event* exit_event, int nfds, FileDesc** fds, bool capture_stderr, const char* path,
              std::vector<std::string> args);

    ProcessMgr* mgr_;
    int interrupt_code_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
    Event* exit_event_ = nullptr;
    std::string path_;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    bool has_env_ = false;
    std::vector<std::string> env_;
    std::vector<char*> envp_;
    struct rusage rusage_ {};
    std::vector<int> child_fds_;  // descriptor i of the child; -1: /dev/null
    int stderr_capture_ = -1;
    bool retired_ = false;
};
