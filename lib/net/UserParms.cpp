// The step request records: their fields, their registration and their setters.
#include "net/UserParms.h"

#include "job/ContextFactory.h"

namespace {

// Describes the step request records field by field and fills them from a command's argument
// arrays. Registration objects tie each record class to its context sub-type when the program's
// statics are initialised. Each field_table pairs the members with their wire codes and builds on
// the table of CmdParms. The setters check their numeric arguments before they touch the record,
// then copy the word lists through fill, so a refused call leaves the record as it was.
const ContextRegistration<OxHoldParms> kRegisterHold{kTypeHoldParms};
const ContextRegistration<OxCancelParms> kRegisterCancel{kTypeCancelParms};
const ContextRegistration<OxPrioParms> kRegisterPrio{kTypePrioParms};
const ContextRegistration<OxFavorjobParms> kRegisterFavorjob{kTypeFavorjobParms};
const ContextRegistration<OxFavoruserParms> kRegisterFavoruser{kTypeFavoruserParms};
const ContextRegistration<OxPreemptParms> kRegisterPreempt{kTypePreemptParms};
const ContextRegistration<OxMoveJobParms> kRegisterMoveJob{kTypeMoveJobParms};

// Replaces the list rather than adding to it, so a record can be filled again without keeping old
// entries. The array ends at its first null pointer: {"a", "b", nullptr} gives two entries, and a
// null array leaves the list empty. Empty strings and duplicates are kept.
void fill(Vector<string>& out, char** words) {
    out.clear();
    for (char** w = words; w && *w; ++w) out.insert(string(*w));
}

}  // namespace

const FieldTable& OxHoldParms::field_table() {
    using P = OxHoldParms;
    // Built once, on the first call, and shared by all records of the class; the language makes
    // that initialisation thread-safe. A new member needs a row here with a code of its own.
    static const FieldTable table("OxHoldParms", &CmdParms::field_table(),
                                  {
                                      field<&P::hold_type_>(kSpecHoldType, "HoldType"),
                                      field<&P::users_>(kSpecHoldUsers, "Users"),
                                      field<&P::hosts_>(kSpecHoldHosts, "Hosts"),
                                      field<&P::steps_>(kSpecHoldSteps, "Steps"),
                                      field<&P::jobs_>(kSpecHoldJobs, "Jobs"),
                                  });
    return table;
}

const FieldTable& OxCancelParms::field_table() {
    using P = OxCancelParms;
    // The message is a field of the record like the lists, although setOxCancelParms does not fill
    // it.
    static const FieldTable table("OxCancelParms", &CmdParms::field_table(),
                                  {
                                      field<&P::users_>(kSpecCancelUsers, "Users"),
                                      field<&P::hosts_>(kSpecCancelHosts, "Hosts"),
                                      field<&P::steps_>(kSpecCancelSteps, "Steps"),
                                      field<&P::jobs_>(kSpecCancelJobs, "Jobs"),
                                      field<&P::message_>(kSpecCancelMessage, "Message"),
                                  });
    return table;
}

const FieldTable& OxPrioParms::field_table() {
    using P = OxPrioParms;
    static const FieldTable table("OxPrioParms", &CmdParms::field_table(),
                                  {
                                      field<&P::prio_type_>(kSpecPrioType, "PrioType"),
                                      field<&P::prio_value_>(kSpecPrioValue, "PrioValue"),
                                      field<&P::steps_>(kSpecPrioSteps, "Steps"),
                                      field<&P::jobs_>(kSpecPrioJobs, "Jobs"),
                                  });
    return table;
}

const FieldTable& OxFavorjobParms::field_table() {
    using P = OxFavorjobParms;
    // Same labels as in the other tables, but the codes come from this record's own block, so rows
    // cannot be copied between tables without changing the code.
    static const FieldTable table("OxFavorjobParms", &CmdParms::field_table(),
                                  {
                                      field<&P::favor_type_>(kSpecFavorjobType, "FavorType"),
                                      field<&P::steps_>(kSpecFavorjobSteps, "Steps"),
                                      field<&P::jobs_>(kSpecFavorjobJobs, "Jobs"),
                                  });
    return table;
}

const FieldTable& OxFavoruserParms::field_table() {
    using P = OxFavoruserParms;
    static const FieldTable table("OxFavoruserParms", &CmdParms::field_table(),
                                  {
                                      field<&P::favor_type_>(kSpecFavoruserType, "FavorType"),
                                      field<&P::users_>(kSpecFavoruserUsers, "Users"),
                                  });
    return table;
}

