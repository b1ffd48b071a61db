// The fail-over family: candidate lists, heartbeats, the stand-by check, taking over and handing back, and
// the manager notices.
#include "master/Failover.h"

#include <algorithm>

#include "log/Log.h"
#include "net/AllCommands.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kFailoverTrace = 0x20000ULL;
constexpr int kMailSet = 20;
constexpr int kProblemSubject = 32;
constexpr int kInformationSubject = 41;
constexpr int kScheddListStartMs = 5000;

// Milliseconds on the steady clock. Silence, timer spacing and time in a state are all differences
// of these values, so a change of the wall clock does not disturb them; Clock's now() serves the
// trace text alone.
int64_t steady_now() { return Clock::get().steady_ms(); }

string catalogue_text(int number, const char* dflt) {
    // The default text goes in as an argument to "%s", so a percent sign inside it is not read as
    // a conversion.
    string out;
    dprintfToBuf(&out, 1, kMailSet, number, "%s", dflt);
    return out;
}

}  // namespace

// The initialisers are positional and must keep the order of the FailoverTraits members. Most of
// the lines with conversions are passed straight to dprintfx as formats, so a changed line must
// keep the number and type of its conversions: the mismatch line takes two strings, the requests
// line one int. The two true flags make this the family that writes the error log on exit and
// drives the schedd list interval.
const FailoverTraits kCMTraits = {
    FailoverKind::kCM,
    "central manager",
    "Central Manager",
    "cmr_list",
    "CMRTimer::IntervalAction",
    0,
    CM_TIMEOUT,
    CM_NOTIFY,
    CM_HEARTBEAT,
    CM_REQUEST,
    CM_RETIRING,
    0x1,
    0x40,
    0xEF583C1Au,
    true,
    true,
    40,
    "Central manager recovery took place",
    42,
    "Alternate central manager returned to stand-by state",
    "CentralManager = %s\n",
    "Primary CM machine is %s\n",
    "%s is an alternate CM machine \n",
    "Checking for heartbeat.\n",
    "Recycling %s due to retiring alternate central manager %s\n",
    "Received CM_retiring from machine = %s\n",
    "Sending CM_REQUEST to %d potential central managers\n",
    "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
    "Received CM_NOTIFY from machine = %s\n",
    "Switching central manager to %s\n",
    "Notifying %s, that central manager is %s\n",
    "Notifying %s, that central manager is %s\n",
    "Received timeout on central manager \"%s\"\n",
    "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
    "A local Oxbarrow daemon was unable to connect to the central manager on %s.\n",
};

// The null entry is recyclingLine. retiring() tests it before logging, so this family restarts its
// manager on a hand-back without that message.
const FailoverTraits kRESDTraits = {
    FailoverKind::kRESD,
    "resource manager",
    "Resource Manager",
    "resdr_list",
    "RESDRTimer::IntervalAction",
    5,
    RESD_TIMEOUT,
    RESD_NOTIFY,
    RESD_HEARTBEAT,
    RESD_REQUEST,
    RESD_RETIRING,
    0x800,
    0x1000,
    0xE0C3C6F7u,
    false,
    false,
    50,
    "Resource manager recovery took place",
    52,
    "Alternate resource manager returned to stand-by state",
    "ResourceManager = %s\n",
    "Primary RESD machine is %s\n",
    "%s is an alternate RESD machine \n",
    "Checking for resource manager heartbeat.\n",
    nullptr,
    "Received resd_retiring from machine = %s\n",
    "Sending RESD_REQUEST to %d potential resource managers\n",
    "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n",
    "Received RESD_NOTIFY from machine = %s\n",
    "Switching resource manager to %s\n",
    "Notifying %s, resource manager is %s\n",
    "Notifying %s, that resource manager is %s\n",
    "Received timeout on resource manager \"%s\"\n",
    "A daemon's resource manager \"%s\" does not match master's \"%s\"\n",
    "A local Oxbarrow daemon was unable to connect to the resource manager on %s.\n",
};

