// The real Oxbar_schedd's side of reservations against a central manager the test plays: oxmkres through
// the schedd (the request it forwards, the answer it gives), the orders that keep a reservation in its spool
// (124, 125, 126), the exchange of a reset (131) and a restart that loses none.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "commands/CommandRun.h"
#include "integration/FakeCentralManager.h"
#include "integration/PeerCluster.h"
#include "job/Element.h"
#include "job/Job.h"
#include "job/Step.h"
#include "machine/Reservation.h"
#include "net/ReservationParms.h"

namespace {

namespace fs = std::filesystem;

// What the fake central manager kept of a forwarded make request.
struct MadeRequest {
    int number = 0;
    std::string owner, group, scheddHost, jobStep;
    bool administrator = false;
    int dataType = -1;
};

// The collector and stream ports of a central manager: reports answered as the real one does, JobNew taken
// (the requested reservation of each step kept), MakeReservation answered with makeAnswer.
class FakeManager : public LoopbackServer {
  public:
    FakeManager() { start(); }
    // Stops here because the mutex and the lists are still alive in this body; once the base
    // destructor runs they are gone and serve() no longer dispatches to this class.
    ~FakeManager() override { stop(); }

    // The code sent back for the next MakeReservation: 0 accepts, a RESERVATION_ code refuses.
    // Atomic because the test changes it while the server may be reading it.
    std::atomic<int> makeAnswer{0};

    std::vector<int> codes() {
        std::lock_guard<std::mutex> l(mutex_);
        return codes_;
    }
    std::vector<MadeRequest> made() {
        std::lock_guard<std::mutex> l(mutex_);
        return made_;
    }
    std::vector<std::string> requested() {
        std::lock_guard<std::mutex> l(mutex_);
        return requested_;
    }
    // Counts every request with this code since the fake was built, not since the call, so a
    // caller waiting for a new one must add the number already there.
    bool waitFor(int code, int n = 1) {
        return DaemonProcess::wait_until(
            [&] {
                const std::vector<int> all = codes();
                return std::count(all.begin(), all.end(), code) >= n;
            },
            20000);
    }

  private:
    // Handles one request per connection. The code is appended to codes_ as the last step, after
    // the request is read and its reply, if it has one, is written; a request that breaks off
    // early returns before that and leaves no trace in codes().
    void serve(int fd) override {
        OxStream s(std::make_unique<FdDescriptor>(fd, false), XDR_DECODE);
        ConnectionHeader h;
        string why;
        if (h.decode(s, &why) != 1) return;
        const int code = h.command;
        if (code == MAKE_RESERVATION) {
            Element* e = nullptr;
            if (!s.route(e) || !e) return;
            auto* p = dynamic_cast<OxMakeReservationParms*>(e);
            MadeRequest m;
            // An element of another type leaves m at its defaults (number 0, dataType -1) and is
            // still answered and recorded. The strings are copied into m, so the element can be
            // discarded right after.
            if (p)
                m = {p->reservation_number_, p->owner_.c_str(),    p->group_.c_str(), p->schedd_host_.c_str(),
                     p->job_step_.c_str(),   p->is_administrator_, p->data_type_};
            Element::discard(e);
            s.skiprecord();
            s.encode();
            int rc = makeAnswer.load();
            s.route(rc);
            s.endofrecord(TRUE);
            // This lock ends with the branch. mutex_ is taken again at the end of serve(), and a
            // std::mutex locked twice by one thread would deadlock.
            std::lock_guard<std::mutex> l(mutex_);
            made_.push_back(m);
        } else if (code == JOB_NEW) {
            std::vector<std::string> steps;
            // The request is a run of elements closed by an integer element. Each Job on the way
            // adds one entry per step, in step order, so a job of two steps adds two; other
            // elements are passed over. The type is read before discard, because e must not be
            // touched afterwards.
            for (;;) {
                Element* e = nullptr;
                if (!s.route(e) || !e) return;
                const bool end = e->type() == OX_INTEGER;
                if (auto* job = dynamic_cast<Job*>(e)) {
                    JobStep::step_cursor_t cur = nullptr;
                    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
                        steps.push_back(st->requested_reservation_id_.c_str());
                }
                Element::discard(e);
                if (end) break;
            }
            s.skiprecord();
            s.encode();
            int ack = 1;
            s.route(ack);
            s.endofrecord(TRUE);
            std::lock_guard<std::mutex> l(mutex_);
            requested_.insert(requested_.end(), steps.begin(), steps.end());
        } else {
            // ScheddInfo has a datum as its body, read here and not kept, and is answered with an
            // interval of 0. Other codes have their record skipped and get no reply.
            if (code == SCHEDD_INFO) {
                datum d;
                if (!s.route(d)) return;
            }
            if (!s.skiprecord()) return;
            if (code == SCHEDD_INFO) {
                s.encode();
                int interval = 0;
                s.route(interval);
                s.endofrecord(TRUE);
            }
        }
        std::lock_guard<std::mutex> l(mutex_);
        codes_.push_back(code);
    }

