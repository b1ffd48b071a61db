// Test helpers of the commands: a command run as a real process (its words, environment and standard
// input; its output, errors and exit status), a small schedd that speaks SubmitJob 240 and a small central
// manager of one request, each on the local socket of a private COMM folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job/Credential.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "net/ConnectionHeader.h"
#include "net/Socket.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

extern char** environ;

// One run of a program, its output and errors in files of a folder.
class CommandRun {
  public:
    CommandRun(std::string folder, std::string binary, std::vector<std::string> words)
        : folder_(std::move(folder)), binary_(std::move(binary)), words_(std::move(words)) {}
    ~CommandRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

    CommandRun& env(const std::string& name, const std::string& value) {
        env_[name] = value;
        return *this;
    }
    CommandRun& input(const std::string& text) {
        input_ = text;
        return *this;
    }
    // argv[0] as the program sees it (the binary's path unless set).
    CommandRun& name(const std::string& argv0) {
        argv0_ = argv0;
        return *this;
    }

    void start() {
        const std::string in = folder_ + "/stdin", out = folder_ + "/stdout", err = folder_ + "/stderr";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << input_;
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (!env_.count(entry.substr(0, entry.find('=')))) envs.push_back(entry);
        }
        for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (std::string& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string argv0 = argv0_.empty() ? binary_ : argv0_;
        argv.push_back(argv0.data());
        for (std::string& w : words_) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int i = ::open(in.c_str(), O_RDONLY);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(i, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execve(binary_.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    // The exit status once the program ended within timeoutMs, else -1 (it is then killed).
    int wait(int timeoutMs = 60000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::poll(nullptr, 0, 10);
        }
        return status_;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    void kill(int signal) {
        if (pid_ > 0) ::kill(pid_, signal);
    }
    // Runs to the end.
    int run(int timeoutMs = 60000) {
        start();
        return wait(timeoutMs);
    }
    std::string out() const { return read(folder_ + "/stdout"); }
    std::string err() const { return read(folder_ + "/stderr"); }

  private:
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string folder_;
    std::string binary_;
    std::vector<std::string> words_;
    std::map<std::string, std::string> env_;
    std::string input_;
    std::string argv0_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A daemon stand-in on a local socket of the comm folder: one thread accepts the connections and hands
// each, with 20 s time-outs, to serve, until the server goes. Its owner declares it last, so that it is made
// after and ended before what serve uses.
class LocalSocketServer {
  public:
    using Serve = std::function<void(Socket&)>;
    LocalSocketServer(const std::string& comm, const char* socketName, Serve serve)
        : serve_(std::move(serve)) {
        string err;
        ::mkdir(comm.c_str(), 0700);
        listener_.reset(Socket::listenUnix((comm + "/" + socketName).c_str(), 5, &err));
        if (listener_) thread_ = std::thread([this] { run(); });
    }
    ~LocalSocketServer() {
        if (listener_) listener_->shutdownListening();
        if (thread_.joinable()) thread_.join();
    }
    LocalSocketServer(const LocalSocketServer&) = delete;
    LocalSocketServer& operator=(const LocalSocketServer&) = delete;
    bool listening() const { return listener_ != nullptr; }

  private:
    void run() {
        for (;;) {
            std::unique_ptr<Socket> s(listener_->accept());
            if (!s) return;
            s->setTimeouts(20000, 20000);
            serve_(*s);
        }
    }

    Serve serve_;
    std::unique_ptr<Socket> listener_;
    std::thread thread_;
};

// A schedd of SubmitJob only: it keeps what each submission brought and answers it as told (accept: the
// job with its number, hosts, queue date and the caller's credential from the socket; refuse: the code
// and the text).
class TestSchedd {
  public:
    struct Submission {
        std::string jobName;
        int steps = 0;
        std::string text;
        std::string monitor;
        std::string argument;
        std::vector<std::string> directives;
        std::vector<std::string> stepIds;
    };

    TestSchedd(const std::string& comm, const std::string& host)
        : host_(host), server_(comm, "Oxbar_schedd_stream", [this](Socket& s) { answer(s); }) {}
    bool listening() const { return server_.listening(); }
    void refuse(int code, const std::string& text) {
        std::lock_guard<std::mutex> l(mutex_);
        refusal_ = code;
        refusal_text_ = text;
    }
    std::vector<Submission> submissions() {
        std::lock_guard<std::mutex> l(mutex_);
        return submissions_;
    }

  private:
    static int string_element(OxStream& st, std::string* out) {
        StringElement e;
        if (!st.route(static_cast<Element&>(e))) return 0;
        *out = std::string(e.value().view());
        return 1;
    }
    void answer(Socket& s) {
        OxStream st(std::make_unique<FdDescriptor>(s.fd()), XDR_DECODE);
        ConnectionHeader h;
        string why;
        if (!h.decode(st, &why) || h.command != 240) return;
        Element* e = nullptr;
        Submission sub;
        if (!st.route(e) || !e || e->sub_type() != OX_Type(kTypeJob)) return;
        auto* job = static_cast<Job*>(e);
        job->get_ref("TestSchedd");
        if (!string_element(st, &sub.text) || !string_element(st, &sub.monitor) ||
            !string_element(st, &sub.argument)) {
            job->rel_ref("TestSchedd");
            return;
        }
        st.skiprecord();
        int code = 0;
        std::string text;
        {
            std::lock_guard<std::mutex> l(mutex_);
            code = refusal_;
            text = refusal_text_;
            job->setId(string(host_.c_str()), next_number_++);
        }
        job->queue_date_ = 1700000000;
        uid_t uid = 0;
        gid_t gid = 0;
        pid_t pid = 0;
        if (s.peerCredentials(&uid, &gid, &pid) == 0) {
            job->credential()->uid_ = static_cast<int>(uid);
            job->credential()->gid_ = static_cast<int>(gid);
        }
        sub.jobName = std::string(job->name().view());
        sub.steps = job->stepList().size();
        for (const string& d : job->jcf_lines_) sub.directives.emplace_back(d.view());
        JobStep::step_cursor_t cur = nullptr;
        for (Step* step = job->getFirstJobStep(cur); step; step = job->getNextJobStep(cur))
            sub.stepIds.emplace_back(step->id().view());
        {
            std::lock_guard<std::mutex> l(mutex_);
            submissions_.push_back(sub);
        }
        st.encode();
        IntegerElement c(code);
        st.route(static_cast<Element&>(c));
        if (code == 0) {
            Element* const& out = job;
            st.route(out);
        } else {
            StringElement t{string(text.c_str())};
            st.route(static_cast<Element&>(t));
        }
        st.endofrecord(TRUE);
        job->rel_ref("TestSchedd");
    }

    std::string host_;
    std::mutex mutex_;
    int next_number_ = 1;
    int refusal_ = 0;
    std::string refusal_text_;
    std::vector<Submission> submissions_;
    LocalSocketServer server_;
};

// Reads a request from its stream: the header into h, then its one record (the stream left past it); null
// when either cannot be read.
inline Element* read_request(OxStream& st, ConnectionHeader& h) {
    string why;
    if (!h.decode(st, &why)) return nullptr;
    Element* e = nullptr;
    if (!st.route(e) || !e) return nullptr;
    st.skiprecord();
    return e;
}

// A central manager of one kind of request on its local socket: hands each request's command code and
// record to keep (under its lock; the record is released afterwards) and answers the one int it was told,
// or, told kNoAnswer, closes the connection without an answer as a central manager that does not serve the
// request does.
class TestCentralManager {
  public:
    static constexpr int kNoAnswer = 1;
    using Keep = std::function<void(int command, Element* record)>;

    TestCentralManager(const std::string& comm, Keep keep)
        : keep_(std::move(keep)),
          server_(comm, "Oxbar_negotiator_stream", [this](Socket& s) { answer(s); }) {}
    void answer_with(int code) {
        std::lock_guard<std::mutex> l(mutex_);
        answer_ = code;
    }
    // Runs f under the lock that keep runs under (to read what it kept).
    template <class F>
    auto locked(F f) {
        std::lock_guard<std::mutex> l(mutex_);
        return f();
    }

  private:
    void answer(Socket& s) {
        OxStream st(std::make_unique<FdDescriptor>(s.fd()), XDR_DECODE);
        ConnectionHeader h;
        Element* e = read_request(st, h);
        if (!e) return;
        int code = 0;
        {
            std::lock_guard<std::mutex> l(mutex_);
            keep_(h.command, e);
            code = answer_;
        }
        Element::discard(e);
        if (code == kNoAnswer) return;  // the socket closes with it
        st.encode();
        st.route(code);
        st.endofrecord(TRUE);
    }

    Keep keep_;
    std::mutex mutex_;
    int answer_ = 0;
    LocalSocketServer server_;
};