const FailoverTraits kRegMgrTraits = {
    FailoverKind::kRegMgr,
    "region manager",
    "Region Manager",
    "regmgrr_list",
    "RegMgrRTimer::IntervalAction",
    4,
    REGMGR_TIMEOUT,
    REGMGR_NOTIFY,
    REGMGR_HEARTBEAT,
    REGMGR_REQUEST,
    REGMGR_RETIRING,
    0x200,
    0x400,
    0x3AD5F53Eu,
    false,
    false,
    49,
    "Region manager recovery took place",
    51,
    "Alternate region manager returned to stand-by state",
    "Primary region manager machine is %s\n",
    "Primary Region Manager machine is %s\n",
    "%s is an Alternate Region Manager machine \n",
    "Checking for region manager heartbeat.\n",
    "Recycling %s due to retiring alternate region manager %s\n",
    "Received REGMGR_retiring from machine = %s\n",
    "Sending REGMGR_REQUEST to %d potential region managers\n",
    "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n",
    "Received REGMGR_NOTIFY from machine = %s\n",
    "Switching region manager to %s\n",
    "Notifying %s, region manager is %s\n",
    "Notifying %s, that region manager is %s\n",
    "Received timeout on region manager \"%s\"\n",
    "A daemon's region manager \"%s\" does not match master's \"%s\"\n",
    "A local Oxbarrow daemon was unable to connect to the region manager on %s.\n",
};

FailoverFamily::FailoverFamily(const FailoverTraits& traits, FailoverHost& host, FailoverFields fields)
    : t_(traits), host_(host), f_(fields) {}

void FailoverFamily::setState(int state) {
    // Setting the state it already has must not move stateTime, because retiring() measures from
    // it how long this master has been active.
    if (f_.state == state) return;
    f_.state = state;
    f_.stateTime = steady_now();
}

int64_t FailoverFamily::silenceAllowanceMs() const {
    // A quarter of a heartbeat interval, at most a second: far above the delivery jitter of a datagram,
    // far below the interval.
    return std::min<int64_t>(static_cast<int64_t>(f_.heartbeat) * 250, 1000);
}

// Position in the list is rank, with 0 the primary. A host listed twice is found at its first
// position, and -1 means it is not a candidate.
int FailoverFamily::find(const string& host) const {
    for (size_t i = 0; i < list_.size(); ++i)
        if (host_.sameHost(t_.kind, list_[i].host, host)) return static_cast<int>(i);
    return -1;
}

void FailoverFamily::freeList() {
    list_.clear();
}

// Expects own_ to be 0 on entry, as init() leaves it, since the search for this machine's position
// goes on only while it is 0.
void FailoverFamily::buildList(const std::vector<string>& list) {
    freeList();
    const string me = host_.hostName();
    const int64_t now = steady_now();
    for (size_t i = 0; i < list.size(); ++i) {
        FailoverCandidate c;
        c.host = list[i];
        // Candidates start out alive and just heard, so a fresh list gives them the full silence
        // limit before check_on() can presume one dead.
        c.lastHeardMs = now;
        c.alive = 1;
        list_.push_back(c);
        // The first match past position 0 sticks: with the list a, b, b on machine b, own_ becomes
        // 1. It stays 0 when this machine is the primary and also when it is not listed, so own_
        // alone does not tell these apart.
        if (own_ == 0 && host_.sameHost(t_.kind, list[i], me)) own_ = static_cast<int>(i);
        dprintfx(kFailoverTrace, "Adding machine %s to %s\n", list[i].c_str(), t_.listName);
    }
}

// Works out the role from the list: the first name is the primary, and this machine is an
// alternate when it appears further down. The state is assigned directly instead of through
// setState(), because it passes through kFailoverNone on the way and that must not count as a
// change.
void FailoverFamily::init(const std::vector<string>& list) {
    const int previous = f_.state;
    const int64_t previous_time = f_.stateTime;
    f_.state = kFailoverNone;
    current_ = 0;
    own_ = 0;
    const string me = host_.hostName();
    const string primary = list.empty() ? string() : list.front();
    f_.lastKnown = primary;
    dprintfx(1, t_.firstLine, primary.c_str());
    host_.removeManagerRecord(t_);
    f_.primary = 0;
    if (!primary.empty() && host_.sameHost(t_.kind, primary, me)) {
        f_.roles |= t_.primaryRole;
        f_.state = kFailoverActive;
        f_.primary = 1;
        dprintfx(kFailoverTrace, t_.primaryLine, primary.c_str());
    } else {
        // An empty list also comes here; nothing matches, so no role is added and the last known
        // manager is the empty string.
        bool found = false;
        for (const string& name : list)
            if (host_.sameHost(t_.kind, name, me)) found = true;
        if (found) {
            f_.roles |= t_.alternateRole;
            dprintfx(kFailoverTrace, t_.alternateLine, me.c_str());
        }
    }
    if (f_.roles & t_.alternateRole) initialiseAlternate();
    // The state time records changes only.
    f_.stateTime = f_.state == previous ? previous_time : steady_now();
    buildList(list);
}

