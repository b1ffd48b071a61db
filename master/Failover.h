// Manager fail-over: which candidate machine runs the central manager, the resource manager or the region
// manager. One family type serves all three; the families differ only in their texts, codes and role bits
// (FailoverTraits) and in what the host does for them (FailoverHost). The master owns three families; the
// unit tests drive one with a fake host and the fake clock.
#pragma once

#include <cstdint>
#include <vector>

#include "util/String.h"

enum class FailoverKind : int { kCM = 0, kRESD = 1, kRegMgr = 2 };

// The family states.
enum FailoverState : int { kFailoverNone = 0, kFailoverStandby = 1, kFailoverActive = 2 };

// What tells the families apart: codes, role bits, daemon slot, mail and log texts.
struct FailoverTraits {
    FailoverKind kind;
    const char* noun;  // "central manager"
    const char* Noun;  // "Central Manager"
    const char* listName;   // "cmr_list"
    const char* timerName;  // "CMRTimer::IntervalAction"
    int slot;               // daemon slot of the manager (Master::daemon_index)
    int timeoutCode, notifyCode, heartbeatCode, requestCode, retiringCode;
    int primaryRole, alternateRole;
    unsigned errorLogId;
    bool errorLogOnExit;
    bool drivesScheddList;
    int recoveryNumber;
    const char* recoveryText;
    int standbyNumber;
    const char* standbyText;
    const char* firstLine;          // the primary named at initialisation (debug flag 1)
    const char* primaryLine;        // this machine is the primary (0x20000)
    const char* alternateLine;      // this machine is an alternate
    const char* checkingLine;       // the stand-by check runs
    const char* recyclingLine;      // retiring restarts the manager; null: silently
    const char* retiringInLine;     // a retiring notice arrived
    const char* requestsLine;       // requests go to every candidate
    const char* exitSendLine;       // the retiring notice leaves
    const char* noticeInLine;       // a notice is applied
    const char* switchingLine;      // the last known manager changes
    const char* notifyCandidateLine;
    const char* notifyMachineLine;
    const char* timeoutLine;
    const char* mismatchLine;
    const char* unreachableText;
};

extern const FailoverTraits kCMTraits;
extern const FailoverTraits kRESDTraits;
extern const FailoverTraits kRegMgrTraits;

// What a family needs of its process: the manager daemon, the queues to other masters and to the local
// daemons, mail, the error log and the family's timer. The master implements it (FailoverMaster.cpp).
class FailoverHost {
public:
    virtual ~FailoverHost() = default;
    virtual string hostName() = 0;
    // Whether two names name one machine (by name for CM and RESD, by identity for RegMgr).
    virtual bool sameHost(FailoverKind kind, const string& a, const string& b) = 0;
    // The manager daemon's validate(): below 0 when this machine cannot run it.
    virtual int validateManager(int slot) = 0;
    virtual void startManager(int slot) = 0;
    virtual void stopManager(int slot) = 0;
    // Whether the manager daemon's slot holds a process.
    virtual bool managerRuns(int slot) = 0;
    // The manager daemon's program (for the recycling line).
    virtual string managerProgram(int slot) = 0;
    // Orders to another machine's master: heartbeat by datagram, the others by stream.
    virtual void sendHeartbeat(const FailoverTraits& t, const string& host) = 0;
    virtual void sendNotice(const FailoverTraits& t, const string& host, const string& manager) = 0;
    virtual void sendRequest(const FailoverTraits& t, const string& host) = 0;
    virtual void sendRetiring(const FailoverTraits& t, const string& host) = 0;
    // The notices to this machine's daemons.
    virtual void sendLocalNotices(const FailoverTraits& t, const string& manager) = 0;
    // The machines whose masters hear forwarded notices (the cluster's; the region's for RegMgr).
    virtual std::vector<string> noticeMachines(const FailoverTraits& t) = 0;
    // The net process and the record file learn the new manager.
    virtual void recordManager(const FailoverTraits& t, const string& manager) = 0;
    virtual void removeManagerRecord(const FailoverTraits& t) = 0;
    virtual void mail(const string& subject, const string& body, int lines) = 0;
    virtual void errorLog(unsigned id, const string& text) = 0;
    // The family's timer interval, in seconds (0 stops it).
    virtual void setTimerInterval(const FailoverTraits& t, int seconds) = 0;
    // The active schedd list's request interval, in milliseconds (CM only).
    virtual void setScheddListInterval(int ms) = 0;
    // Notices are not forwarded while set.
    virtual bool notificationsSuppressed() = 0;
};

