// The schedd's fair-share table: the CPU time of its finished steps by user and group, kept in SPOOL, sent to
// the central manager (sendFairShareData 153) and reset or restored by the central manager's orders (155).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "job/FairShare.h"
#include "net/TransAction.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "util/String.h"

class PeerProcess;

class ScheddFairShare {
public:
    // The shortest time between two sends of the table (ms).
    static constexpr int64_t kSendIntervalMs = 10000;
    static constexpr const char* kFileName = "fair_share_table";

    ScheddFairShare();
    ~ScheddFairShare();
    ScheddFairShare(const ScheddFairShare&) = delete;
    ScheddFairShare& operator=(const ScheddFairShare&) = delete;

    // Reads "<spool>/fair_share_table" (a missing file is an empty table); host names the table.
    void open(const string& spool, const string& host);
    // Stops the delayed send (before the process's queues go).
    void stop();

    // A finished step's CPU seconds of one machine's tasks, added to "USER_<owner>" and "GROUP_<group>" and
    // stored; the table goes out within kSendIntervalMs.
    void addUsage(const string& owner, const string& group, double cpuSeconds);
    // RESET: empties the table; RESTORE: replaces it with restored. Stored before it answers: true when the
    // table was stored.
    bool reset();
    bool restore(const FairShareHashtable& restored);

    // Sends the table now (unless the central manager's last answer was 0).
    void sendNow();
    // Sends the table now or, when the last send was less than kSendIntervalMs ago, once that time is up.
    void sendSoon();
    // What the central manager last answered (to 153 or to ScheddInfo 19): its fair-share interval, 0 while
    // fair share is off there; -1 before any answer.
    void setCmAnswer(int answer);
    int cmAnswer();

    // The usage of one record (tests): CPU seconds, -1 when there is none.
    double usageOf(int type, const string& name);
    int records();

private:
    class Trigger : public SynchronizationEvent {
    public:
        explicit Trigger(ScheddFairShare& owner) : owner_(owner) {}
        void post_ready() override { owner_.sendNow(); }

    private:
        ScheddFairShare& owner_;
    };

    // Writes the table to a temporary file, fsyncs it and renames it over the file. REQUIRES: the table's
    // lock held.
    bool store_locked();
    void add_locked(int type, const string& name, double seconds, int64_t now);

    string path_;
    string host_;
    // The table's own lock guards it and the fields below.
    FairShareHashtable table_;
    int cm_answer_ = -1;
    int64_t last_send_ms_ = 0;
    bool send_armed_ = false;
    bool stopped_ = false;
    Trigger trigger_{*this};
    Timer timer_;
};

// sendFairShareData 153 to the central manager: the table name, the table, the answer.
class ScheddFairShareSend : public OutboundTransAction {
public:
    // Takes over copy, the table as it stood when the send was made.
    ScheddFairShareSend(ScheddFairShare& owner, std::unique_ptr<FairShareHashtable> copy);
    void do_command() override;
    int reInit(int) override { return 0; }

private:
    ScheddFairShare& owner_;
    std::unique_ptr<FairShareHashtable> copy_;
};

// FairShareOrder 155 from the central manager (its machine only): RESET or RESTORE, answered 0 once stored.
class ScheddFairShareOrder : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override;
    void do_command() override;
};
