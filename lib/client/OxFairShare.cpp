// The fair-share orders and query of the command-side interface.
#include "client/OxFairShare.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/OxJobCommands.h"
#include "client/QueryParms.h"
#include "config/HostUser.h"
#include "job/Element.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "net/FairShareParms.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"
#include "thread/Clock.h"

#include <unistd.h>

namespace {

// The reference taken on the order's parameters in ox_fair_share is dropped under this same tag.
constexpr const char* kTag = "ox_fair_share";

class FairShareRequest : public OxCmRequest {
public:
    using OxCmRequest::OxCmRequest;
    // kSent with the central manager's one-integer answer in *answer, else kNotSent.
    int send(OxFairShareParms& p, int* answer) {
        // The reader runs only once the request has gone out; earlier failures come back from
        // exchangeReading as kNotSent with why() set. Unlike OxCmRequest::exchange, which accepts
        // just 0 and -1, this reader passes on whatever integer arrives, so a refusal such as -38
        // still counts as kSent and reaches the caller through *answer.
        return exchangeReading(FAIR_SHARE_ORDER, &p, [this, answer](OxStream& stream) {
            if (!stream.route(*answer)) {
                setWhy("the central manager sent no answer");
                return kNotSent;
            }
            stream.skiprecord();
            return kSent;
        });
    }
};

// ox_fair_share asks for a text on any answer but 0, so the default also covers codes not listed
// here.
const char* refusal_text(int code) {
    switch (code) {
        case -6: return "The central manager could not read the request.";
        case -38: return "A schedd machine known to the central manager is down or did not acknowledge the order.";
        case -39: return "The scheduler in use does not support fair share scheduling.";
        case -40: return "Fair share scheduling is not enabled.";
        case -41: return "Only the Oxbarrow administrator may give fair share orders.";
        case -42: return "The central manager cannot read the saved file.";
        case -43: return "The central manager cannot write the save file.";
        default: return "The central manager refused the order.";
    }
}

// The caller owns the copy and releases it with free(). Room for one int is asked for even when v
// is empty, because malloc(0) may return null. Nothing marks the end: the length comes from
// OX_FairShareEntryCount.
int* int_array(const Vector<int>& v) {
    int* out = static_cast<int*>(std::malloc(sizeof(int) * (v.size() > 0 ? v.size() : 1)));
    for (int i = 0; i < v.size(); ++i) out[i] = v[i];
    return out;
}

// One slot more than the strings is allocated, and calloc leaves it null to end the array. Each
// string is its own allocation, so the caller frees the strings first and then the array.
char** string_array(const Vector<string>& v) {
    char** out = static_cast<char**>(std::calloc(static_cast<size_t>(v.size()) + 1, sizeof(char*)));
    for (int i = 0; i < v.size(); ++i) out[i] = ::strdup(v[i].c_str());
    return out;
}

}  // namespace

string fair_share_save_name(const char* dir, int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm_buf;
    char stamp[32] = "0";
    // The stamp is in this process's local time zone; it stays "0" when t cannot be broken down
    // into a date.
    if (localtime_r(&tt, &tm_buf)) strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm_buf);
    // The directory as given, less trailing slashes.
    const char* d = dir ? dir : "";
    // For "/var/fs//" n goes from 9 to 7, leaving "/var/fs", so the name becomes
    // "/var/fs/fair_share." and the stamp.
    size_t n = std::strlen(d);
    while (n > 1 && d[n - 1] == '/') --n;
    string name;
    name.append(d, n);
    name += "/fair_share.";
    name += stamp;
    return name;
}

int ox_fair_share(int version, OxError** error, OxFairShareOrder* order) {
    (void)version;
    // Cleared first because a reset or restore that succeeds reports nothing, and the caller then
    // finds null. The old pointer is overwritten without being freed, unlike in api_failure.
    if (error) *error = nullptr;
    auto report = [&](int severity, const string& text) {
        if (error) *error = new OxError(severity, "%s\n", text.c_str());
    };
    if (!order) {
        report(1, "No fair share order was given.");
        return -1;
    }
    auto* p = new OxFairShareParms;
    p->get_ref(kTag);
    p->setUserName(user_name_of(::getuid()));
    // Every operation other than 1 goes out as reset or restore; an empty savedfile counts the
    // same as a null one.
    p->order_ = order->operation == 1 ? OxFairShareParms::kSave : OxFairShareParms::kResetOrRestore;
    if (order->operation == 1) {
        p->savedir_given_ = order->savedir && *order->savedir ? 1 : 0;
        // The name is made here, from this host's clock, so the success message can tell the
        // caller which file was asked for.
        if (p->savedir_given_) p->file_ = fair_share_save_name(order->savedir, Clock::get().now());
    } else if (order->savedfile && *order->savedfile) {
        p->file_ = string(order->savedfile);
    }
    FairShareRequest request("oxfs");
    int answer = 0;
    const int sent = request.verifyConfig() == 0 ? request.send(*p, &answer) : OxCmRequest::kNotSent;
    // Copied before the release, since p must not be touched once this reference is gone.
    const string file = p->file_;
    p->rel_ref(kTag);
    if (sent != OxCmRequest::kSent) {
        report(1, string::format("Cannot send the fair share order to the central manager: %s.", request.why().c_str()));
        return -2;
    }
    if (answer != 0) {
        report(1, string(refusal_text(answer)));
        return answer;
    }
    if (order->operation == 1)
        report(0, string::format("The fair share data has been saved in %s on the central manager.", file.c_str()));
    return 0;
}

