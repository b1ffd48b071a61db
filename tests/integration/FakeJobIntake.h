// The central manager's stream port as the test plays it for a schedd: it takes JobNew lists (answering 1, or
// 0 when told to refuse them) and keeps the ids of the jobs received; and the client side of SubmitJob and
// of the schedd's job orders.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "integration/FakeCentralManager.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"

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

private:
    void serve(int fd) override {
        OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
        ConnectionHeader h;
        string why;
        if (h.decode(s, &why) != 1 || h.command != JOB_NEW) return;
        std::vector<std::string> ids;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return;
            const bool end = e->type() == OX_INTEGER;
            if (auto* job = dynamic_cast<Job*>(e)) ids.push_back(job->id().c_str());
            Element::discard(e);
            if (end) break;
        }
        if (!s.skiprecord()) return;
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
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return false;
        if (e->type() == OX_INTEGER) {
            Element::discard(e);
            return s.skiprecord() == 1;
        }
        auto* job = dynamic_cast<Job*>(e);
        if (!job) {
            Element::discard(e);
            return false;
        }
        ids.push_back(job->id().c_str());
        if (jobs) {
            job->get_ref("test");
            jobs->push_back(job);
        } else {
            Element::discard(e);
        }
    }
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