    // Guards the three lists below: serve() appends to them while the test reads them, which is
    // why the accessors hand out copies and not references.
    std::mutex mutex_;
    std::vector<int> codes_;
    std::vector<MadeRequest> made_;
    std::vector<std::string> requested_;
};

// Returns a reservation holding one reference, which change() or exchange() gives up after
// sending. Each result is therefore good for a single send. Only the id and the update count vary,
// and the count is what later tells one stored copy from another.
Reservation* reservation(const std::string& id, int updates) {
    auto* r = new Reservation;
    r->get_ref(nullptr);
    r->reservation_id_ = id.c_str();
    r->owner_ = "alice";
    r->group_ = "No_Group";
    r->schedd_host_ = host_name().c_str();
    r->start_time_ = 2000000000;
    r->duration_ = 600;
    r->update_count_ = updates;
    r->reserved_nodes_.insert("node2");
    return r;
}

class ScheddReservationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so without the socket no
        // schedd is started.
        ASSERT_FALSE(munge_socket().empty()) << "OX_TEST_MUNGE_SOCKET is not set";
        ASSERT_TRUE(cm_.listening());
        // A port of its own that stays across restarts.
        cluster_.holdPeerPorts();
        // One listener plays both the collector and the stream port; serve() tells the requests
        // apart by the command in their header. The ports must be set before the configuration is
        // written below.
        cluster_.setCentralManagerPorts(cm_.port(), cm_.port());
        cluster_.writeCentralManager();
        cluster_.writePeers();
        host_ = host_name();
    }
    void TearDown() override {
        // schedd_ is still null when SetUp failed or the start was never reached.
        if (HasFailure() && schedd_)
            std::cerr << "---- log ----\n" << schedd_->log() << schedd_->output() << "\n";
    }
    // The log and the reports outlive a restart: each wait counts past what the earlier runs left (a schedd
    // may send ScheddInfo more than once a run).
    void startSchedd() {
        // Counted before the new process starts, so that its own report is the one waited for:
        // with 2 reports already there, the wait below is for the third.
        const std::vector<int> codes = cm_.codes();
        const int infos = static_cast<int>(std::count(codes.begin(), codes.end(), SCHEDD_INFO));
        schedd_ = cluster_.schedd();
        schedd_->start();
        ASSERT_TRUE(schedd_->waitFor("Listening on unix socket", ++starts_));
        ASSERT_TRUE(cm_.waitFor(SCHEDD_INFO, infos + 1));
        port_ = cluster_.scheddPort();
        ASSERT_GT(port_, 0);
    }
    void restartSchedd() {
        schedd_->signal(SIGTERM);
        // The old process has to be gone before the next one starts, since both use the same port
        // and the same spool.
        ASSERT_EQ(schedd_->waitExit(), 0);
        startSchedd();
    }
    std::string spool(const std::string& name) const { return cluster_.localFolder() + "/spool/" + name; }
    std::unique_ptr<CommandRun> command(const char* program, std::vector<std::string> words,
                                        const std::string& input = "") {
        return cluster_.command(program, std::move(words), input);
    }
    // An order of the central manager with its ack.
    int order(int code, const std::function<bool(OxStream&)>& body) {
        // Sends one order and returns the schedd's ack. -100 means the request could not be sent
        // and -101 that no ack came, so neither can be mistaken for the 1 or -1 the tests expect
        // from the schedd.
        OrderClient c(port_, code, host_);
        if (!c.ok() || !body(c.stream()) || !c.endRecord()) return -100;
        c.stream().decode();
        int ack = -100;
        if (!c.stream().route(ack)) return -101;
        return ack;
    }
    int change(Reservation* r) {
        const int ack = order(CHANGE_RESERVATION, [&](OxStream& s) {
            Element* e = r;
            // The const reference selects the sending form of route(): it cannot bind to the plain
            // Element*& used where elements are received.
            Element* const& ref = e;
            return s.route(ref) == 1;
        });
        // Gives up the reference taken by reservation(). order() has finished with r by now, and
        // the caller must not use the pointer again.
        r->rel_ref(nullptr);
        return ack;
    }
    int remove(const std::string& id, int type, std::vector<int> pending) {
        return order(REMOVE_RESERVATION, [&](OxStream& s) {
            string rid = id.c_str();
            // The end of what reservation() builds: start 2000000000 plus duration 600.
            int end = 2000000600;
            Vector<int> list(0, 5);
            for (int n : pending) list.insert(n);
            return s.route(rid) && s.route(end) && s.route(type) && list.route(s);
        });
    }
    // SendAllReservations: the ids and update counts the schedd sends; then sends back.
    std::map<std::string, int> exchange(std::vector<Reservation*> back) {
        std::map<std::string, int> got;
        OrderClient c(port_, SEND_ALL_RESERVATIONS, host_);
        // EXPECT and not ASSERT, because a gtest ASSERT_ returns without a value and this function
        // returns the map.
        EXPECT_TRUE(c.ok() && c.endRecord());
        OxStream& s = c.stream();
        s.decode();
        for (;;) {
            Element* e = nullptr;
            // A broken stream ends the loop too, and the map then holds only what came before it;
            // the comparison in the test shows the loss.
            if (!s.route(e) || !e) break;
            const bool end = e->type() == OX_INTEGER;
            if (auto* r = dynamic_cast<Reservation*>(e)) got[r->reservation_id_.c_str()] = r->update_count_;
            Element::discard(e);
            if (end) break;
        }
        s.skiprecord();
        s.encode();
        for (Reservation* r : back) {
            Element* e = r;
            Element* const& ref = e;
            s.route(ref);
            r->rel_ref(nullptr);
        }
        // An integer element closes the list sent back, just as one closes the list read above.
        // With an empty back it is all that is sent, which makes exchange({}) a plain query of
        // what the schedd holds.
        Element* end = Element::allocate_int(-1);
        Element* const& ref = end;
        s.route(ref);
        Element::discard(end);
        s.endofrecord(TRUE);
        // No ack is read for the list sent back, so returning does not show that it was stored. A
        // second exchange does.
        return got;
    }
    std::string mkres(std::vector<std::string> words, int* exit, const std::string& input = "") {
        auto run = command("oxmkres", std::move(words), input);
        *exit = run->run();
        return run->out() + run->err();
    }

    PeerCluster cluster_;
    FakeManager cm_;
    // Declared after cluster_ and cm_, so it is destroyed first: the daemon's handle goes before
    // the manager it reports to and the cluster it runs in.
    std::unique_ptr<DaemonProcess> schedd_;
    std::string host_;
    int port_ = -1;
    int starts_ = 0;
};