int fair_share_data(FairShareAnswer* a, int code, void* value) {
    // The code decides how value is written: the current time needs an int64_t, the counts an int,
    // the columns a pointer. Columns are fresh copies, so they stay valid after the answer object
    // is gone.
    if (!a || !value) return -1;
    switch (code) {
        case OX_FairShareCurrentTime: *static_cast<int64_t*>(value) = a->current_time; return 0;
        case OX_FairShareTotalShares: *static_cast<int*>(value) = a->total_shares; return 0;
        case OX_FairShareInterval: *static_cast<int*>(value) = a->interval; return 0;
        case OX_FairShareEntryCount: *static_cast<int*>(value) = a->names.size(); return 0;
        case OX_FairShareEntryNames: *static_cast<char***>(value) = string_array(a->names); return 0;
        case OX_FairShareEntryTypes: *static_cast<int**>(value) = int_array(a->types); return 0;
        case OX_FairShareAllocatedShares: *static_cast<int**>(value) = int_array(a->allocated); return 0;
        case OX_FairShareUsedShares: *static_cast<int**>(value) = int_array(a->used); return 0;
        case OX_FairShareUsedTlShares: *static_cast<int**>(value) = int_array(a->used_tl); return 0;
        default: return -1;
    }
}

OxQueryFairShare::OxQueryFairShare() : OxQueryBase(OX_QUERY_FAIRSHARE, QUERY_FAIR_SHARE) {}

int OxQueryFairShare::setRequest(int flag, char** list, int filter, int commandType) {
    if (flag != QUERY_ALL && flag != QUERY_USER && flag != QUERY_GROUP) return -1;
    return OxQueryBase::setRequest(flag, list, filter, commandType);
}

int OxQueryFairShare::accept(Element* element) { return dynamic_cast<FairShareAnswer*>(element) != nullptr; }

int OxQueryFairShare::readOwnAnswer(OxStream& s, const string& target) {
    auto broke = [&] {
        ox_set_last_error(new OxError(1, "The central manager on %s broke off its fair share answer.\n", target.c_str()));
        return static_cast<int>(OX_QUERY_NO_DAEMON);
    };
    int entries = 0;
    if (!s.route(entries)) return broke();
    // The ending integer arrives as an object. One of another type is accepted and counts as 0;
    // only a missing object makes this false.
    auto read_ending = [&] {
        Element* e = readObject(s);
        if (!e) return false;
        int v = 0;
        if (e->type() == OX_INTEGER) e->to_int(v);
        Element::discard(e);
        setAdministrator(v);
        return true;
    };
    // A refusal carries just the ending integer. The code is returned as it came, with the last
    // error cleared and no answer object added.
    if (entries < 0) {
        read_ending();
        ox_set_last_error(nullptr);
        return entries;
    }
    auto* a = new FairShareAnswer;
    int now32 = 0;
    // The reads follow the order on the wire, and the first that fails stops the rest.
    bool ok = s.route(now32) && s.route(a->total_shares) && s.route(a->interval) && a->names.route(s) &&
              a->types.route(s) && a->allocated.route(s) && a->used.route(s) && a->used_tl.route(s);
    const int n = a->names.size();
    // The five columns must all have the announced length, because callers index them together
    // using the entry count. With entries at 3 and only 2 used values, the answer is dropped.
    // read_ending stands last, so it runs only when the sizes agree.
    ok = ok && n == entries && a->types.size() == n && a->allocated.size() == n && a->used.size() == n &&
         a->used_tl.size() == n && read_ending();
    if (!ok) {
        Element::discard(a);
        return broke();
    }
    a->current_time = now32;
    a->get_ref("OxQueryBase");
    objects_.push_back(a);
    setCount(1);
    ox_set_last_error(nullptr);
    return OX_QUERY_OK;
}

OxQueryBase* new_fair_share_query() { return new OxQueryFairShare(); }
