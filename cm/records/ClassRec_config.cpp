// Filling the class, user and group records from their stanzas, the START_CLASS rule reader, and the walks
// that reconfiguration runs over the records.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/RecordHost.h"
#include "cm/records/cmFairShare.h"
#include "cm/records/cmStep.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "thread/SemaphoreConfig.h"
#include "util/Ref.h"
#include "util/TextHelpers.h"

namespace {

constexpr char kSource[] = "cm/ClassRec";
// The name that stands for all classes in preemption rules and START_CLASS rules. It is never
// looked up as a class, so entries that use it carry a null record pointer.
constexpr char kAllClasses[] = "avuzoduzes";
// The three tags below are named arrays because they serve as template arguments of Ref, where a
// string literal is not allowed. Each is also passed to the stanza lookup, so that a reference is
// taken and held under the same tag.
constexpr char kReadStanzaTag[] = "ClassRec::ClassRec";
constexpr char kReconfigTag[] = "ClassRec::reconfig";
constexpr char kAuxInitTag[] = "AuxClassRec::initialize";

// The configuration in force when the calling thread holds the configuration lock (or the process has
// none); else null, so that a record made outside a unit of work takes the built-in defaults instead of
// reading a configuration that a reconfiguration may be replacing.
OxConfig* held_config(const char* what, const string& name) {
    SemaphoreConfig* lock = SemaphoreConfig::process_lock();
    // Only a lock that exists and is not held by this thread refuses the configuration. A process
    // without a lock goes straight on to the current one.
    if (lock && lock->held_here() == 0) {
        // The message is limited to the case where a cluster configuration exists. Without one,
        // the built-in defaults are used silently at this point.
        if (OxConfig::this_cluster())
            dprintfx(D_ALWAYS, "%s %s is made without the configuration lock: built-in defaults are used.\n",
                     what, name.c_str());
        return nullptr;
    }
    return OxConfig::current();
}

// The stanza of a name and type, else the "default" stanza of the type; a reference for the caller. Null
// when no configuration can be read.
Stanza* record_stanza(const char* what, const string& name, int type, const char* tag) {
    OxConfig* cfg = held_config(what, name);
    return cfg ? cfg->get_stanza(name, type, tag) : nullptr;
}

// A template, so that UserRec and GroupRec can share it through their equal field names. Keep it
// in step with clear_limits: a field filled here but not cleared there would keep its old value
// when a later read finds no stanza.
template <class R>
void fill_limits(R& rec, const Stanza& st) {
    rec.max_steps_running = st.get_int(SKey::maxjobs);
    rec.max_steps_queued = st.get_int(SKey::maxqueued);
    rec.max_steps_idle = st.get_int(SKey::maxidle);
    rec.max_total_tasks = st.get_int(SKey::max_total_tasks);
    rec.max_reservations = st.get_int(SKey::max_reservations);
    rec.max_reservation_duration = st.get_int(SKey::max_reservation_duration);
    // Read and stored through the 64-bit getter; only the trace lines further down narrow it to
    // int.
    rec.max_reservation_expiration = st.get_int64(SKey::max_reservation_expiration);
    rec.fair_shares = st.get_int(SKey::fair_shares);
}

// Built-in limits: none, and no shares.
template <class R>
void clear_limits(R& rec) {
    rec.max_steps_running = -1;
    rec.max_steps_queued = -1;
    rec.max_steps_idle = -1;
    rec.max_total_tasks = -1;
    rec.max_reservations = -1;
    rec.max_reservation_duration = -1;
    rec.max_reservation_expiration = -1;
    rec.fair_shares = 0;
}

// Makes the same lock test as held_config but without its message, since the stanza read just
// before has already reported a missing lock. The answer only decides whether the fair-share trace
// lines are printed.
bool fair_share_on() {
    SemaphoreConfig* lock = SemaphoreConfig::process_lock();
    if (lock && lock->held_here() == 0) return false;
    OxConfig* cfg = OxConfig::current();
    return cfg && cmFairShare::isOn(*cfg);
}

// One START_CLASS term: "name < count", optionally in parentheses; the all-classes term may leave classes
// out with "- name" before the "<". False when the text is not such a term.
bool parse_term(std::string_view text, string& name, int& limit, std::vector<string>& excluded) {
    // The casts to unsigned char are needed because isspace is undefined for negative char values,
    // which bytes above 127 can be.
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return s;
    };
    text = trim(text);
    // One outer pair is removed: "(a < 3)" becomes "a < 3". With "((a < 3))" a parenthesis stays
    // behind the count, and the term is refused.
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')')
        text = trim(text.substr(1, text.size() - 2));
    const size_t lt = text.find('<');
    if (lt == std::string_view::npos) return false;
    std::string_view count = trim(text.substr(lt + 1));
    std::string_view names = trim(text.substr(0, lt));
    if (count.empty() || names.empty()) return false;
    char* end = nullptr;
    // strtol needs terminated text, while count is a view into the middle of the rule, so it is
    // copied first.
    const string count_text(string(count).c_str());
    const long n = std::strtol(count_text.c_str(), &end, 10);
    // The whole count must be a number: "3x" stops at the x and is refused, as is a second "<".
    // Zero is accepted, negative values are not, and the upper bound keeps the later cast to int
    // free of loss.
    if (!end || *end != '\0' || n < 0 || n > 2147483647L) return false;
    std::vector<string> parts;
    // Each "-" separates two names: with the all-classes name in front, "- a - b < 5" yields three
    // parts, that name, a and b. A hyphen is therefore never part of a class name here: "a-b < 3"
    // splits into a and b, and is refused below.
    for (;;) {
        const size_t minus = names.find('-');
        std::string_view part = trim(names.substr(0, minus));
        // An empty part means a dangling "-". An inner blank means two names without a separator,
        // and "&" catches a single ampersand that the split at "&&" left in place.
        if (part.empty() || part.find_first_of(" \t()<&") != std::string_view::npos) return false;
        parts.emplace_back(string(part).c_str());
        if (minus == std::string_view::npos) break;
        names = names.substr(minus + 1);
    }
    name = parts.front();
    if (parts.size() > 1 && strcasecmpx(name.c_str(), kAllClasses) != 0) return false;
    // The limit and the exclusions are written only once the term has passed every check; the name
    // may already be set when false is returned.
    limit = static_cast<int>(n);
    excluded.insert(excluded.end(), parts.begin() + 1, parts.end());
    return true;
}

