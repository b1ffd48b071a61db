// The active schedd list and its two transactions.
#include "master/ScheddList.h"

#include "job/Element.h"
#include "log/Log.h"
#include "net/AllCommands.h"
#include "stream/OxStream.h"
#include "thread/LockRanks.h"

namespace {

constexpr uint64_t kFailoverTrace = 0x20000ULL;
constexpr int kMaxIntervalMs = 600000;

}  // namespace

ActiveScheddList::ActiveScheddList() : lock_("active schedd list", kRankLeaf) {}

// Readers share the lock while this takes it exclusively, so an answer is built from the old list
// or the new one, not a mix. index_ stays as it was; activePublicSchedds brings it back into
// range.
void ActiveScheddList::set(const std::vector<ActiveSchedd>& list) {
    lock_.p();
    list_ = list;
    lock_.v();
}

int ActiveScheddList::size() {
    lock_.pr();
    const int n = static_cast<int>(list_.size());
    lock_.v();
    return n;
}

// With A public, B private, C public and index_ at 0, the scan starts at 1, passes B and stops at
// C: index_ becomes 2 and the answer is C, A. The next call wraps to 0 and answers A, C.
std::vector<string> ActiveScheddList::activePublicSchedds() {
    std::vector<string> out;
    lock_.pr();
    const int n = static_cast<int>(list_.size());
    int start = index_.load() + 1;
    // index_ may date from a longer list. With an empty list start is 0 and neither loop runs, so
    // there is no remainder by zero.
    if (start >= n || start < 0) start = 0;
    index_.store(start);
    int found = -1;
    for (int k = 0; k < n; ++k) {
        const int at = (start + k) % n;
        if (list_[at].isPublic) {
            found = at;
            break;
        }
    }
    if (found < 0) {
        index_.store(-1);
    } else {
        index_.store(found);
        for (int k = 0; k < n; ++k) {
            const ActiveSchedd& s = list_[(found + k) % n];
            if (s.isPublic) out.push_back(s.name);
        }
    }
    lock_.v();
    return out;
}

// 5000 gives 10000, and 320000 gives 600000 because 640000 passes the cap. Values at the cap or
// above come back unchanged, which also keeps the doubling from overflowing.
int next_schedd_list_interval(int ms) {
    if (ms > kMaxIntervalMs - 1) return ms;
    const int doubled = ms * 2;
    return doubled > kMaxIntervalMs ? kMaxIntervalMs : doubled;
}

GetActiveScheddsOutboundTransaction::GetActiveScheddsOutboundTransaction(ActiveScheddList& list,
                                                                         bool (*known)(const string&),
                                                                         bool (*public_of)(const string&))
    : OutboundTransAction(GET_ACTIVE_SCHEDDS, 1), list_(list), known_(known), public_of_(public_of) {}

void GetActiveScheddsOutboundTransaction::do_command() {
    status_ = stream()->endofrecord(TRUE);
    if (!status_) {
        dprintfx(1, "Unable to send endofrecord to central manager for active schedd request.\n");
        return;
    }
    dprintfx(kFailoverTrace, "Requesting list of active schedds from central manager.\n");
    stream()->decode();
    status_ = readReply(*stream());
}

// Names collect in fresh, and list_ changes only once the closing integer has come, so a reply
// that breaks off leaves the old list whole.
int GetActiveScheddsOutboundTransaction::readReply(OxStream& stream) {
    std::vector<ActiveSchedd> fresh;
    int rc = 1;
    for (;;) {
        Element* e = nullptr;
        rc = Element::route_decode(stream, e);
        if (!rc) {
            dprintfx(1, "Unable to receive active schedd name from central manager.\n");
            return rc;
        }
        if (e->type() == OX_INTEGER) {
            Element::discard(e);
            break;
        }
        string name;
        e->to_string(name);
        Element::discard(e);
        if (!name.empty() && known_(name)) fresh.push_back(ActiveSchedd{name, public_of_(name)});
    }
    rc = stream.skiprecord();
    if (!fresh.empty()) {
        dprintfx(1, "Received %d active schedds from central manager.\n", static_cast<int>(fresh.size()));
        list_.set(fresh);
    }
    return rc;
}

// The element is discarded whether or not it was routed. A failed route skips the end of the
// record, and its result is returned.
int write_schedd_list(OxStream& stream, const std::vector<string>& names) {
    ArrayElement* a = Element::allocate_array(names);
    Element* e = a;
    int rc = stream.route(static_cast<Element* const&>(e));
    if (rc) rc = stream.endofrecord(TRUE);
    Element::discard(e);
    return rc;
}