void FailoverFamily::initialiseAlternate() {
    const string me = host_.hostName();
    // A negative result means the manager could not run here. The alternate role is then taken
    // back and the state stays kFailoverNone, so timerAction() neither checks heartbeats nor takes
    // over on this machine.
    if (host_.validateManager(t_.slot) < 0) {
        dprintfx(1, "%s is unable to serve as alternate %s\n", me.c_str(), t_.noun);
        host_.errorLog(t_.errorLogId, string::format("%s is unable to serve as alternate %s", me.c_str(), t_.Noun));
        host_.mail(catalogue_text(kProblemSubject, "Oxbarrow Problem\n"),
                   string::format("Machine is unable to serve as an alternate %s", t_.noun), 5);
        f_.roles &= ~t_.alternateRole;
        f_.state = kFailoverNone;
    } else {
        f_.state = kFailoverStandby;
    }
}

void FailoverFamily::initRegion(const std::vector<string>* list, const string& region) {
    // A null list means this machine has no region. The state and both positions are reset, and
    // stateTime moves only if the family was in some other state before.
    if (!list) {
        const int previous = f_.state;
        f_.state = kFailoverNone;
        current_ = 0;
        own_ = 0;
        if (previous != f_.state) f_.stateTime = steady_now();
        dprintfx(1, "No region definition.\n");
        return;
    }
    region_ = region;
    dprintfx(1, "This machine is in region %s.\n", region.c_str());
    init(*list);
}

// Seconds to the first firing: the active side is paced by the heartbeat, a stand-by by the
// timeout. -1 means this machine has neither role.
int FailoverFamily::initialIntervalS() const {
    if (f_.primary) return f_.heartbeat;
    if (isAlternate()) return f_.timeout;
    return -1;
}

// Makes the candidate at index the one being watched and restarts its silence count. An index
// outside the list changes nothing, so callers may pass one they have not checked.
void FailoverFamily::updateEntry(int index) {
    if (index < 0 || index >= static_cast<int>(list_.size())) return;
    current_ = index;
    list_[index].alive = 1;
    list_[index].lastHeardMs = steady_now();
}

void FailoverFamily::timerAction() {
    const int64_t now = steady_now();
    dprintfx(kFailoverTrace, "Entering %s at %d.\n", t_.timerName, static_cast<int>(Clock::get().now()));
    // A firing acts unless the family acted less than half a period ago: the timer's own firings are a
    // period apart (compared in milliseconds, so a firing a little early is not skipped), while entering
    // the active state sends heartbeats of its own.
    if (f_.state == kFailoverStandby) {
        dprintfx(kFailoverTrace, "In stand-by state, Last heartbeat check was at %d.\n",
                 static_cast<int>(last_check_ms_ / 1000));
        // Times 500 is half the period in milliseconds: with a timeout of 60 s, a firing within
        // 30000 ms of the last check does nothing.
        if (!checked_ || now - last_check_ms_ >= static_cast<int64_t>(f_.timeout) * 500) {
            dprintfx(kFailoverTrace, "%s", t_.checkingLine);
            checked_ = true;
            last_check_ms_ = now;
            check_on(now);
        }
    }
    // Deliberately not an else: check_on() may just have made this machine active. enter() has
    // then already sent heartbeats and set last_sent_ms_ no earlier than now, so the half-period
    // test keeps them from going out twice.
    if (f_.state == kFailoverActive) {
        dprintfx(kFailoverTrace, "In active state, Last heartbeat was sent at %d.\n",
                 static_cast<int>(last_sent_ms_ / 1000));
        if (!sent_ || now - last_sent_ms_ >= static_cast<int64_t>(f_.heartbeat) * 500) {
            dprintfx(kFailoverTrace, "Queuing heartbeats.\n");
            sent_ = true;
            last_sent_ms_ = now;
            send_heartbeats();
        }
    }
}

// Takes the caller's time, so all candidates are judged against one instant. With a timeout of 120
// s and a heartbeat of 30 s, a candidate is presumed dead after 121000 ms of silence.
void FailoverFamily::check_on(int64_t nowMs) {
    const int64_t silence = static_cast<int64_t>(f_.timeout) * 1000 + silenceAllowanceMs();
    // Only candidates ranked above this machine are judged; those below it never send it
    // heartbeats, as send_heartbeats() goes down the list.
    for (int i = 0; i < own_ && i < static_cast<int>(list_.size()); ++i)
        if (nowMs - list_[i].lastHeardMs >= silence) list_[i].alive = 0;
    // After a take-over current_ equals own_, so there is nobody left to watch.
    if (current_ >= own_ || current_ >= static_cast<int>(list_.size())) return;
    // Example with own_ 2 and both machines above silent: the first check moves current_ from 0 to
    // 1, the second finds 1 dead as well and calls enter(). If 1 is alive, current_ rests there.
    if (list_[current_].alive == 0) {
        dprintfx(1, "NOT receiving heartbeat from %s %s\n", t_.noun, list_[current_].host.c_str());
        // One position per check: an alternate ranked k takes over no sooner than k checks after the
        // primary fell silent.
        if (own_ == current_ + 1)
            enter();
        else
            ++current_;
    }
}