const FieldTable& OxPreemptParms::field_table() {
    using P = OxPreemptParms;
    // Carries both ways of selecting steps: the four lists, and the pair of step count and step id
    // that takes precedence when the count is above 0.
    static const FieldTable table("OxPreemptParms", &CmdParms::field_table(),
                                  {
                                      field<&P::preempt_type_>(kSpecPreemptType, "PreemptType"),
                                      field<&P::preempt_method_>(kSpecPreemptMethod, "PreemptMethod"),
                                      field<&P::users_>(kSpecPreemptUsers, "Users"),
                                      field<&P::hosts_>(kSpecPreemptHosts, "Hosts"),
                                      field<&P::jobs_>(kSpecPreemptJobs, "Jobs"),
                                      field<&P::steps_>(kSpecPreemptSteps, "Steps"),
                                      field<&P::step_count_>(kSpecPreemptStepCount, "StepCount"),
                                      field<&P::step_id_>(kSpecPreemptStepId, "StepId"),
                                  });
    return table;
}

const FieldTable& OxMoveJobParms::field_table() {
    using P = OxMoveJobParms;
    static const FieldTable table("OxMoveJobParms", &CmdParms::field_table(),
                                  {
                                      field<&P::job_id_>(kSpecMoveJobId, "JobId"),
                                      field<&P::cluster_name_>(kSpecMoveJobCluster, "ClusterName"),
                                  });
    return table;
}

// Accepts types 0 to 3; a type of 4 answers -1 with the record unchanged.
int setOxHoldParms(OxHoldParms& p, int holdType, char** users, char** hosts, char** steps, char** jobs) {
    if (holdType < 0 || holdType > 3) return -1;
    p.hold_type_ = holdType;
    fill(p.users_, users);
    fill(p.hosts_, hosts);
    fill(p.steps_, steps);
    fill(p.jobs_, jobs);
    return 0;
}

// Has no number to check, so it answers 0 on every call. message_ is left as it was: a caller that
// wants one sets it on the record, and a reused record keeps its old text.
int setOxCancelParms(OxCancelParms& p, char** users, char** hosts, char** steps, char** jobs) {
    fill(p.users_, users);
    fill(p.hosts_, hosts);
    fill(p.steps_, steps);
    fill(p.jobs_, jobs);
    return 0;
}

// The value is stored as given, sign included: type 1 with value -5 is sent as a relative change
// of -5.
int setOxPrioParms(OxPrioParms& p, int prioType, int value, char** steps, char** jobs) {
    if (prioType != 0 && prioType != 1) return -1;
    p.prio_type_ = prioType;
    p.prio_value_ = value;
    fill(p.steps_, steps);
    fill(p.jobs_, jobs);
    return 0;
}

// Steps come before jobs in this argument list. Both are char**, so the compiler does not notice
// when they are swapped.
int setOxFavorjobParms(OxFavorjobParms& p, int favorType, char** steps, char** jobs) {
    if (favorType != 0 && favorType != 1) return -1;
    p.favor_type_ = favorType;
    fill(p.steps_, steps);
    fill(p.jobs_, jobs);
    return 0;
}

int setOxFavoruserParms(OxFavoruserParms& p, int favorType, char** users) {
    if (favorType != 0 && favorType != 1) return -1;
    p.favor_type_ = favorType;
    fill(p.users_, users);
    return 0;
}

// Here jobs come before steps, the reverse of the hold, cancel, prio and favorjob setters.
// step_count_ and step_id_ are not touched, so a record whose count is already above 0 still
// selects by its step id, whatever lists are passed.
int setOxPreemptParms(OxPreemptParms& p, int preemptType, int method, char** users, char** hosts, char** jobs,
                      char** steps) {
    // Method -1 is a valid choice, the cluster's default, so the lower bound is -1 and the first
    // refused values are -2 and 5.
    if (preemptType < 0 || preemptType > 2 || method < -1 || method > 4) return -1;
    p.preempt_type_ = preemptType;
    p.preempt_method_ = method;
    fill(p.users_, users);
    fill(p.hosts_, hosts);
    fill(p.jobs_, jobs);
    fill(p.steps_, steps);
    return 0;
}
