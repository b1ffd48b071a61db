// The current cluster's parsed settings.
#include "machine/OxCluster.h"

#include <strings.h>

#include <algorithm>
#include <climits>

#include "job/Expr.h"
#include "job/Node.h"
#include "job/Task.h"

namespace {

// Names the reference the cluster holds on each member record; the constructor takes it and the
// destructor drops it, so both must use this same tag.
constexpr const char kClusterMembersTag[] = "OxCluster members";

SchedulerType scheduler_of(const string& text) {
    if (strcasecmp(text.c_str(), "BACKFILL") == 0) return kSchedulerBackfill;
    if (strcasecmp(text.c_str(), "API") == 0) return kSchedulerApi;
    return kSchedulerHoldAndDefer;
}

// Parsing counts only these four characters as white space, whatever the locale.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A word also stops at the separators of the rule text, so "ALL:a/vc" yields "ALL", "a" and "vc"
// in three reads, with the caller stepping over each separator.
bool ends_word(char c) {
    return is_blank(c) || c == ',' || c == '/' || c == ':';
}

// The word at pos: up to a blank, comma, slash or colon.
std::string_view word_at(std::string_view text, size_t& pos) {
    // When pos already stands on a blank or separator the word is empty and pos doesn't move;
    // callers must treat an empty word as an error or they would loop in place.
    const size_t from = pos;
    while (pos < text.size() && !ends_word(text[pos])) ++pos;
    return text.substr(from, pos - from);
}

void skip_blanks(std::string_view text, size_t& pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
}

string quoted_word(std::string_view w) {
    return "\"" + string(w) + "\"";
}

// The pointer answered points into the map itself, so it is good for as long as the cluster's
// settings are.
const string* find_rule(const std::map<string, string>& rules, const string& name) {
    auto it = rules.find(name);
    return it == rules.end() ? nullptr : &it->second;
}

}  // namespace

int preempt_method_of(std::string_view word) {
    // The position in this array is the method number stored in PreemptClassRules::methods, so the
    // order must stay in step with the codes listed there.
    static constexpr const char* kWords[] = {"su", "vc", "rm", "sh", "uh"};
    // The length is tested first because a string_view has no terminating null: "v" or "vcx" must
    // fail without comparing beyond the word.
    for (int m = 0; m < 5; ++m)
        if (word.size() == 2 && strncasecmp(word.data(), kWords[m], 2) == 0) return m;
    return -1;
}