TEST_F(ScheddReservationsTest, MakeIsForwardedWithTheCallerAndTheSchedsNumberAndAnswersItsCode) {
    startSchedd();
    int exit = -1;
    std::string out = mkres({"-t", "12/31/2035", "10:00", "-d", "30", "-n", "1"}, &exit);
    EXPECT_EQ(exit, 0) << out;
    EXPECT_NE(out.find(host_ + ".1.r"), std::string::npos) << out;
    ASSERT_EQ(cm_.made().size(), 1u);
    const MadeRequest m = cm_.made()[0];
    // Who and where come from the schedd, never from the command.
    EXPECT_EQ(m.number, 1);
    EXPECT_EQ(m.owner, CmTestConfig::user());
    EXPECT_TRUE(m.administrator);  // the test runs as the Oxbar user
    EXPECT_EQ(m.scheddHost, host_);
    EXPECT_EQ(m.group, "No_Group");

    // A refusal of the central manager is the command's; the number stays used.
    cm_.makeAnswer = RESERVATION_NOT_ENOUGH_RESOURCES;
    out = mkres({"-t", "12/31/2035", "11:00", "-d", "30", "-n", "1"}, &exit);
    EXPECT_EQ(exit, 1) << out;
    EXPECT_NE(out.find("RESERVATION_NOT_ENOUGH_RESOURCES"), std::string::npos) << out;
    ASSERT_EQ(cm_.made().size(), 2u);
    EXPECT_EQ(cm_.made()[1].number, 2);

    // A group that is not configured is refused at the schedd: nothing reaches the central manager.
    cm_.makeAnswer = 0;
    out = mkres({"-t", "12/31/2035", "12:00", "-d", "30", "-n", "1", "-g", "nosuchgroup"}, &exit);
    EXPECT_EQ(exit, 1) << out;
    EXPECT_EQ(cm_.made().size(), 2u);

    // The numbers outlive a restart.
    restartSchedd();
    out = mkres({"-t", "12/31/2035", "13:00", "-d", "30", "-n", "1"}, &exit);
    EXPECT_EQ(exit, 0) << out;
    // Number 3, not 4: the first request took 1, the one the central manager refused took 2, and
    // the one refused for its group took none.
    EXPECT_NE(out.find(host_ + ".3.r"), std::string::npos) << out;
}