// A new arrival time under the step's write lock, with the step-lock trace lines.
void stamp_rescan(cmStep* step, double now) {
    dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", "ClassRec::rescan_class",
             0, step->id().c_str(), 0);
    step->lock().p();
    dprintfx(D_LOCKS, "%s: Got Step write lock, value = %d\n", "ClassRec::rescan_class", 0);
    step->setArrivalTime(now);
    dprintfx(D_LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", "ClassRec::rescan_class", 0,
             step->id().c_str(), 0);
    step->lock().v();
}

}  // namespace

// Splits the rule at "&&" and parses term by term: "(a < 2) && (b < 3)" gives termNames {a, b} and
// termLimits {2, 3}, matched by index. Exclusions of all terms gather in one list. On false, out
// may still hold the terms before the bad one, so the caller must discard it.
bool parse_start_class(const string& rule, StartClassRec& out) {
    std::string_view text(rule.c_str());
    for (;;) {
        const size_t amp = text.find("&&");
        string name;
        int limit = 0;
        if (!parse_term(text.substr(0, amp), name, limit, out.excludedFromAll)) return false;
        out.termNames.push_back(name);
        out.termLimits.push_back(limit);
        if (amp == std::string_view::npos) return true;
        // Steps over both ampersands. After a trailing "&&" the remaining text is empty, which
        // parse_term refuses, and so the whole rule fails; an empty rule fails the same way.
        text = text.substr(amp + 2);
    }
}

// Sets the class's own limits and its master-node flag. The preemption and start rules are not
// touched here; they have their own read methods.
void ClassRec::readStanza() {
    auto st = Ref<Stanza, kReadStanzaTag>::adopt(record_stanza("Class", name_, kStanzaClass, kReadStanzaTag));
    if (!st) {
        dprintfx(D_ALWAYS,
                 "ClassRec: no class stanza and no default class stanza for class %s: built-in defaults are "
                 "used.\n",
                 name_.c_str());
        maxjobs = -1;
        max_top_dogs = -1;
        max_total_tasks = -1;
        // Clears this one bit, so that other marks kept in flags, such as kRescan, survive a read.
        flags &= ~unsigned(kMasterNode);
        return;
    }
    maxjobs = st->get_int(SKey::maxjobs);
    max_top_dogs = st->get_int(SKey::max_top_dogs);
    max_total_tasks = st->get_int(SKey::max_total_tasks);
    if (st->get_bool(SKey::master_node_requirement))
        flags |= kMasterNode;
    else
        flags &= ~unsigned(kMasterNode);
    dprintfx(D_PRIO, "Classrec %s, max_total_tasks = %d\n", name_.c_str(), max_total_tasks);
}