// Works in two nested loops: the outer one reads an "ALL:" or "ENOUGH:" head, the inner one its
// comma-joined names. "ALL:a,b/vc ENOUGH:c" with default method 0 gives names a, b, c, types 0, 0,
// 1 and methods 0, 1, 0. The rules are gathered in a local and moved to out only at the end, so a
// refused text leaves out untouched.
bool parse_preempt_class(std::string_view text, int defaultMethod, PreemptClassRules* out, string* why) {
    PreemptClassRules rules;
    size_t pos = 0;
    for (skip_blanks(text, pos); pos < text.size(); skip_blanks(text, pos)) {
        const std::string_view type = word_at(text, pos);
        int typeCode = -1;
        if (type.size() == 3 && strncasecmp(type.data(), "ALL", 3) == 0) typeCode = 0;
        if (type.size() == 6 && strncasecmp(type.data(), "ENOUGH", 6) == 0) typeCode = 1;
        // The colon must follow the head directly: "ALL :a" is refused. If the word is empty, as
        // with a leading comma, the message quotes the single character found instead.
        if (typeCode < 0 || pos >= text.size() || text[pos] != ':') {
            *why = "expected ALL: or ENOUGH: before class names, found " +
                   quoted_word(type.empty() ? text.substr(pos, 1) : type);
            return false;
        }
        ++pos;
        for (;;) {
            skip_blanks(text, pos);
            const std::string_view name = word_at(text, pos);
            // Reached with an empty name by "ALL:" at the end of the text, and also by a trailing
            // or doubled comma, as in "ALL:a,".
            if (name.empty()) {
                *why = string::format("expected a class name after \"%.*s:\"", static_cast<int>(type.size()),
                                      type.data());
                return false;
            }
            // Reset for each name, so a method written after one class doesn't carry over to the
            // next.
            int method = defaultMethod;
            if (pos < text.size() && text[pos] == '/') {
                ++pos;
                const std::string_view m = word_at(text, pos);
                method = preempt_method_of(m);
                if (method < 0) {
                    *why = "expected a preempt method su, vc, rm, sh or uh after " + quoted_word(name) +
                           "/, found " + quoted_word(m);
                    return false;
                }
            }
            // A colon here means that a head was joined on with a comma: in "ALL:a,ENOUGH:b" the
            // word ENOUGH was read as a class name. Heads are separated by white space, not
            // commas.
            if (pos < text.size() && text[pos] == ':') {
                *why = "expected ALL: or ENOUGH: before class names, found " + quoted_word(name);
                return false;
            }
            // The three lists grow together, one element each per name, which keeps them parallel.
            rules.names.push_back(string(name));
            rules.types.push_back(typeCode);
            rules.methods.push_back(method);
            // Looks past blanks for a comma without moving pos. "a , b" therefore continues the
            // list, while in "a ENOUGH:b" pos stays on the blank after a, which the check below
            // requires.
            size_t next = pos;
            skip_blanks(text, next);
            if (next >= text.size() || text[next] != ',') break;
            pos = next + 1;
        }
        // Catches a leftover separator, such as the second slash in "ALL:a/su/vc".
        if (pos < text.size() && !is_blank(text[pos])) {
            *why = "unexpected " + quoted_word(text.substr(pos, 1)) + " after the class names";
            return false;
        }
    }
    *out = std::move(rules);
    return true;
}

OxCluster::OxCluster(Settings settings)
    : s_(std::move(settings)),
      scheduler_type_(scheduler_of(s_.scheduler_type_text)),
      network_id_lock_("networkid_list", kRankLeaf),
      members_lock_("OxCluster members", kRankClusterMembers) {
    // The configuration reader has checked both statements; an unparsable one stays unset.
    if (has_sysprio()) sysprio_expr_ = scan(sysprio_statement().c_str());
    if (has_machprio()) machprio_expr_ = scan(machprio_statement().c_str());
    for (const FloatingResource& f : s_.floating_resources) {
        // Skipping a name that is already present makes the first entry of a repeated name win.
        if (resources_.getResource(f.name)) continue;
        OxResource* r = resources_.addResource(f.name, f.amount);
        if (f.all) r->setFlag(OxResource::kAll, true);
    }
    for (unsigned long id : s_.network_ids) network_ids_.insert(id);
    if (s_.multicluster) {
        for (const Settings::Member& m : s_.members) {
            // Only the two role bits are taken from the settings; up and contact are run-time
            // states, and the other members start without them.
            unsigned flags = m.flags & (OxMCluster::kMain | OxMCluster::kLocal);
            // This cluster reaches itself: its own record is up and in contact from the start.
            if (m.local) flags |= OxMCluster::kUp | OxMCluster::kContact;
            auto* rec = new OxMCluster(m.name, flags, m.usage);
            rec->get_ref(kClusterMembersTag);
            members_.push_back(rec);
            if (m.local) own_member_ = rec;
        }
        // Done after the loop so that the own record receives the complete list.
        if (own_member_) own_member_->setMembers(members_);
    }
    // An empty or unknown word gives -1, which max turns into 0, suspend. This has to come before
    // the rules below are parsed, since they take it as the method of names without one.
    default_preempt_method_ = std::max(preempt_method_of(s_.default_preempt_method.view()), 0);
    // The configuration reader has refused bad rule texts; one given directly without entries has no rules.
    for (const auto& [cls, text] : s_.preempt_class) {
        PreemptClassRules rules;
        string why;
        // A text that fails to parse or has no entries leaves no element in preempt_rules_, so
        // getPreemptclass answers null for that class even though preempt_class still answers the
        // text.
        if (parse_preempt_class(text.view(), default_preempt_method_, &rules, &why) && !rules.names.empty())
            preempt_rules_.emplace(cls, std::move(rules));
    }
}