TEST_F(ScheddReservationsTest, JobCommandFileIsSubmittedAheadOfTheRequestItsStepsAskingMakeres) {
    startSchedd();
    {
        OrderClient enable(port_, ENABLE_NEGOTIATOR_QUEUE, host_);
        ASSERT_TRUE(enable.ok() && enable.endRecord());
        // Reading the ack makes sure the schedd has taken this order before the command below
        // submits its job. The block then closes the connection.
        enable.stream().decode();
        int ack = 0;
        ASSERT_TRUE(enable.stream().route(ack));
    }
    const std::string jcf = cluster_.localFolder() + "/res.jcf";
    std::ofstream(jcf) << "#!/bin/sh\n#OX class = small\n#OX step_name = a\n#OX end_step\n"
                          "#OX class = small\n#OX step_name = b\n#OX end_step\necho hi\n";
    int exit = -1;
    const std::string out = mkres({"-t", "12/31/2035", "10:00", "-d", "30", "-f", jcf}, &exit);
    EXPECT_EQ(exit, 0) << out;
    ASSERT_EQ(cm_.made().size(), 1u);
    // The request names the first step only, job 1 step 0, although the file has two steps.
    EXPECT_EQ(cm_.made()[0].jobStep, host_ + ".1.0");
    const std::vector<int> codes = cm_.codes();
    const auto job = std::find(codes.begin(), codes.end(), JOB_NEW);
    const auto make = std::find(codes.begin(), codes.end(), MAKE_RESERVATION);
    ASSERT_NE(job, codes.end());
    // serve() appends codes in the order it finishes requests, so a smaller index means the job
    // arrived ahead of the reservation request.
    EXPECT_LT(job - codes.begin(), make - codes.begin());
    EXPECT_EQ(cm_.requested(), (std::vector<std::string>{"MAKERES", "MAKERES"}));

    // A plain submission's reservation_id is a request: the step is filed unbound.
    auto submit =
        command("oxsubmit", {"-"}, "#!/bin/sh\n#OX class = small\n#OX reservation_id = x.1.r\necho\n");
    ASSERT_EQ(submit->run(), 0) << submit->out() << submit->err();
    // Waits for the JobNew instead of assuming it was sent before oxsubmit ended. The first job
    // left two entries, so this job's single step is the third, at index 2.
    ASSERT_TRUE(DaemonProcess::wait_until([&] { return cm_.requested().size() == 3; }, 20000));
    EXPECT_EQ(cm_.requested()[2], "x.1.r");
}