void FailoverFamily::send_heartbeats() {
    // With three candidates and own_ 1, only position 2 is sent a heartbeat; the last candidate
    // sends none.
    for (int i = own_ + 1; i < static_cast<int>(list_.size()); ++i) host_.sendHeartbeat(t_, list_[i].host);
}

// Take-over by a stand-by whose superiors have fallen silent. The manager is started first, and
// the state becomes active only at the end, so stateTime marks the end of the take-over and the
// window in retiring() runs from there.
void FailoverFamily::enter() {
    const string me = host_.hostName();
    dprintfx(1, "Alternate %s %s will become an active %s\n", t_.noun, me.c_str(), t_.noun);
    host_.errorLog(t_.errorLogId,
                   string::format("Alternate %s %s will become an active %s.", t_.Noun, me.c_str(), t_.Noun));
    host_.startManager(t_.slot);
    changeLastKnown(me);
    // Moves current_ to this machine's own position, which is what stops check_on() from watching
    // anyone.
    updateEntry(own_);
    host_.setTimerInterval(t_, f_.heartbeat);
    send_heartbeats();
    sent_ = true;
    last_sent_ms_ = steady_now();
    setState(kFailoverActive);
    host_.mail(catalogue_text(kProblemSubject, "Oxbarrow Problem\n"), catalogue_text(t_.recoveryNumber, t_.recoveryText),
               20);
    if (t_.drivesScheddList) host_.setScheddListInterval(kScheddListStartMs);
}

// Hands the role back to the candidate at index. The last known manager is not touched here;
// notify() changes it after this returns.
void FailoverFamily::exit(int index) {
    const string me = host_.hostName();
    dprintfx(1, "Alternate %s %s will return to stand-by state\n", t_.noun, me.c_str());
    if (t_.errorLogOnExit)
        host_.errorLog(t_.errorLogId,
                       string::format("Alternate %s %s will return to stand-by state", t_.Noun, me.c_str()));
    if (index >= 0 && index < static_cast<int>(list_.size())) {
        const string& to = list_[index].host;
        dprintfx(kFailoverTrace, t_.exitSendLine, to.c_str());
        host_.sendRetiring(t_, to);
    }
    setState(kFailoverStandby);
    // Watching resumes at the returning manager with a fresh silence count; otherwise its old
    // lastHeardMs could lead the next check to presume it dead again.
    updateEntry(index);
    host_.stopManager(t_.slot);
    host_.setTimerInterval(t_, f_.timeout);
    // Lets the next firing check at once, whatever time has passed since the last check before the
    // take-over.
    checked_ = false;
    host_.mail(catalogue_text(kInformationSubject, "Oxbarrow Information\n"),
               catalogue_text(t_.standbyNumber, t_.standbyText), 20);
    if (t_.drivesScheddList) host_.setScheddListInterval(0);
}

// Normal path of a hand-back: the primary at 0 was presumed dead and the alternate at 1 is active.
// The primary's next heartbeat marks it alive and calls notify(), which runs exit(0) here and then
// tells the local daemons. Hosts that are not candidates are ignored.
void FailoverFamily::heartbeat(const string& host) {
    dprintfx(kFailoverTrace, "Received heartbeat from machine = %s\n", host.c_str());
    const int i = find(host);
    if (i < 0) return;
    const int was = list_[i].alive;
    list_[i].alive = 1;
    list_[i].lastHeardMs = steady_now();
    // A candidate heard again after it was presumed dead announces itself as the manager.
    if (was != 1) notify(list_[i].host);
}

void FailoverFamily::send_requests() {
    dprintfx(kFailoverTrace, t_.requestsLine, static_cast<int>(list_.size()));
    // The request goes to the whole list, this machine included, because the sender does not know
    // who is active; request() answers only in the active state.
    for (const FailoverCandidate& c : list_) {
        dprintfx(kFailoverTrace, "Sending %s request to %s\n", t_.noun, c.host.c_str());
        host_.sendRequest(t_, c.host);
    }
}

void FailoverFamily::request(const string& host) {
    if (f_.state == kFailoverActive) host_.sendNotice(t_, host, f_.lastKnown);
}