void OxCluster::get_networkid_list_copy(Vector<unsigned long>& out) const {
    static constexpr const char* kWho = "void OxCluster::get_networkid_list_copy(Vector<long unsigned int>&)";
    network_id_lock_.pr_traced(kWho);
    // An empty list is copied too: callers count the fabrics by the copy, so nothing stale may remain.
    out = network_ids_;
    network_id_lock_.v_traced(kWho);
}

OxCluster::~OxCluster() {
    free_expr(sysprio_expr_);
    free_expr(machprio_expr_);
    // The own record's list holds the others: drop it first, so each record goes with its last holder.
    if (own_member_) own_member_->setMembers({});
    // Drops only the cluster's own reference; a record that someone else still holds outlives the
    // cluster.
    for (OxMCluster* m : members_) m->rel_ref(kClusterMembersTag);
}

namespace {

// An empty first name matches nothing, so a member whose central-manager host is not known is
// never found by an empty search name.
bool same_host(const string& a, const string& b) {
    return !a.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The first member that passes the test, with a reference under tag.
template <class Test>
OxMCluster* first_member(const std::vector<OxMCluster*>& members, const char* tag, Test test) {
    for (OxMCluster* m : members)
        if (test(*m)) {
            // The reference is taken before the record is handed out, so the caller owes one
            // rel_ref with the same tag; a null answer owes none.
            m->get_ref(tag);
            return m;
        }
    return nullptr;
}

}  // namespace

bool OxCluster::isScaleAcrossLocal() const {
    if (!s_.multicluster || !own_member_) return false;
    const unsigned f = own_member_->flags();
    // A cluster that carries both bits counts as MAIN, not LOCAL.
    return (f & OxMCluster::kLocal) && !(f & OxMCluster::kMain);
}

OxMCluster* OxCluster::getMCluster(const char* tag) const {
    if (own_member_) own_member_->get_ref(tag);
    return own_member_;
}

OxMCluster* OxCluster::getMainCluster(const char* tag) const {
    return first_member(members_, tag,
                        [](const OxMCluster& m) { return (m.flags() & OxMCluster::kMain) != 0; });
}

OxMCluster* OxCluster::getRemoteCluster(const string& name, const char* tag) const {
    return first_member(members_, tag, [&](const OxMCluster& m) { return m.name() == name; });
}

OxMCluster* OxCluster::getRemoteClusterOfCM(const string& cmHost, const char* tag) const {
    return first_member(members_, tag, [&](const OxMCluster& m) { return same_host(m.cmHost(), cmHost); });
}

OxMCluster* OxCluster::getRemoteClusterOfHost(const string& host, const char* tag) const {
    if (host.empty()) return nullptr;
    return first_member(members_, tag, [&](const OxMCluster& m) {
        // The own record is left out, so a host of this cluster alone finds nothing. The sender
        // may be the member's central manager or a host named in its usage.
        return &m != own_member_ && (same_host(m.cmHost(), host) || m.usage().namesHost(host));
    });
}

void OxCluster::getActiveScaleAcrossClusters(ContextList<OxMCluster>& list,
                                             std::vector<string>* names) const {
    static constexpr const char* kWho =
        "void OxCluster::getActiveScaleAcrossClusters(ContextList<OxMCluster>&, std::vector<string>*)";
    members_lock_.pr_traced(kWho);
    if (own_member_) {
        for (OxMCluster* m : members_) {
            // Either role bit is enough, but the next test needs both states: a member that is up
            // but not in contact is skipped.
            if (m == own_member_ || !(m->flags() & (OxMCluster::kMain | OxMCluster::kLocal))) continue;
            if (!m->flagIsSet(OxMCluster::kUp) || !m->flagIsSet(OxMCluster::kContact)) continue;
            list.insert_last(m);
            if (names) names->push_back(m->name());
        }
    }
    members_lock_.v_traced(kWho);
}

void OxCluster::requestRemoteCMContact(OxMCluster* cluster) const {
    static constexpr const char* kWho = "void OxCluster::requestRemoteCMContact(OxMCluster*)";
    members_lock_.pr_traced(kWho);
    OxMCluster::requestRemoteCMContact(cluster);
    members_lock_.v_traced(kWho);
}

void OxCluster::requestRemoteCMContacts() const {
    static constexpr const char* kWho = "void OxCluster::requestRemoteCMContacts()";
    members_lock_.pr_traced(kWho);
    if (own_member_) own_member_->requestRemoteCMContacts();
    members_lock_.v_traced(kWho);
}

// Takes over ownership of e. Setting the pointer already held must do nothing, or the expression
// would be freed and then kept. has_sysprio and sysprio_statement go on answering from the
// configuration text, whatever is set here.
void OxCluster::set_sysprio(EXPR* e) {
    if (e == sysprio_expr_) return;
    free_expr(sysprio_expr_);
    sysprio_expr_ = e;
}

// Same ownership rule as set_sysprio.
void OxCluster::set_machprio(EXPR* e) {
    if (e == machprio_expr_) return;
    free_expr(machprio_expr_);
    machprio_expr_ = e;
}

string OxCluster::sysprio_statement() const {
    return has_sysprio() ? "SYSPRIO = " + s_.sysprio : string();
}

string OxCluster::machprio_statement() const {
    return has_machprio() ? "MACHPRIO = " + s_.machprio : string();
}

bool OxCluster::is_admin(const string& name) const {
    for (const string& a : s_.admins)
        if (a == name) return true;
    return false;
}

const string* OxCluster::start_class(const string& class_name) const {
    return find_rule(s_.start_class, class_name);
}

const string* OxCluster::preempt_class(const string& class_name) const {
    return find_rule(s_.preempt_class, class_name);
}

const PreemptClassRules* OxCluster::getPreemptclass(const string& className) const {
    auto it = preempt_rules_.find(className);
    return it == preempt_rules_.end() ? nullptr : &it->second;
}

bool OxCluster::schedulesBy(const string& name) const {
    for (const string& r : s_.schedule_by_resources)
        if (strcasecmp(r.c_str(), name.c_str()) == 0) return true;
    return false;
}

namespace {

// One resource a node asks for: what the machine instance asks for itself, what one instance of its
// most demanding task asks for, and what the whole instance (itself and every task instance) asks for.
struct Demand {
    // Example: a node asks 10 for itself and has one task of 4 instances at 5 units and another of
    // 1 instance at 20. Then own is 10, perTask is 20 and whole is 10 + 20 + 20 = 50.
    OxResource* resource;
    int64_t own = 0;
    int64_t perTask = 0;
    int64_t whole = 0;
};

// The node's demand on the resources of the list (a machine's when onMachine) that the cluster schedules
// by; resources it asks none of are left out.
std::vector<Demand> demand_of(const OxCluster& cluster, Node& node, OxResourceList& list, bool onMachine) {
    std::vector<Demand> out;
    // Finds or adds the resource's entry. The reference lasts only until the next entry is added,
    // as the vector may move its elements, so it is fetched afresh for every requirement.
    auto entry = [&](OxResource* r) -> Demand& {
        for (Demand& d : out)
            if (d.resource == r) return d;
        out.push_back(Demand{r});
        return out.back();
    };
    auto each = [&](ResourceReqList& reqs, auto fn) {
        ResourceReqList::cursor_t cur = nullptr;
        for (OxResourceReq* q = reqs.list().next(cur); q; q = reqs.list().next(cur)) {
            OxResource* r = nullptr;
            OxResourceList::cursor_t rc = nullptr;
            // Found without selecting a level on it: fit tests read the list under the machine's read lock.
            for (OxResource* x = list.getFirstResource(rc); x && !r; x = list.getNextResource(rc))
                if (strcasecmp(x->name().c_str(), q->name().c_str()) == 0) r = x;
            if (!r || !cluster.schedulesBy(r->name())) continue;
            const int64_t units = resource_units(r->name(), q->amount(), onMachine);
            // A requirement of zero units creates no entry and so can't limit the placement.
            if (units > 0) fn(entry(r), units);
        }
    };
    each(node.resourceReqs(), [](Demand& d, int64_t units) {
        d.own += units;
        d.whole += units;
    });
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = node.tasks().list().next(tc); t; t = node.tasks().list().next(tc)) {
        // A negative instance count is taken as 0: such a task adds nothing to whole but still
        // counts towards perTask.
        const int64_t instances = std::max(t->instances_, 0);
        each(t->resourceReqs(), [instances](Demand& d, int64_t units) {
            d.perTask = std::max(d.perTask, units);
            d.whole += units * instances;
        });
    }
    return out;
}

int64_t free_of(OxResource& r, OxCluster::ResolveAgainst against) {
    // Stays 0 for kResolveCapacity, which makes the whole total count as free.
    int64_t used = 0;
    if (against == OxCluster::kResolveFreeNow) {
        used = r.used();
    } else if (against == OxCluster::kResolveFreeInPlan) {
        const unsigned long peak = r.usedBook().getVirtual();
        // The peak is unsigned; capping it keeps a huge value from turning negative and making the
        // resource look free.
        used = peak > static_cast<unsigned long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(peak);
    }
    // Use above the total answers 0, never a negative amount: total 8 with 10 used gives 0.
    return r.total() > used ? r.total() - used : 0;
}

}  // namespace