TEST_F(ScheddReservationsTest, OrdersKeepReservationsInTheSpoolAcrossARestart) {
    startSchedd();
    int exit = -1;
    // These two requests make the schedd issue numbers 1 and 2. Without them it would know neither
    // id, and the changes below would be refused.
    for (int i = 0; i < 2; ++i) mkres({"-t", "12/31/2035", "10:00", "-d", "30", "-n", "1"}, &exit);
    const std::string one = host_ + ".1.r", two = host_ + ".2.r";

    // Only ids the schedd made name files.
    EXPECT_EQ(change(reservation(one, 1)), 1);
    EXPECT_EQ(change(reservation(two, 1)), 1);
    EXPECT_TRUE(fs::exists(spool("reservation." + one)));
    // Each id fails in its own way: another host, a number not issued yet (only 1 and 2 are), an
    // extra suffix, and a path leading out of the spool.
    for (const std::string& bad :
         std::vector<std::string>{"other.1.r", host_ + ".9.r", host_ + ".1.r.2", "../" + host_ + ".1.r"}) {
        EXPECT_EQ(change(reservation(bad, 1)), -1) << bad;
    }
    // Matches the prefix with its dot, so reservation_history in the same folder is not counted.
    const auto files = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(cluster_.localFolder() + "/spool"))
            n += e.path().filename().string().rfind("reservation.", 0) == 0;
        return n;
    };
    EXPECT_EQ(files(), 2);

    // A restart loses none; the reset's exchange sends them and stores the central manager's copies.
    restartSchedd();
    // The result is what the schedd held before it got the list sent back, hence update count 1
    // for both and not 7.
    std::map<std::string, int> sent = exchange({reservation(one, 7), reservation("other.3.r", 1)});
    EXPECT_EQ(sent, (std::map<std::string, int>{{one, 1}, {two, 1}}));
    ASSERT_TRUE(schedd_->waitFor("SendAllReservations: sent 2 reservations to "));
    sent = exchange({});
    // The copy with count 7 replaced the first reservation. The second was missing from the list
    // sent back and is kept as it was, and other.3.r, which this schedd never made, was not
    // stored.
    EXPECT_EQ(sent, (std::map<std::string, int>{{one, 7}, {two, 1}}));

    // Occurrences that end leave the reservation; its end removes it. Both write history.
    EXPECT_EQ(remove(two, RESERVATION_RECURRING, {3, 4}), 1);
    EXPECT_TRUE(fs::exists(spool("reservation." + two)));
    EXPECT_EQ(remove(one, RESERVATION_ONE_TIME, {}), 1);
    EXPECT_FALSE(fs::exists(spool("reservation." + one)));
    // An id the schedd does not hold is acknowledged with 1 as well, but adds no line to the
    // history checked below.
    EXPECT_EQ(remove("other.1.r", RESERVATION_ONE_TIME, {}), 1);
    std::ifstream in(spool("reservation_history"));
    std::vector<std::string> lines;
    // Keeps the text up to the first tab, the id in a reservation's line; a line without a tab is
    // kept whole.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find('\t')));
    EXPECT_EQ(lines, (std::vector<std::string>{"#oxbar-reservation-history 1", two + ".3", two + ".4", one}));
    restartSchedd();
    // The removal must outlast a restart too: only the reservation whose occurrences ended is
    // still sent.
    EXPECT_EQ(exchange({}), (std::map<std::string, int>{{two, 1}}));
}

TEST_F(ScheddReservationsTest, JobBindIsStoredInTheJobAndOnlyTheCentralManagerGivesOrders) {
    startSchedd();
    auto submit = command("oxsubmit", {"-"}, "#!/bin/sh\n#OX class = small\n#OX hold = user\necho\n");
    ASSERT_EQ(submit->run(), 0) << submit->out() << submit->err();
    const std::string step = host_ + ".1.0";
    const auto bind = [&](const std::string& id) {
        return order(JOB_BIND, [&](OxStream& s) {
            string st = step.c_str(), rid = id.c_str();
            int method = 4;
            return s.route(st) && s.route(rid) && s.route(method);
        });
    };
    // The ack alone does not prove that the binding was stored, since the last order of this test
    // gets the same 1 for a step that does not exist. The job list read after the restart is the
    // proof.
    EXPECT_EQ(bind(host_ + ".1.r"), 1);
    // The binding is in the job the schedd files: after a restart the job list carries it.
    restartSchedd();
    OrderClient all(port_, SEND_ALL_JOBS, host_);
    ASSERT_TRUE(all.ok() && all.endRecord());
    all.stream().decode();
    Element* e = nullptr;
    // One job was submitted, so the first element of the list is that job and the rest is left
    // unread.
    ASSERT_TRUE(all.stream().route(e));
    auto* job = dynamic_cast<Job*>(e);
    ASSERT_NE(job, nullptr);
    JobStep::step_cursor_t cur = nullptr;
    Step* s = job->getFirstJobStep(cur);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->reservation_id_.c_str()), host_ + ".1.r");
    EXPECT_EQ(s->reservation_binding_, 4);
    // The step was reached through the job, so the checks on it have to come before this.
    Element::discard(e);
    // Unknown steps have nothing to keep.
    EXPECT_EQ(order(JOB_BIND,
                    [&](OxStream& st) {
                        string id = "nosuch.1.0", rid;
                        int method = 8;
                        return st.route(id) && st.route(rid) && st.route(method);
                    }),
              1);
}

}  // namespace