// Ranks the preemption methods, a higher number being stronger. An unlisted method ranks 0, below
// every listed one.
int PreemptClassRec::methodStrength(int method) {
    switch (method) {
        case kRemove:
            return 4;
        case kVacate:
            return 3;
        case kSystemHold:
            return 2;
        case kUserHold:
            return 1;
        default:
            return 0;
    }
}

// Copies the rule's three parallel lists into a record and resolves each name through lookup. A
// null class pointer means the all-classes name, no lookup function, or a name the lookup did not
// find. The result is null when no entry is left.
std::unique_ptr<PreemptClassRec> PreemptClassRec::build(const std::vector<string>& names,
                                                        const std::vector<int>& types,
                                                        const std::vector<int>& methods,
                                                        ClassRec* (*lookup)(const char*, void*), void* arg) {
    auto rec = std::make_unique<PreemptClassRec>();
    // The shortest list sets the count, so lists of unequal length are never read past their end.
    const size_t n = std::min({names.size(), types.size(), methods.size()});
    for (size_t i = 0; i < n; ++i) {
        const string& name = names[i];
        if (strcmpx(name.c_str(), "data_stage") == 0) continue;
        rec->names.push_back(name);
        rec->types.push_back(types[i]);
        rec->methods.push_back(methods[i]);
        // Keeps the entry's index in the original rule, which differs from its index here once a
        // name was skipped: {a, data_stage, b} gives positions {0, 2}.
        rec->positions.push_back(static_cast<int>(i));
        const bool all = strcmpx(name.c_str(), kAllClasses) == 0;
        rec->classes.push_back(all || !lookup ? nullptr : lookup(name.c_str(), arg));
    }
    if (rec->names.empty()) rec.reset();
    return rec;
}

// Returns the index of the first entry that covers the victim's class, or -1. Order matters: an
// all-classes entry hides whatever follows it. With a null victim class only an all-classes entry
// can match.
int PreemptClassRec::match(const ClassRec* victim_class) const {
    for (int i = 0; i < size(); ++i) {
        if (strcmpx(names[i].c_str(), kAllClasses) == 0) return i;
        if (!victim_class) continue;
        // A resolved entry is compared by record identity, an unresolved one by name, so a class
        // that had no record when the rule was read can still match.
        if (classes[i] ? classes[i] == victim_class : names[i] == victim_class->name()) return i;
    }
    return -1;
}

namespace {

// Carries the index and the lookup mode through the void pointer that build hands on to its
// callback.
struct PreemptLookup {
    ClassTree* classes;
    bool create;
};

ClassRec* preempt_lookup(const char* name, void* arg) {
    auto* l = static_cast<PreemptLookup*>(arg);
    if (!l->classes) return nullptr;
    if (l->create) {
        return l->classes->do_get(name);
    }
    // The search uses a stack of its own and the base-class locate_value, so the index's shared
    // path stays where the walk left it.
    BT_Path::Stack stack;
    auto* c = static_cast<ClassRec*>(l->classes->path().BT_Path::locate_value(stack, name));
    stack.clear();
    return c;
}

}  // namespace

// The old rule is dropped first, so a class whose rule is gone, or that cannot read a
// configuration, ends up with none. With create set, classes named in the rule get records if they
// have none.
void ClassRec::readPreemptClass(ClassTree* classes, bool create) {
    preempt_class_.reset();
    OxConfig* cfg = held_config("Preemption rules of class", name_);
    OxCluster* cluster = cfg ? cfg->cluster() : nullptr;
    const PreemptClassRules* rules = cluster ? cluster->getPreemptclass(name_) : nullptr;
    if (!rules) return;
    // Create mode is switched off when there is no index, which also keeps the path restore below
    // from using a null pointer.
    PreemptLookup lookup{classes, create && classes};
    preempt_class_ =
        PreemptClassRec::build(rules->names, rules->types, rules->methods, &preempt_lookup, &lookup);
    // A get-or-create moved the index's shared path: it is put back on this record, so that the walk that
    // called the read goes on after it.
    if (lookup.create) classes->path().locate_value(name_.c_str());
}

