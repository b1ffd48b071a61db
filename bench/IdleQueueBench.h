// The user-command benches' central manager: an in-process daemon from a private configuration folder with n
// idle one-step jobs of class small, kStepsPerUser per owner, filed from JobNew lists as a schedd sends them,
// and the requests of an authenticated root peer run through a handler on a socket pair.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "CmBench.h"
#include "cm/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "machine/MachineQueue.h"
#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"
#include "thread/SemaphoreConfig.h"

class IdleQueue {
  public:
    // Steps per owner: a priority change moves a step past the steps of its owner between its old and new
    // place in the owner's order, so every queue size gives each owner as many steps and only the queue grows.
    static constexpr int kStepsPerUser = 100;
    // Jobs per JobNew list, as a schedd sends them (one list of them all would pass the record bound).
    static constexpr int kJobsPerList = 10000;

    // folder: the private folder's name under the temporary directory (mkdtemp's XXXXXX added); classes: the
    // machine's class words and any class stanzas after them.
    IdleQueue(int n, const std::string& folder, const std::string& classes) {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + folder + "-XXXXXX";
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
        write("Oxbar.cfg",
              "OxbarUserid = root\nOxbarGroupid = root\nOxbarConfig = Oxbar_config\nOxbarDB = none\n");
        write("Oxbar_config", "COMM = " + path_ + "/comm\nLOG = " + path_ + "\nADMIN_FILE = " + path_ +
                                  "/Oxbar_admin\nNEGOTIATOR_STREAM_PORT = 0\nNEGOTIATOR_COLLECTOR_PORT = 0\n"
                                  "MASTER_STREAM_PORT = 0\nCM_DEBUG = \nCM_LOG = " +
                                  path_ + "/NegotiatorLog\n");
        write("Oxbar_admin", host_ + ": type = machine\n          schedd_host = true\n          class = " + classes);
        daemon_ = std::make_unique<cm>();
        init_bench_cm(*daemon_, path_);
        string err;
        if (daemon_->readConfiguration(&err) != 0) return;
        daemon_->config();
        schedd_ = static_cast<cmMachine*>(Machine::get_machine(host_.c_str()));
        schedd_->lock().p();
        schedd_->setStatus(cmMachine::kScheddUp | cmMachine::kScheddConnected, true);
        schedd_->setQueue(kScheddQueue, new DropQueue(schedd_));
        schedd_->lock().v();
        config_ = SemaphoreConfig::process_lock();
        const int users = n / kStepsPerUser > 0 ? n / kStepsPerUser : 1;
        for (int from = 0; from < n; from += kJobsPerList) {
            OxMemoryStream w;
            for (int i = from; i < n && i < from + kJobsPerList; ++i) {
                Job* job = Job::allocate();
                job->get_ref("bench");
                job->queue_date_ = 1700000000 + i;
                job->credential()->owner_ = ("user" + std::to_string(i % users)).c_str();
                Step* s = Step::allocate();
                s->stepVars()->class_name_ = "small";
                job->stepList().addStep(s);
                job->setId(host_.c_str(), i + 1);
                Element* e = job;
                w.route(e);
                job->rel_ref("bench");
            }
            Element* end = Element::allocate_int(1);
            w.route(end);
            Element::discard(end);
            w.endofrecord(TRUE);
            if (config_) config_->pr();
            OxMemoryStream r(w.bytes().data(), w.bytes().size());
            Vector<cmJob*> jobs(0, 5);
            daemon_->receive_steps(r, jobs, 7);
            daemon_->lockQueues("bench");
            daemon_->process_received_steps(jobs);
            daemon_->unlockQueues("bench");
            for (int i = 0; i < jobs.size(); ++i)
                jobs[i]->rel_ref("int cm::receive_steps(OxStream&, Vector<cmJob*>*, int)");
            if (config_) config_->v();
        }
        config_ = nullptr;
        filed_ = daemon_->queues().global_steppath.count();
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    }
    ~IdleQueue() {
        ::close(fds_[0]);
        ::close(fds_[1]);
        if (config_) config_->v();
        if (schedd_) schedd_->rel_ref("bench");
        daemon_.reset();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    IdleQueue(const IdleQueue&) = delete;
    IdleQueue& operator=(const IdleQueue&) = delete;

    int filed() const { return filed_; }
    std::string step(int i) const { return host_ + "." + std::to_string(i + 1) + ".0"; }
    cm& daemon() { return *daemon_; }

    static PeerIdentity root_peer() {
        PeerIdentity peer;
        peer.authenticated = true;
        peer.userName = "root";
        peer.uid = 0;
        peer.gid = 0;
        return peer;
    }
    // One whole request of handler H with the record p from an authenticated root peer; 0 when an answer came.
    template <typename H>
    int run(Element& p) {
        OxMemoryStream w;
        Element* e = &p;
        w.route(e);
        w.endofrecord(TRUE);
        if (::write(fds_[1], w.bytes().data(), w.bytes().size()) < 0) return -2;
        withHandler<H>([](H& h) { h.do_command(); });
        char answer[256];
        return ::read(fds_[1], answer, sizeof answer) > 0 ? 0 : -2;
    }
    // Runs work on a handler H of a root peer's connection, made as a connection thread makes it (holding the
    // configuration for reading); answers what work answers.
    template <typename H, typename Work>
    auto withHandler(Work work) {
        OxStream s(std::make_unique<FdDescriptor>(fds_[0], false), XDR_DECODE);
        s.setPeerIdentity(root_peer());
        SemaphoreConfig* config = SemaphoreConfig::process_lock();
        if (config) config->pr();
        auto* h = new H(s, nullptr);
        h->get_ref("bench");
        struct Done {
            H* h;
            SemaphoreConfig* config;
            ~Done() {
                h->rel_ref("bench");
                if (config) config->v();
            }
        } done{h, config};
        return work(*h);
    }
    // withHandler for the handler's own step work: the requester is root, as the frame sets it.
    template <typename H, typename Work>
    auto withRootRequest(Work work) {
        return withHandler<H>([&](H& h) {
            h.initialize_for_usercommand(string("root"));
            h.requesterName_ = "root";
            return work(h);
        });
    }

  private:
    void write(const std::string& name, const std::string& text) { std::ofstream(path_ + "/" + name) << text; }
    static std::string this_host() {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        return host;
    }
    std::string host_ = this_host();
    std::string path_;
    std::unique_ptr<cm> daemon_;
    cmMachine* schedd_ = nullptr;
    SemaphoreConfig* config_ = nullptr;
    int filed_ = 0;
    int fds_[2] = {-1, -1};
};

// One queue per process: the machine records outlive a daemon, so a second daemon in the same process would
// find the first one's steps on its schedd. OX_BENCH_QUEUED sets its size (default 100,000); a second run with
// a small queue shows whether the cost grows with it.
template <typename Q>
Q& the_idle_queue() {
    static Q q([] {
        const char* n = std::getenv("OX_BENCH_QUEUED");
        return n && *n ? std::atoi(n) : 100000;
    }());
    return q;
}