// One candidate of a family's list.
struct FailoverCandidate {
    string host;
    int64_t lastHeardMs = 0;  // steady clock
    int alive = 1;
};

// The family's members of the master object (named after the CM family there); the family works on them.
struct FailoverFields {
    int& state;
    int64_t& stateTime;  // steady clock, milliseconds
    int& heartbeat;      // H, seconds
    int& timeout;        // T, seconds
    string& lastKnown;
    int& primary;
    int& roles;  // the bit set shared by the three families
};

// One fail-over family. Not locked itself: the master calls the operations that change the state with the
// configuration lock held for write, the others (timeout, request, retiring) with it held for read.
class FailoverFamily {
public:
    FailoverFamily(const FailoverTraits& traits, FailoverHost& host, FailoverFields fields);

    const FailoverTraits& traits() const { return t_; }

    // Initialisation from a candidate list (start-up and every reconfiguration). The list's first name is the
    // primary.
    void init(const std::vector<string>& list);
    // The region manager's form: the list of this machine's region; a null list (no region definition) keeps
    // the previous list.
    void initRegion(const std::vector<string>* list, const string& region);
    // The timer interval initialisation gives: H for the primary, T for an alternate, -1 to leave it.
    int initialIntervalS() const;
    void freeList();

    // One firing of the family timer.
    void timerAction();
    void check_on(int64_t nowMs);
    void send_heartbeats();
    void enter();
    void exit(int index);
    void heartbeat(const string& host);
    void send_requests();
    void request(const string& host);
    void timeout(const string& name);
    void retiring(const string& host);
    // An accepted notice (or a revived candidate's heartbeat): host is the active manager.
    void notify(const string& host);
    void changeLastKnown(const string& host);
    // Forwards the local manager's announcement: the candidates after this one, the local daemons, the other
    // machines.
    void forwardNotices();
    void updateEntry(int index);

    // The index of the first candidate naming host, or -1.
    int find(const string& host) const;
    bool isCandidate(const string& host) const { return find(host) >= 0; }
    const std::vector<FailoverCandidate>& candidates() const { return list_; }
    int ownIndex() const { return own_; }
    int currentIndex() const { return current_; }
    int state() const { return f_.state; }
    const string& lastKnown() const { return f_.lastKnown; }
    bool isAlternate() const { return (f_.roles & t_.alternateRole) != 0; }
    bool isPrimary() const { return (f_.roles & t_.primaryRole) != 0; }
    int64_t lastSentMs() const { return last_sent_ms_; }
    int64_t lastCheckMs() const { return last_check_ms_; }

    // A candidate is presumed dead after T seconds of silence plus this allowance, so that a heartbeat that
    // arrives a few milliseconds after its period does not get a live manager taken over when T equals H.
    int64_t silenceAllowanceMs() const;

private:
    void setState(int state);
    void initialiseAlternate();
    void buildList(const std::vector<string>& list);

    const FailoverTraits& t_;
    FailoverHost& host_;
    FailoverFields f_;
    std::vector<FailoverCandidate> list_;
    int own_ = 0;
    int current_ = 0;
    // The timer's own times (steady clock, milliseconds); 0 at creation.
    int64_t last_sent_ms_ = 0;
    int64_t last_check_ms_ = 0;
    bool sent_ = false;
    bool checked_ = false;
    string region_;  // RegMgr: this machine's region
};
