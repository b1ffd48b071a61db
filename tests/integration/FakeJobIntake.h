// The central manager's stream port as the test plays it for a schedd: it takes JobNew lists (answering 1, or
// 0 when told to refuse them) and keeps the ids of the jobs received; and the client side of SubmitJob and
// of the schedd's job orders.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "integration/FakeCentralManager.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"

// Reads a job list (SendAllJobs' answer, JobNew's request) to its end mark, record after record across the
// kJobListContinues marks, through the end of its last record; each job goes to seen, which takes it. False
// when the list did not come whole.
inline bool read_job_list(OxStream& s, const std::function<void(Job*)>& seen) {
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return false;
        if (e->type() == OX_INTEGER) {
            const auto* mark = dynamic_cast<const IntegerElement*>(e);
            const bool continues = mark && mark->value() == kJobListContinues;
            Element::discard(e);
            if (!s.skiprecord()) return false;
            if (continues) continue;
            return true;
        }
        auto* job = dynamic_cast<Job*>(e);
        if (!job) {
            Element::discard(e);
            return false;
        }
        seen(job);
    }
}

class FakeJobIntake : public LoopbackServer {
public:
    FakeJobIntake() { start(); }
    ~FakeJobIntake() override { stop(); }
    // The answer to the next JobNew lists (1 takes them).
    void answer(int value) { answer_ = value; }

    // Ids of the jobs of every JobNew list answered 1, in arrival order (duplicates kept).
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> l(mutex_);
        return taken_;
    }
    int lists() {
        std::lock_guard<std::mutex> l(mutex_);
        return lists_;
    }
    // Waits until n jobs have been taken.
    bool waitForJobs(size_t n, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return taken_.size() >= n; });
    }
    bool waitForLists(int n, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return lists_ >= n; });
    }
    // The next JobNew is held before it is read, until release (or 60 s); waitHeld waits until it is.
    void holdNext() {
        std::lock_guard<std::mutex> l(mutex_);
        hold_ = true;
    }
    bool waitHeld(int timeoutMs = 20000) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return holding_; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mutex_);
        hold_ = false;
        cv_.notify_all();
    }

private:
    void serve(int fd) override {
        OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
        ConnectionHeader h;
        string why;
        if (h.decode(s, &why) != 1 || h.command != JOB_NEW) return;
        {
            std::unique_lock<std::mutex> l(mutex_);
            if (hold_) {
                holding_ = true;
                cv_.notify_all();
                cv_.wait_for(l, std::chrono::seconds(60), [&] { return !hold_; });
                holding_ = false;
            }
        }
        std::vector<std::string> ids;
        if (!read_job_list(s, [&](Job* job) {
                ids.push_back(job->id().c_str());
                Element::discard(job);
            }))
            return;
        const int value = answer_;
        s.encode();
        s.route(const_cast<int&>(value));
        s.endofrecord(TRUE);
        std::lock_guard<std::mutex> l(mutex_);
        ++lists_;
        if (value == 1) taken_.insert(taken_.end(), ids.begin(), ids.end());
        cv_.notify_all();
    }

    std::atomic<int> answer_{1};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> taken_;
    int lists_ = 0;
    bool hold_ = false;
    bool holding_ = false;
};

// A job of steps in class cls, the step named "s<k>"; dependencies[k] (when given) is step k's. One
// reference for the caller (tag "test").
inline Job* make_test_job(int steps, const std::string& cls = "small",
                          const std::vector<std::string>& dependencies = {}) {
    Job* job = Job::allocate();
    job->get_ref("test");
    job->name_ = "intake";
    job->jcf_lines_[0] = ("#OX class = " + cls).c_str();
    for (int k = 0; k < steps; ++k) {
        Step* s = Step::allocate();
        s->name_ = string::format("s%d", k);  // not "s" + std::to_string(k): GCC 12 at -O3 warns of it (-Wrestrict)
        s->stepVars()->class_name_ = cls.c_str();
        if (static_cast<size_t>(k) < dependencies.size()) s->dependency_ = dependencies[k].c_str();
        job->stepList().addStep(s);
    }
    return job;
}

// The answer of one SubmitJob: the code, then the filled job (0) or the refusal's message.
struct SubmitAnswer {
    bool answered = false;
    int code = 1;
    Job* job = nullptr;  // a reference for the answer ("test")
    std::string message;
    ~SubmitAnswer() {
        if (job) job->rel_ref("test");
    }
};

// SubmitJob 240 to the schedd on 127.0.0.1:port, as this user (or the user asUser): the job in the
// job-command-file form, the command file text, the monitor program and argument.
inline void submit_job(int port, Job* job, const std::string& jcf, SubmitAnswer& out,
                       const std::string& monitor = "", const std::string& argument = "",
                       uid_t asUser = ::getuid()) {
    OrderClient c(port, SUBMIT_JOB, host_name(), asUser);
    if (!c.ok()) return;
    OxStream& s = c.stream();
    s.setRouteFlag(SUBMIT_JOB | Job::kRouteWithJobCommandFile);
    Element* e = job;
    Element* const& ref = e;
    bool sent = s.route(ref);
    for (const std::string* text : {&jcf, &monitor, &argument}) {
        Element* t = Element::allocate_string(string(text->c_str()));
        Element* const& tref = t;
        sent = sent && s.route(tref);
        Element::discard(t);
    }
    if (!sent || !c.endRecord()) return;
    s.decode();
    Element* code = nullptr;
    if (!Element::route_decode(s, code) || !code || code->type() != OX_INTEGER) {
        if (code) Element::discard(code);
        return;
    }
    code->to_int(out.code);
    Element::discard(code);
    Element* body = nullptr;
    if (!Element::route_decode(s, body) || !body) return;
    if (out.code == 0) {
        out.job = dynamic_cast<Job*>(body);
        if (!out.job) {
            Element::discard(body);
            return;
        }
        out.job->get_ref("test");
    } else {
        string text;
        out.message = body->to_string(text).c_str();
        Element::discard(body);
    }
    out.answered = s.skiprecord() == 1;
}

// SendAllJobs 25 to the schedd: the ids of the jobs of its answer, in order; false when it did not come whole.
inline bool send_all_jobs(int port, std::vector<std::string>& ids, std::vector<Job*>* jobs = nullptr) {
    OrderClient c(port, SEND_ALL_JOBS, host_name());
    if (!c.ok() || !c.endRecord()) return false;
    OxStream& s = c.stream();
    s.decode();
    return read_job_list(s, [&](Job* job) {
        ids.push_back(job->id().c_str());
        if (jobs) {
            job->get_ref("test");
            jobs->push_back(job);
        } else {
            Element::discard(job);
        }
    });
}

// An order to the schedd answered by one int (EnableNegotiatorQueue 118); -1 when no answer came.
inline int order_with_ack(int port, int code) {
    OrderClient c(port, code, host_name());
    if (!c.ok() || !c.endRecord()) return -1;
    OxStream& s = c.stream();
    s.decode();
    int ack = -1;
    if (!s.route(ack)) return -1;
    return ack;
}
