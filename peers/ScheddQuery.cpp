// The schedd's job query: the jobs it keeps, selected and routed for oxq -x.
#include "peers/ScheddQuery.h"

#include <vector>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "job/Element.h"
#include "job/FieldCodes.h"
#include "job/FieldTable.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/AllCommands.h"
#include "net/Security.h"
#include "peers/Schedd.h"
#include "stream/OxStream.h"
#include "thread/Thread.h"

namespace {

// Answers a job query in one pass. do_command decodes the request record, walks the jobs the
// schedd keeps, collects the chosen steps of each in a Selection, and sends one record per job
// with such steps, then a closing integer. The stream asks the Selection, as its route filter,
// which steps and which secrets go out, so it is refilled before each job is routed.
constexpr char kTag[] = "ScheddQueryJobs";
// Keeps the low 24 bits of the route flag: 0x0100001f becomes 0x1f, which is code 31. The higher
// bits are set anew for each job.
constexpr unsigned kCodeMask = 0x00ffffffu;

bool on_list(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

// The selected steps of the job being routed, and whether its secrets are withheld from the requester.
class Selection : public OxStream::RouteFilter {
public:
    // Steps are matched by address, not by id, so the list must hold the very objects the job
    // routes. Records of other types pass.
    bool sends(const Element& record) const override {
        if (record.sub_type() != OX_Type(kTypeStep)) return true;
        for (const Step* s : steps)
            if (s == &record) return true;
        return false;
    }
    bool withholds(int code) const override { return withhold && code == kSpecStepVarsEnvironment; }

    std::vector<const Step*> steps;
    bool withhold = false;
};

int route_int_element(OxStream& s, int value) {
    Element* e = Element::allocate_int(value);
    Element* const& ref = e;
    const int rc = s.route(ref);
    Element::discard(e);
    return rc;
}

}  // namespace

bool schedd_query_selects(const QueryParms& p, Job& job, Step& step) {
    const int f = p.query_flags_;
    // A step may have no StepVars; it then fails the class and group filters. The enabled filters
    // add up: with user and class set, a step must pass both.
    const StepVars* v = step.stepVars();
    if ((f & QUERY_HOST) && !on_list(p.hosts_, job.schedd_host_)) return false;
    if ((f & QUERY_USER) && !on_list(p.users_, job.owner())) return false;
    if ((f & QUERY_CLASS) && !(v && on_list(p.classes_, v->class_name_))) return false;
    if ((f & QUERY_GROUP) && !(v && on_list(p.groups_, v->group_name_))) return false;
    if ((f & QUERY_RESERVATION_ID) && !on_list(p.reservations_, step.reservation_id_)) return false;
    if ((f & QUERY_TL_STEPS) && step.job_type_ != Step::kJobTorusline) return false;
    return true;
}

void ScheddQueryJobs::set_thread_control() { Thread::loseControl(); }

void ScheddQueryJobs::do_command() {
    OxStream& s = *stream();
    const int code = static_cast<int>(static_cast<unsigned>(routeFlag()) & kCodeMask);
    auto* schedd = dynamic_cast<Schedd*>(PeerProcess::thePeer);
    Ref<QueryParms, kTag> parms;
    parms.reset(new QueryParms(0));
    s.decode();
    Element* target = parms.get();
    if (!Element::route_decode(s, target) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: the query record of %s cannot be read; no answer.\n", transaction_name(code),
                 s.userName().empty() ? "an unknown user" : s.userName().c_str());
        status_ = 0;
        return;
    }
    // The requester is the connection's authenticated user, never the name inside the record.
    const string requester = s.userName();
    const bool administrator = isAdministrator(requester);
    const QueryParms& p = *parms;
    const bool wantsLines = (p.flags2_ & kQueryJobCommandFile) != 0;
    dprintfx(D_ALWAYS, "oxq -x: by %s: flags 0x%x, %d jobs, %d steps%s.\n", requester.c_str(), p.query_flags_,
             p.jobs_.size(), p.steps_.size(), wantsLines ? ", with job command files" : "");

    // Each job comes with a reference under kTag, given back after the loop even when sending
    // stopped early. Without a Schedd the list is empty and only the closing integer is sent.
    std::vector<Job*> jobs = schedd ? schedd->jobs().all(kTag) : std::vector<Job*>();
    const bool named = p.jobs_.size() > 0 || p.steps_.size() > 0;
    const bool all = (p.query_flags_ & QUERY_ALL) != 0;

    std::unique_ptr<FieldSelection> narrowed;
    if (p.specifications_.size() > 0) narrowed = std::make_unique<FieldSelection>(p.specifications_);
    Selection selection;
    s.encode();
    s.setFieldSelection(narrowed.get());
    s.setRouteFilter(&selection);
    status_ = 1;
    int sent = 0;
    for (Job* job : jobs) {
        if (!status_) break;
        selection.steps.clear();
        const bool wholeJob = all || (named && on_list(p.jobs_, job->id()));
        JobStep::step_cursor_t cur = nullptr;
        for (Step* step = job->getFirstJobStep(cur); step; step = job->getNextJobStep(cur)) {
            // Once the request names a job or step, the filters no longer count: a step is chosen
            // by its job's id or its own.
            const bool chosen = wholeJob || (named ? on_list(p.steps_, step->id()) : schedd_query_selects(p, *job, *step));
            if (chosen) selection.steps.push_back(step);
        }
        if (selection.steps.empty()) continue;
        const bool entitled = administrator || requester == job->owner();
        selection.withhold = !entitled;
        // Set again for each job, because the right to the command file lines depends on that
        // job's owner.
        s.setRouteFlag(static_cast<unsigned>(code) | (wantsLines && entitled ? Job::kRouteWithJobCommandFile : 0u));
        // One record per job in its answer form: the element type, the sub-type and the fast path.
        int type = OX_CONTEXT;
        int sub = static_cast<int>(job->sub_type());
        status_ = s.route(type) && s.route(sub) && job->routeFastPath(s) && s.endofrecord(FALSE);
        if (!status_) dprintfx(D_ALWAYS, "oxq -x: cannot send job %s to %s.\n", job->id().c_str(), requester.c_str());
        else ++sent;
    }
    // The stream holds pointers to the local selection and narrowed, so they are taken off before
    // these go out of scope, and before the closing integer is routed.
    s.setRouteFilter(nullptr);
    s.setRouteFlag(0);
    s.setFieldSelection(nullptr);
    for (Job* job : jobs) job->rel_ref(kTag);
    if (status_) status_ = route_int_element(s, administrator ? 1 : 0) && s.endofrecord(TRUE);
    dprintfx(D_ALWAYS, "oxq -x: sent %d jobs to %s.\n", sent, requester.c_str());
}
