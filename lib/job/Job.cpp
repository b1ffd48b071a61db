// Job: the job record, its forms and its references.
#include "job/Job.h"

#include "job/ContextFactory.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"

namespace {

const string kNoOwner;

bool wants_job_command_file(const OxStream& s) {
    return (s.routeFlag() & Job::kRouteFormMask) == Job::kRouteWithJobCommandFile;
}

const bool kRegisterJob =
    (Job::field_table(),
     ContextFactory::setAllocator(kTypeJob, [](int) -> Element* { return Job::allocate(); }), true);

}  // namespace

Job* (*Job::_allocFcn)() = nullptr;

Job* Job::allocate() { return _allocFcn ? _allocFcn() : new Job(); }

const FieldTable& Job::field_table() {
    // The steps come last, so that a decoded step finds the job's id already read.
    static const FieldTable table("Job", &Context::field_table(),
                                  {
                                      field<&Job::name_>(kSpecJobName, "JobName"),
                                      field<&Job::id_>(kSpecJobId, "JobId").key(),
                                      field<&Job::number_>(kSpecJobNumber, "JobNumber"),
                                      field<&Job::schedd_host_>(kSpecJobScheddHost, "ScheddHost"),
                                      field<&Job::submit_host_>(kSpecJobSubmitHost, "SubmitHost"),
                                      field<&Job::queue_date_>(kSpecJobQueueDate, "QueueDate"),
                                      field<&Job::queue_key_>(kSpecJobQueueKey, "JobQueueKey"),
                                      field<&Job::credential_>(kSpecJobCredential, "Credential"),
                                      field<&Job::monitor_program_>(kSpecJobMonitorProgram, "MonitorProgram"),
                                      field<&Job::monitor_argument_>(kSpecJobMonitorArgument, "MonitorArgument"),
                                      field<&Job::cluster_info_>(kSpecJobClusterInfo, "ClusterInfo"),
                                      field<&Job::steps_>(kSpecJobSteps, "JobSteps"),
                                  });
    return table;
}

Job::Job() : Context("Job", kRankStep) {
    credential_.reset(new Credential());
    steps_.setJob(this);
}

Job::~Job() {
    // Steps that outlive the job must not point at it.
    steps_.steps().clearList();
}

int Job::route(OxStream& s) {
    int rc = Context::route(s);
    if (rc && s.decoding()) steps_.adoptAll();
    return rc;
}

int Job::encode(OxStream& s) {
    if (!Context::encode(s)) return 0;
    if (!wants_job_command_file(s)) return 1;
    int code = kSpecJobCommandFileLines;
    ArrayElement lines(OX_STRING);
    for (const string& line : jcf_lines_) lines.append(line);
    int ok = s.route(code) && s.route(static_cast<Element&>(lines));
    log_routed(kSpecJobCommandFileLines, ok, fields().encode_where());
    return ok;
}

int Job::routeFastPath(OxStream& s) {
    if (!Context::routeFastPath(s)) return 0;
    if (s.freeing()) return 1;
    int with = s.encoding() && wants_job_command_file(s) ? 1 : 0;
    if (!s.route(with)) return 0;
    if (with == 0) return 1;
    if (with != 1) return s.refuse("job fast path: a command-file mark of %d refused", with);
    if (s.encoding()) return jcf_lines_.route(s);
    Vector<string> lines;
    if (!lines.route(s)) return 0;
    jcf_lines_ = lines;
    return 1;
}

int Job::decode(OX_Specification spec, OxStream& s) {
    if (spec != kSpecJobCommandFileLines) return Context::decode(spec, s);
    ArrayElement lines(OX_STRING);
    if (!s.route(static_cast<Element&>(lines))) return 0;
    if (lines.item_type() != OX_STRING) return s.refuse("job command file lines that are not texts refused");
    Vector<string> v(lines.count());
    for (int k = 0; k < lines.count(); ++k) v[k] = lines.text(k);
    jcf_lines_ = v;
    return 1;
}

bool Job::isDirectiveLine(std::string_view line) {
    return line.starts_with("#OX") && (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
}

Vector<string> Job::directiveLines(std::string_view text) {
    Vector<string> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (isDirectiveLine(line)) out.insert(string(line));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

string Job::ref_who() const { return string::format("%s(%p)", id_.c_str(), static_cast<const void*>(this)); }

void Job::setId(const string& scheddHost, int number) {
    schedd_host_ = scheddHost;
    number_ = number;
    id_ = scheddHost + "." + string(number);
    if (name_.empty()) name_ = id_;
    steps_.adoptAll();
}

const string& Job::owner() const { return credential_ ? credential_->owner() : kNoOwner; }

int Job::isDistribute() {
    JobStep::step_cursor_t cur = nullptr;
    Step* first = steps_.getFirstJobStep(cur);
    StepVars* v = first ? first->stepVars() : nullptr;
    return v && (v->flags_ & StepVars::kDistributed) ? 1 : 0;
}