int OxCluster::resolveHowManyResources(Node& node, ResolveAgainst against, OxResourceList* machine) {
    OxResourceList& list = machine ? *machine : resources_;
    // Starting at INT_MAX and only ever lowering it keeps the final cast to int in range.
    int64_t allowed = INT_MAX;
    for (const Demand& d : demand_of(*this, node, list, machine != nullptr)) {
        const int64_t free = free_of(*d.resource, against);
        if (free < d.own) return 0;
        // With 100 free, own 10 and perTask 20, (100 - 10) / 20 allows 4 instances. The test on
        // perTask avoids dividing by zero when only the node itself asks for the resource.
        if (d.perTask > 0) allowed = std::min(allowed, (free - d.own) / d.perTask);
    }
    return static_cast<int>(allowed);
}

int OxCluster::resolveResources(Node& node, ResolveAgainst against, OxResourceList* machine) {
    OxResourceList& list = machine ? *machine : resources_;
    // Unlike resolveHowManyResources, this weighs each task by its own amount and instance count:
    // a node whose whole is 50 fits with 50 free and fails with 49. One resource that falls short
    // is enough to refuse.
    for (const Demand& d : demand_of(*this, node, list, machine != nullptr))
        if (free_of(*d.resource, against) < d.whole) return -1;
    return 0;
}

int64_t OxCluster::releaseResources(const string& stepId, OxResourceList& machineResources,
                                    int resourceType) {
    int64_t given = 0;
    OxResourceList::cursor_t cur = nullptr;
    // Walks every resource of the list but deletes the step's usage only from those of the asked
    // type; its use of other types stays charged.
    for (OxResource* r = machineResources.getFirstResource(cur); r; r = machineResources.getNextResource(cur))
        if (r->resourceType() == resourceType) given += r->deleteUsage(stepId);
    return given;
}