void FailoverFamily::timeout(const string& name) {
    dprintfx(1, t_.timeoutLine, name.c_str());
    // The daemon was using an outdated name, so it is enough to tell the local daemons the current
    // one; the candidates are not asked.
    if (!host_.sameHost(t_.kind, name, f_.lastKnown)) {
        dprintfx(1, t_.mismatchLine, name.c_str(), f_.lastKnown.c_str());
        host_.sendLocalNotices(t_, f_.lastKnown);
        return;
    }
    if (f_.state == kFailoverActive) {
        dprintfx(1, "This machine is an active %s\n", t_.noun);
        // The manager runs here and yet a local daemon could not reach it, so asking other
        // candidates would not help and the administrator gets mail instead. If the manager is not
        // running, the requests below still go out.
        if (host_.managerRuns(t_.slot)) {
            const string text = string::format(t_.unreachableText, host_.hostName().c_str());
            host_.mail(catalogue_text(kProblemSubject, "Oxbarrow Problem\n"), text, 0);
            dprintfx(1, "%s", text.c_str());
            return;
        }
    }
    send_requests();
}

void FailoverFamily::retiring(const string& host) {
    dprintfx(kFailoverTrace, t_.retiringInLine, host.c_str());
    if (f_.state != kFailoverActive) return;
    // A hand-back that comes within H of this master becoming active is the echo of its own start.
    if (steady_now() - f_.stateTime <= static_cast<int64_t>(f_.heartbeat) * 1000) return;
    if (t_.recyclingLine) dprintfx(1, t_.recyclingLine, host_.managerProgram(t_.slot).c_str(), host.c_str());
    host_.stopManager(t_.slot);
    host_.startManager(t_.slot);
}

void FailoverFamily::notify(const string& host) {
    dprintfx(kFailoverTrace, t_.noticeInLine, host.c_str());
    // The primary gives way to nobody, so no notice can change its last known manager.
    if (isPrimary()) return;
    const int i = find(host);
    if (i < 0) {
        // Only a candidate can be the manager: anything else would point every daemon at a stranger.
        dprintfx(1, "The notice names %s, which is not a %s candidate; it is ignored.\n", host.c_str(), t_.noun);
        return;
    }
    if (isAlternate()) {
        // An alternate accepts only a candidate ranked above it. A notice naming itself or a lower
        // rank is dropped before anything changes.
        if (i >= own_) return;
        if (f_.state == kFailoverActive)
            exit(i);
        else if (i < current_)
            updateEntry(i);
    }
    // Runs after exit(), so the local daemons are sent to the new manager only once this machine
    // has stepped back.
    changeLastKnown(list_[i].host);
    host_.sendLocalNotices(t_, f_.lastKnown);
}

void FailoverFamily::changeLastKnown(const string& host) {
    host_.recordManager(t_, host);
    f_.lastKnown = host;
    dprintfx(1, t_.switchingLine, host.c_str());
}

void FailoverFamily::forwardNotices() {
    if (host_.notificationsSuppressed()) return;
    const string me = host_.hostName();
    // Candidates ranked below this machine are told directly; the loop over the other machines
    // further down skips candidates, so none is notified twice.
    for (int i = own_ + 1; i < static_cast<int>(list_.size()); ++i) {
        dprintfx(kFailoverTrace, t_.notifyCandidateLine, list_[i].host.c_str(), f_.lastKnown.c_str());
        host_.sendNotice(t_, list_[i].host, f_.lastKnown);
    }
    host_.sendLocalNotices(t_, f_.lastKnown);
    string notified;
    for (const string& m : host_.noticeMachines(t_)) {
        // This master's own machine heard the local notices already; a notice to itself would come back
        // as a local announcement.
        if (isCandidate(m) || host_.sameHost(t_.kind, m, me)) continue;
        dprintfx(kFailoverTrace, t_.notifyMachineLine, m.c_str(), f_.lastKnown.c_str());
        host_.sendNotice(t_, m, f_.lastKnown);
        // The comma comes first so that this string can be appended straight to the candidate
        // names: "a,b" and ",c" give "a,b,c" for machine_list.
        notified += ",";
        notified += m;
    }
    if (t_.kind == FailoverKind::kRegMgr) {
        string names;
        for (size_t i = 0; i < list_.size(); ++i) {
            if (i) names += ",";
            names += list_[i].host;
        }
        string machines = names;
        machines += notified;
        dprintfx(kFailoverTrace, "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
                 region_.c_str(), f_.lastKnown.c_str(), names.c_str(), machines.c_str());
    }
}