// Replaces the start rule as a whole. The new record is built locally and stored only when
// complete; a rule that does not parse leaves the class without one, not with the previous one.
void ClassRec::readStartClass(ClassTree* classes) {
    start_class_.reset();
    OxConfig* cfg = held_config("Start-class rule of class", name_);
    OxCluster* cluster = cfg ? cfg->cluster() : nullptr;
    const string* rule = cluster ? cluster->start_class(name_) : nullptr;
    if (!rule) return;
    auto rec = std::make_unique<StartClassRec>();
    if (!parse_start_class(*rule, *rec)) {
        dprintfx(D_ALWAYS,
                 "ClassRec: the START_CLASS rule of class %s is not understood and is ignored: %s\n",
                 name_.c_str(), rule->c_str());
        return;
    }
    for (const string& term : rec->termNames) {
        ClassRec* cls = nullptr;
        // Along the index's shared path: the callers hold the index lock (construction runs inside do_get,
        // reconfiguration inside the index walk).
        // A stack of its own: construction runs while do_get's search stands on the shared one.
        if (classes && strcasecmpx(term.c_str(), kAllClasses) != 0) {
            BT_Path::Stack stack;
            // This lookup never creates a record: a class that is not in the index yields null.
            cls = static_cast<ClassRec*>(classes->path().BT_Path::locate_value(stack, term.c_str()));
            stack.clear();
        }
        // Null is pushed as well, so that termClasses keeps the same indexes as termNames and
        // termLimits.
        rec->termClasses.push_back(cls);
    }
    if (!rec->termNames.empty()) start_class_ = std::move(rec);
}

// Marks the class for a rescan and gives every step in its queue a new arrival time. It takes step
// locks, so it must not run under a lock that ranks below them; reconfig therefore only sets
// rescan_pending_.
void ClassRec::rescan_class() {
    flags |= kRescan;
    RecordHost* daemon = RecordHost::the();
    // Read once before the loop, so that all steps of the queue get the same time; it is 0 when no
    // daemon object exists.
    const double now = daemon ? daemon->get_based_time() : 0.0;
    StepIndex::Stack stack;
    for (cmStep* step = class_queue.first(stack); step; step = class_queue.next(stack))
        stamp_rescan(step, now);
    stack.clear();
}

// Callback for the walk over the class index; the two extra arguments belong to the walk's
// signature and must be null. It updates the record in place, falling back to built-in values
// field by field when there is no stanza.
void ClassRec::reconfig(ClassRec* rec, void* a, void* b) {
    if (!rec || a || b)
        OXEXCEPT(kSource, "Invalid entry to ClassRec::reconfig (%p %p %p).", static_cast<void*>(rec), a, b);
    // The old setting is kept to be compared with the new one below; only a change asks for a
    // rescan.
    const bool had_master = rec->masterNodeRequired();
    auto st =
        Ref<Stanza, kReconfigTag>::adopt(record_stanza("Class", rec->name_, kStanzaClass, kReconfigTag));
    if (!st) {
        dprintfx(D_ALWAYS,
                 "ClassRec::reconfig: no class stanza and no default class stanza for class %s: built-in "
                 "defaults are used.\n",
                 rec->name_.c_str());
    }
    rec->maxjobs = st ? st->get_int(SKey::maxjobs) : -1;
    dprintfx(D_PRIO, "ClassRec::reconfig:: class name = %s\n", rec->name_.c_str());
    rec->max_top_dogs = st ? st->get_int(SKey::max_top_dogs) : -1;
    rec->max_total_tasks = st ? st->get_int(SKey::max_total_tasks) : -1;
    dprintfx(D_PRIO, "Classrec::reconfig %s, max_total_tasks = %d\n", rec->name_.c_str(),
             rec->max_total_tasks);
    // Create mode may add classes to the index in the middle of the walk, which is why
    // readPreemptClass puts the shared path back on this record before returning.
    rec->readPreemptClass(RecordHost::the() ? &RecordHost::the()->classTree() : nullptr, true);
    rec->readStartClass(RecordHost::the() ? &RecordHost::the()->classTree() : nullptr);
    // Without a stanza the requirement counts as off, so a class that had it loses it and is
    // marked for a rescan.
    const bool wants_master = st && st->get_bool(SKey::master_node_requirement);
    if (wants_master != had_master) {
        // The class queue's steps are stamped after the walk: a step lock ranks below "classpath".
        rec->rescan_pending_ = true;
        if (wants_master)
            rec->flags |= kMasterNode;
        else
            rec->flags &= ~unsigned(kMasterNode);
    }
}

// Walk callback with the same argument rule as reconfig. It ends the mark set by rescan_class and
// leaves rescan_pending_ alone.
void ClassRec::set_scan_off(ClassRec* rec, void* a, void* b) {
    if (!rec || a || b)
        OXEXCEPT(kSource, "Invalid entry to ClassRec::set_scan_off (%p %p %p).", static_cast<void*>(rec), a,
                 b);
    rec->flags &= ~unsigned(kRescan);
}

// Reads one user's limits within one class: the class stanza is found first, then the user's
// substanza inside it. class_ must be set before the call, while owner may be null.
void AuxClassRec::initialize(UserRec* owner) {
    owner_ = owner;
    OxConfig* cfg = held_config("User-in-class record of class", class_->name());
    auto cls = Ref<Stanza, kAuxInitTag>::adopt(
        cfg ? cfg->get_stanza(class_->name(), kStanzaClass, kAuxInitTag) : nullptr);
    // A non-null cls implies a non-null cfg, so cfg needs no test of its own. Being declared after
    // cls, sub is released before the stanza it came from.
    auto sub = Ref<Stanza, kAuxInitTag>::adopt(
        cls && owner ? cfg->get_substanza(cls.get(), owner->name(), kStanzaUserInClass, kAuxInitTag)
                     : nullptr);
    // All gaps end here: no readable configuration, no class stanza, no owner or no substanza.
    // Each gives -1 for the four limits.
    if (!sub) {
        dprintfx(D_ALWAYS,
                 "AuxClassRec::initialize: no user substanza for user %s in class %s: no class limits.\n",
                 owner ? owner->name().c_str() : "", class_->name().c_str());
        max_steps_queued = max_steps_idle = max_steps_running = max_total_tasks = -1;
    } else {
        max_steps_queued = sub->get_int(SKey::maxqueued);
        max_steps_idle = sub->get_int(SKey::maxidle);
        max_steps_running = sub->get_int(SKey::maxjobs);
        max_total_tasks = sub->get_int(SKey::max_total_tasks);
    }
}

// Fills the user's limits, or resets them all when no stanza is found, so nothing from an earlier
// read remains. The tag is a run-time value here because who comes from the caller; the lookup and
// the Ref must get the same one.
void UserRec::readStanza(const char* who) {
    auto st = Ref<Stanza, kRunTimeTag>::adopt(record_stanza("User", name_, kStanzaUser, who), who);
    if (!st) {
        dprintfx(
            D_ALWAYS,
            "UserRec: no user stanza and no default user stanza for user %s: built-in defaults are used.\n",
            name_.c_str());
        clear_limits(*this);
        return;
    }
    fill_limits(*this, *st);
    dprintfx(D_PRIO, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name_.c_str(), max_total_tasks);
    dprintfx(D_RESERVATION,
             "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, "
             "max_reservation_expiration = %d seconds\n",
             name_.c_str(), max_reservations, max_reservation_duration,
             static_cast<int>(max_reservation_expiration));
    if (fair_share_on())
        dprintfx(D_FAIRSHARE, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name_.c_str(), fair_shares);
}

// Follows the same path as the user version, with group stanzas: the limits are either all filled
// or all reset.
void GroupRec::readStanza(const char* who) {
    auto st = Ref<Stanza, kRunTimeTag>::adopt(record_stanza("Group", name_, kStanzaGroup, who), who);
    if (!st) {
        dprintfx(D_ALWAYS,
                 "GroupRec: no group stanza and no default group stanza for group %s: built-in defaults are "
                 "used.\n",
                 name_.c_str());
        clear_limits(*this);
        return;
    }
    fill_limits(*this, *st);
    dprintfx(D_PRIO, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name_.c_str(),
             max_total_tasks);
    dprintfx(D_RESERVATION,
             "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, "
             "max_reservation_expiration = %d seconds\n",
             name_.c_str(), max_reservations, max_reservation_duration,
             static_cast<int>(max_reservation_expiration));
    if (fair_share_on())
        dprintfx(D_FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name_.c_str(), fair_shares);
}
