// The class and multicluster queries, their answer objects and the multicluster schedd lists.
#include "client/OxQueryClasses.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "client/ApiProcess.h"
#include "config/ConfigParse.h"
#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"
#include "job/ContextFactory.h"
#include "job/FieldTable.h"
#include "log/OxError.h"
#include "log/TextFormat.h"
#include "stream/OxStream.h"
#include "stream/VectorRoute.h"
#include "util/TextHelpers.h"

namespace {

constexpr int kQueryClassesCode = 119;
constexpr int kQueryMClustersCode = 18;
constexpr char kObjectTag[] = "OxQueryBase";

// A namespace-scope object, so the record type is registered under kTypeMClusterRecord during
// static initialisation, without a call from the query code below.
const ContextRegistration<MClusterRecord> kRegisterMClusterRecord{kTypeMClusterRecord};

// Field codes of the multicluster record (cluster range, block 17170-17189).
constexpr OX_Specification kSpecMClName = OX_Specification(17170);
// These codes tie a member to its place in the table built by MClusterRecord::field_table, so a
// new member needs an unused code here and an entry there.
constexpr OX_Specification kSpecMClLocal = OX_Specification(17171);
constexpr OX_Specification kSpecMClInboundPort = OX_Specification(17172);
constexpr OX_Specification kSpecMClInboundHosts = OX_Specification(17173);
constexpr OX_Specification kSpecMClOutboundHosts = OX_Specification(17174);
constexpr OX_Specification kSpecMClIncludeUsers = OX_Specification(17175);
constexpr OX_Specification kSpecMClExcludeUsers = OX_Specification(17176);
constexpr OX_Specification kSpecMClIncludeGroups = OX_Specification(17177);
constexpr OX_Specification kSpecMClExcludeGroups = OX_Specification(17178);
constexpr OX_Specification kSpecMClIncludeClasses = OX_Specification(17179);
constexpr OX_Specification kSpecMClExcludeClasses = OX_Specification(17180);
constexpr OX_Specification kSpecMClMainScaleAcross = OX_Specification(17181);
constexpr OX_Specification kSpecMClAllowScaleAcross = OX_Specification(17182);
constexpr OX_Specification kSpecMClCmHost = OX_Specification(17183);
constexpr OX_Specification kSpecMClCmPort = OX_Specification(17184);

// Records the text as the last error and hands the status back, so a caller can report and leave
// in one return statement. The newline is added here; messages are passed without one.
int fail(int status, const string& text) {
    ox_set_last_error(new OxError(1, "%s\n", text.c_str()));
    return status;
}

// Puts one blank between names: {"a", "b"} becomes "a b", and an empty list becomes the empty
// string. MClusterRecord::fill uses it to keep stanza lists as single text members.
string joined(const std::vector<string>& names) {
    string out;
    for (const string& n : names) {
        if (!out.empty()) out += " ";
        out += n;
    }
    return out;
}

// Decides in fill_items whether a value is read as a size with a unit or as a plain number. A
// further memory resource has to be added here, or its unit suffix would not be understood.
bool is_memory_resource(const string& name) {
    return strcasecmpx(name.c_str(), "ConsumableMemory") == 0 ||
           strcasecmpx(name.c_str(), "ConsumableVirtualMemory") == 0 ||
           strcasecmpx(name.c_str(), "ConsumableLargePageMemory") == 0;
}

// A resource statement's items; memory amounts in bytes (a bare number counts in megabytes), the others
// as numbers (0 when the text is not one).
void fill_items(std::vector<std::unique_ptr<ClassResourceItem>>& out, const std::vector<NameValue>& items) {
    // Cleared first, so filling an answer again replaces its items instead of adding to them. The
    // old items are destroyed with their unique_ptrs, and pointers to them handed out earlier
    // become invalid.
    out.clear();
    for (const NameValue& nv : items) {
        auto item = std::make_unique<ClassResourceItem>();
        item->name = nv.name;
        int64_t v = 0;
        if (is_memory_resource(nv.name)) {
            string why;
            // An amount that cannot be parsed counts as 0. The reason in why is dropped, so the
            // item still appears in the list and no error is raised for it.
            if (!parse_size_value(nv.value.c_str(), "mb", false, &v, &why)) v = 0;
        } else if (!parse_int64(nv.value.c_str(), &v)) {
            // When the text is not a number, the count already held by the NameValue is taken
            // instead.
            v = nv.count;
        }
        item->value = v;
        out.push_back(std::move(item));
    }
}

// The configuration's -1 (unlimited) is handed out as the largest value, so that a listing tells an
// unlimited class from one whose limit is not known.
ClassAnswer::Limit limit_of(const Stanza& st, SKey k) {
    // Hard and soft are mapped separately, and any negative value counts as unlimited: a hard
    // limit of -1 with a soft limit of 3600 gives {INT64_MAX, 3600}.
    const Stanza::Limit l = st.get_limit(k);
    auto out = [](int64_t v) { return v < 0 ? INT64_MAX : v; };
    return {out(l.hard), out(l.soft)};
}

// Where the first/next codes of an object stand.
std::mutex g_item_mutex;
// Maps the address of a list member in an answer to the index handed out last. The position lives
// outside the answer, so ~ClassAnswer must erase its entries: a later answer could be placed at
// the same address and would inherit the old position.
std::unordered_map<const void*, size_t> g_items;

// Moves the position of one list and hands out the entry there. With two entries, the first code
// gives index 0, a next code gives index 1, and another next code gives a null pointer. The end is
// reported through that null while the return value stays 0, so callers must test the pointer. The
// entry still belongs to the list's unique_ptr; the caller must not free it or keep it beyond the
// answer.
template <class T>
int item(const void* owner, bool first, const std::vector<std::unique_ptr<T>>& list, void* out) {
    // The lock covers the whole step, since operator[] may insert into the shared map while
    // another thread walks a different answer. Callers walking the same list share one position
    // and so move each other's.
    std::lock_guard<std::mutex> l(g_item_mutex);
    size_t& at = g_items[owner];
    at = first ? 0 : at + 1;
    *static_cast<const void**>(out) = at < list.size() ? list[at].get() : nullptr;
    return 0;
}

// The out pointer is untyped, so the caller's variable must match the width chosen for the code:
// an int here.
int put(void* out, int v) {
    *static_cast<int*>(out) = v;
    return 0;
}
// For codes whose value is 64 bits wide, such as the limits and resource amounts. The caller must
// pass the address of an int64_t; with an int, the store would run past the variable.
int put64(void* out, int64_t v) {
    *static_cast<int64_t*>(out) = v;
    return 0;
}
// Hands out a fresh copy that the caller has to release, so the text stays valid after the answer
// is gone. On failed allocation it returns -1 and leaves out untouched.
int put_text(void* out, const string& text) {
    char* copy = strdupx(text.c_str());
    if (!copy) return -1;
    *static_cast<char**>(out) = copy;
    return 0;
}
int put_texts(void* out, const std::vector<string>& texts) {
    // One slot more than there are texts, zeroed by calloc, so the array ends in a null pointer.
    // An empty list therefore yields an array holding just that null, not a null array.
    auto** list = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (!list) return -1;
    for (size_t i = 0; i < texts.size(); ++i) {
        list[i] = strdupx(texts[i].c_str());
        if (!list[i]) {
            // The slots not yet filled are still null from calloc, so the partly built array is
            // already terminated and can be released like a complete one.
            free_strings(list);
            return -1;
        }
    }
    *static_cast<char***>(out) = list;
    return 0;
}

// Answers in two stages. The name, slot counts and constraints come from the negotiator's reply
// and are available for every class answer; the remaining codes depend on the administration file.
// The put helper chosen for a code fixes the type the caller must supply: int, int64_t, char* or
// char**.
int class_data(ClassAnswer* c, int code, void* out) {
    switch (code) {
        case OX_ClassName:
            return put_text(out, c->name);
        case OX_ClassFreeSlots:
            return put(out, c->free_slots);
        case OX_ClassMaximumSlots:
            return put(out, c->maximum_slots);
        case OX_ClassConstraints:
            return put(out, c->constraints);
        default:
            break;
    }
    // Without a class stanza the members below hold no configured values, so the request fails
    // with -1 and out is not written. This lets a caller tell a missing stanza from a configured
    // 0.
    if (!c->filled) return -1;
    switch (code) {
        case OX_ClassPriority:
            return put(out, c->priority);
        case OX_ClassExcludeUsers:
            return put_texts(out, c->exclude_users);
        case OX_ClassIncludeUsers:
            return put_texts(out, c->include_users);
        case OX_ClassExcludeGroups:
            return put_texts(out, c->exclude_groups);
        case OX_ClassIncludeGroups:
            return put_texts(out, c->include_groups);
        case OX_ClassExcludeTl:
            return put_texts(out, c->exclude_tl);
        case OX_ClassIncludeTl:
            return put_texts(out, c->include_tl);
        case OX_ClassAdmins:
            return put_texts(out, c->admins);
        case OX_ClassAllowScaleAcross:
            return put(out, c->allow_scale_across);
        case OX_ClassMaxNode:
            return put(out, c->max_node);
        case OX_ClassMaxJobs:
            return put(out, c->maxjobs);
        case OX_ClassMaxTotalTasks:
            return put(out, c->max_total_tasks);
        case OX_ClassNice:
            return put(out, c->nice);
        case OX_ClassComment:
            return put_text(out, c->comment);
        case OX_ClassCkptDir:
            return put_text(out, c->ckpt_dir);
        case OX_ClassPreemptClass:
            return put_text(out, c->preempt_class);
        case OX_ClassStartClass:
            return put_text(out, c->start_class);
        case OX_ClassRestart:
            return put_text(out, c->restart);
        case OX_ClassCkptLimitHard:
            return put64(out, c->ckpt.hard);
        case OX_ClassCkptLimitSoft:
            return put64(out, c->ckpt.soft);
        case OX_ClassWallClockLimitHard:
            return put64(out, c->wall_clock.hard);
        case OX_ClassWallClockLimitSoft:
            return put64(out, c->wall_clock.soft);
        case OX_ClassDefWallClockLimitHard:
            return put64(out, c->default_wall_clock.hard);
        case OX_ClassDefWallClockLimitSoft:
            return put64(out, c->default_wall_clock.soft);
        case OX_ClassJobCpuLimitHard:
            return put64(out, c->job_cpu.hard);
        case OX_ClassJobCpuLimitSoft:
            return put64(out, c->job_cpu.soft);
        case OX_ClassCpuLimitHard:
            return put64(out, c->cpu.hard);
        case OX_ClassCpuLimitSoft:
            return put64(out, c->cpu.soft);
        case OX_ClassDataLimitHard:
            return put64(out, c->data.hard);
        case OX_ClassDataLimitSoft:
            return put64(out, c->data.soft);
        case OX_ClassAsLimitHard:
            return put64(out, c->as.hard);
        case OX_ClassAsLimitSoft:
            return put64(out, c->as.soft);
        case OX_ClassNprocLimitHard:
            return put64(out, c->nproc.hard);
        case OX_ClassNprocLimitSoft:
            return put64(out, c->nproc.soft);
        case OX_ClassMemlockLimitHard:
            return put64(out, c->memlock.hard);
        case OX_ClassMemlockLimitSoft:
            return put64(out, c->memlock.soft);
        case OX_ClassLocksLimitHard:
            return put64(out, c->locks.hard);
        case OX_ClassLocksLimitSoft:
            return put64(out, c->locks.soft);
        case OX_ClassNofileLimitHard:
            return put64(out, c->nofile.hard);
        case OX_ClassNofileLimitSoft:
            return put64(out, c->nofile.soft);
        case OX_ClassCoreLimitHard:
            return put64(out, c->core.hard);
        case OX_ClassCoreLimitSoft:
            return put64(out, c->core.soft);
        case OX_ClassFileLimitHard:
            return put64(out, c->file.hard);
        case OX_ClassFileLimitSoft:
            return put64(out, c->file.soft);
        case OX_ClassStackLimitHard:
            return put64(out, c->stack.hard);
        case OX_ClassStackLimitSoft:
            return put64(out, c->stack.soft);
        case OX_ClassRssLimitHard:
            return put64(out, c->rss.hard);
        case OX_ClassRssLimitSoft:
            return put64(out, c->rss.soft);
        case OX_ClassGetFirstResource:
        case OX_ClassGetNextResource:
            // The address of the list itself is the key, so the five lists of one answer are
            // walked independently. A further list needs its address in ~ClassAnswer as well.
            return item(&c->resources, code == OX_ClassGetFirstResource, c->resources, out);
        case OX_ClassGetFirstNodeResource:
        case OX_ClassGetNextNodeResource:
            return item(&c->node_resources, code == OX_ClassGetFirstNodeResource, c->node_resources, out);
        case OX_ClassGetFirstMaxResource:
        case OX_ClassGetNextMaxResource:
            return item(&c->max_resources, code == OX_ClassGetFirstMaxResource, c->max_resources, out);
        case OX_ClassGetFirstMaxNodeResource:
        case OX_ClassGetNextMaxNodeResource:
            return item(&c->max_node_resources, code == OX_ClassGetFirstMaxNodeResource,
                        c->max_node_resources, out);
        case OX_ClassGetFirstUserLimit:
        case OX_ClassGetNextUserLimit:
            return item(&c->user_limits, code == OX_ClassGetFirstUserLimit, c->user_limits, out);
        default:
            return -1;
    }
}

// The host, user, group and class lists were joined with blanks by MClusterRecord::fill, so they
// go out as one string each, unlike the null-terminated arrays that class_data gives for its
// lists.
int mcluster_data(MClusterRecord* r, int code, void* out) {
    switch (code) {
        case OX_MClusterName:
            return put_text(out, r->name_);
        case OX_MClusterInboundScheddPort:
            return put(out, r->inbound_schedd_port_);
        case OX_MClusterLocal:
            return put(out, r->local_);
        case OX_MClusterInboundHosts:
            return put_text(out, r->inbound_hosts_);
        case OX_MClusterOutboundHosts:
            return put_text(out, r->outbound_hosts_);
        case OX_MClusterIncludeUsers:
            return put_text(out, r->include_users_);
        case OX_MClusterExcludeUsers:
            return put_text(out, r->exclude_users_);
        case OX_MClusterIncludeGroups:
            return put_text(out, r->include_groups_);
        case OX_MClusterExcludeGroups:
            return put_text(out, r->exclude_groups_);
        case OX_MClusterIncludeClasses:
            return put_text(out, r->include_classes_);
        case OX_MClusterExcludeClasses:
            return put_text(out, r->exclude_classes_);
        case OX_MClusterMainScaleAcross:
            return put(out, r->main_scale_across_);
        case OX_MClusterAllowScaleAcrossJobs:
            return put(out, r->allow_scale_across_jobs_);
        default:
            return -1;
    }
}

// The cluster stanza of the name in the process's configuration, with a reference; null when none.
Stanza* cluster_stanza(const string& clusterName, const char* tag) {
    // A missing process, a missing configuration and an empty name all end in the same null as an
    // unknown cluster. A caller that gets a stanza must release it with rel_ref under the tag it
    // passed in.
    ApiProcess* p = ApiProcess::create(1);
    const OxConfig* cfg = p ? p->config() : nullptr;
    if (!cfg || clusterName.empty()) return nullptr;
    return cfg->find_stanza(clusterName, kStanzaCluster, tag);
}

}  // namespace

// ---- the class query ----

ClassAnswer::~ClassAnswer() {
    // Runs before the members are destroyed, so their addresses still identify this answer's
    // entries. Erasing a key that was not used for a walk does nothing.
    std::lock_guard<std::mutex> l(g_item_mutex);
    for (const void* key : {static_cast<const void*>(&resources), static_cast<const void*>(&node_resources),
                            static_cast<const void*>(&max_resources), static_cast<const void*>(&max_node_resources),
                            static_cast<const void*>(&user_limits)})
        g_items.erase(key);
}

// Copies everything it needs out of the stanza, so the caller may release its reference
// afterwards. The name must be set before the call, because the preempt and start class rules are
// looked up by it.
void ClassAnswer::fillFromStanza(const Stanza& st, const OxConfig& config) {
    // Opens the second stage of class_data, which refuses the configuration codes until this is
    // set.
    filled = true;
    priority = st.get_int(SKey::priority);
    exclude_users = st.get_list(SKey::exclude_users);
    include_users = st.get_list(SKey::include_users);
    exclude_groups = st.get_list(SKey::exclude_groups);
    include_groups = st.get_list(SKey::include_groups);
    exclude_tl = st.get_list(SKey::exclude_tl);
    include_tl = st.get_list(SKey::include_tl);
    admins = st.get_list(SKey::admin);
    allow_scale_across = st.get_bool(SKey::allow_scale_across) ? 1 : 0;
    max_node = st.get_int(SKey::max_node);
    maxjobs = st.get_int(SKey::maxjobs);
    max_total_tasks = st.get_int(SKey::max_total_tasks);
    nice = st.get_int(SKey::nice);
    comment = st.get_string(SKey::class_comment);
    ckpt_dir = st.get_string(SKey::ckpt_dir);
    // Kept as text, because class_data hands this value out as a string rather than as an int.
    restart = st.get_bool(SKey::restart) ? "yes" : "no";
    // These two rules are held by the cluster object, not by the class stanza. Where there is no
    // cluster or no rule for this class, the member keeps the value it had.
    if (const OxCluster* cluster = config.cluster()) {
        if (const string* r = cluster->preempt_class(name)) preempt_class = *r;
        if (const string* r = cluster->start_class(name)) start_class = *r;
    }
    // limit_of turns unlimited into INT64_MAX for all of these, so code using the members must not
    // look for -1.
    ckpt = limit_of(st, SKey::ckpt_time_limit);
    wall_clock = limit_of(st, SKey::wall_clock_limit);
    default_wall_clock = limit_of(st, SKey::default_wall_clock_limit);
    job_cpu = limit_of(st, SKey::job_cpu_limit);
    cpu = limit_of(st, SKey::cpu_limit);
    data = limit_of(st, SKey::data_limit);
    as = limit_of(st, SKey::as_limit);
    nproc = limit_of(st, SKey::nproc_limit);
    memlock = limit_of(st, SKey::memlock_limit);
    locks = limit_of(st, SKey::locks_limit);
    nofile = limit_of(st, SKey::nofile_limit);
    core = limit_of(st, SKey::core_limit);
    file = limit_of(st, SKey::file_limit);
    stack = limit_of(st, SKey::stack_limit);
    rss = limit_of(st, SKey::rss_limit);
    fill_items(resources, st.get_items(SKey::resources));
    fill_items(node_resources, st.get_items(SKey::node_resources));
    fill_items(max_resources, st.get_items(SKey::max_resources));
    fill_items(max_node_resources, st.get_items(SKey::max_node_resources));
    // As with fill_items, a repeated fill starts from an empty list and does not double the users.
    user_limits.clear();
    for (const string& user : st.substanza_names()) {
        // The "default" substanza is not a user of its own and gets no entry in the list.
        if (user == "default") continue;
        Stanza* entry = st.find_substanza(user, "ClassAnswer::fillFromStanza");
        if (!entry) continue;
        auto limit = std::make_unique<ClassUserLimit>();
        limit->name = user;
        limit->maxidle = entry->get_int(SKey::maxidle);
        limit->maxqueued = entry->get_int(SKey::maxqueued);
        limit->maxjobs = entry->get_int(SKey::maxjobs);
        limit->max_total_tasks = entry->get_int(SKey::max_total_tasks);
        // Each substanza found holds a reference under this tag, and it is given back once the
        // numbers are copied. A new early exit between the lookup and this line would have to
        // release it too.
        entry->rel_ref("ClassAnswer::fillFromStanza");
        user_limits.push_back(std::move(limit));
    }
}

OxQueryClasses::OxQueryClasses() : OxQueryBase(OX_QUERY_CLASSES, kQueryClassesCode) {}

// Reads one negotiator's reply: four parallel lists, then an integer object that ends the reply
// and carries the administrator flag. Entry i of each list describes the same class, so names[i]
// belongs with maximum[i], free[i] and constraints[i]. The configuration settings are then added
// from the local administration file. No answer object is created until the reply has been read
// and checked, so a failed read adds nothing to objects_.
int OxQueryClasses::readOwnAnswer(OxStream& s, const string& target) {
    Vector<string> names(0, 5);
    Vector<int> maximum(0, 5), free(0, 5), constraints(0, 5);
    // The lists must be read in the order they arrive: names, maximum, free, constraints. The
    // first failure stops the reading and is reported as a lost daemon, whereas a complete but
    // malformed reply gives OX_QUERY_BAD_REPLY.
    if (!names.route(s) || !maximum.route(s) || !free.route(s) || !constraints.route(s))
        return fail(OX_QUERY_NO_DAEMON,
                    string::format("Oxbar_negotiator on %s broke off its class answer.", target.c_str()));
    // The object belongs to this function once read, so both the error path and the normal path
    // have to dispose of it.
    Element* end = read_answer_object(s);
    if (!end || end->type() != OX_INTEGER) {
        if (end) Element::discard(end);
        return fail(
            OX_QUERY_BAD_REPLY,
            string::format("Oxbar_negotiator on %s sent a class answer without its end.", target.c_str()));
    }
    int admin = 0;
    end->to_int(admin);
    end->deallocate();
    setAdministrator(admin);
    const int n = names.size();
    // The loop below indexes all four lists up to n, so unequal lengths must be turned away first.
    if (maximum.size() != n || free.size() != n || constraints.size() != n)
        return fail(
            OX_QUERY_BAD_REPLY,
            string::format("Oxbar_negotiator on %s sent class lists of different lengths.", target.c_str()));

    ApiProcess* p = ApiProcess::create(1);
    // Without a configuration the answers are still built and carry the four values from the
    // negotiator; the class settings are left out.
    const OxConfig* cfg = p ? p->config() : nullptr;
    for (int i = 0; i < n; ++i) {
        auto* c = new ClassAnswer;
        c->name = names[i];
        c->maximum_slots = maximum[i];
        c->free_slots = free[i];
        c->constraints = constraints[i];
        if (cfg) {
            // A class the negotiator knows but the local file does not is kept, just without its
            // settings. The stanza's reference is released as soon as fillFromStanza has copied
            // from it.
            if (Stanza* st = cfg->get_stanza(c->name, kStanzaClass, "OxQueryClasses")) {
                c->fillFromStanza(*st, *cfg);
                st->rel_ref("OxQueryClasses");
            }
        }
        // The reference is taken before the object enters objects_, so the list holds a counted
        // object from the start.
        c->get_ref(kObjectTag);
        objects_.push_back(c);
    }
    setCount(n);
    // Success clears an error left by an earlier attempt. An empty reply counts as a valid
    // exchange too: it also clears the error, but returns OX_QUERY_NO_OBJECTS.
    ox_set_last_error(nullptr);
    return n > 0 ? OX_QUERY_OK : OX_QUERY_NO_OBJECTS;
}

// ---- the multicluster query ----

const FieldTable& MClusterRecord::field_table() {
    using R = MClusterRecord;
    // Built on the first call and shared by all records afterwards; C++ guarantees that this
    // happens once even with several threads. The table builds on the one from Context, and each
    // entry binds a member to its code and name.
    static const FieldTable table(
        "MClusterRecord", &Context::field_table(),
        {
            field<&R::name_>(kSpecMClName, "Name"),
            field<&R::local_>(kSpecMClLocal, "Local"),
            field<&R::inbound_schedd_port_>(kSpecMClInboundPort, "InboundScheddPort"),
            field<&R::inbound_hosts_>(kSpecMClInboundHosts, "InboundHosts"),
            field<&R::outbound_hosts_>(kSpecMClOutboundHosts, "OutboundHosts"),
            field<&R::include_users_>(kSpecMClIncludeUsers, "IncludeUsers"),
            field<&R::exclude_users_>(kSpecMClExcludeUsers, "ExcludeUsers"),
            field<&R::include_groups_>(kSpecMClIncludeGroups, "IncludeGroups"),
            field<&R::exclude_groups_>(kSpecMClExcludeGroups, "ExcludeGroups"),
            field<&R::include_classes_>(kSpecMClIncludeClasses, "IncludeClasses"),
            field<&R::exclude_classes_>(kSpecMClExcludeClasses, "ExcludeClasses"),
            field<&R::main_scale_across_>(kSpecMClMainScaleAcross, "MainScaleAcross"),
            field<&R::allow_scale_across_jobs_>(kSpecMClAllowScaleAcross, "AllowScaleAcrossJobs"),
            field<&R::cm_host_>(kSpecMClCmHost, "CmHost"),
            field<&R::cm_port_>(kSpecMClCmPort, "CmPort"),
        });
    return table;
}

// Keeps copies in the record, so the stanza can be released right after the call. Flags become 0
// or 1, since mcluster_data hands them out as int.
void MClusterRecord::fill(const Stanza& st) {
    name_ = st.name();
    local_ = st.get_bool(SKey::local) ? 1 : 0;
    inbound_schedd_port_ = st.get_int(SKey::inbound_schedd_port);
    inbound_hosts_ = joined(st.get_list(SKey::inbound_hosts));
    outbound_hosts_ = joined(st.get_list(SKey::outbound_hosts));
    include_users_ = joined(st.get_list(SKey::include_users));
    exclude_users_ = joined(st.get_list(SKey::exclude_users));
    include_groups_ = joined(st.get_list(SKey::include_groups));
    exclude_groups_ = joined(st.get_list(SKey::exclude_groups));
    include_classes_ = joined(st.get_list(SKey::include_classes));
    exclude_classes_ = joined(st.get_list(SKey::exclude_classes));
    main_scale_across_ = st.get_bool(SKey::main_scale_across_cluster) ? 1 : 0;
    allow_scale_across_jobs_ = st.get_bool(SKey::allow_scale_across_jobs) ? 1 : 0;
}

// Makes one record for each cluster stanza other than "default". Each record returned carries one
// reference, taken under the tag "mcluster_records", which passes to the caller to release.
std::vector<MClusterRecord*> mcluster_records(const OxConfig& config) {
    std::vector<MClusterRecord*> out;
    for (const string& name : config.stanza_names(kStanzaCluster)) {
        if (name == "default") continue;
        Stanza* st = config.find_stanza(name, kStanzaCluster, "mcluster_records");
        // A name without a stanza is skipped, so the result can be shorter than the list of names.
        if (!st) continue;
        auto* r = new MClusterRecord;
        r->get_ref("mcluster_records");
        r->fill(*st);
        st->rel_ref("mcluster_records");
        out.push_back(r);
    }
    return out;
}

OxQueryMClusters::OxQueryMClusters() : OxQueryBase(OX_QUERY_MCLUSTERS, kQueryMClustersCode) {}

// Returns nonzero for multicluster records and 0 for other elements. A null element also gives 0,
// because dynamic_cast of a null pointer yields null.
int OxQueryMClusters::accept(Element* element) {
    return dynamic_cast<MClusterRecord*>(element) != nullptr;
}

// Gives 0 only with at least one host in schedds. An unknown cluster and a stanza without
// outbound_hosts both return -1 with schedds empty, and the caller cannot tell them apart from the
// result.
int getLocalOutboundScheddList(const string& clusterName, std::vector<string>& schedds) {
    schedds.clear();
    Stanza* st = cluster_stanza(clusterName, "getLocalOutboundScheddList");
    if (!st) return -1;
    schedds = st->get_list(SKey::outbound_hosts);
    st->rel_ref("getLocalOutboundScheddList");
    return schedds.empty() ? -1 : 0;
}

// Differs from the outbound lookup in explaining a failure: text says whether the stanza or its
// inbound_hosts is missing. On success text is empty. Both outputs are cleared on entry, so
// nothing from an earlier call survives.
int getRemoteInboundScheddList(const string& clusterName, std::vector<string>& schedds, string& text) {
    schedds.clear();
    text.clear();
    Stanza* st = cluster_stanza(clusterName, "getRemoteInboundScheddList");
    if (!st) {
        text = string::format("No cluster stanza %s in the administration file.", clusterName.c_str());
        return -1;
    }
    schedds = st->get_list(SKey::inbound_hosts);
    // The hosts are already in the caller's vector, so the stanza can be given back before the
    // result is checked, and one release serves both outcomes.
    st->rel_ref("getRemoteInboundScheddList");
    if (schedds.empty()) {
        text = string::format("The cluster stanza %s names no inbound_hosts.", clusterName.c_str());
        return -1;
    }
    return 0;
}

// Selects the getter by the object's actual type, then by code, and returns 0 on success or -1 for
// a null argument, an unknown type, a code that does not fit the type, or a failed copy. A typical
// walk asks a class answer for OX_ClassGetFirstResource, then passes the entry it received back in
// as the object with OX_ResourceItemName and OX_ResourceItemValue, and goes on with
// OX_ClassGetNextResource until the entry is null.
int ox_get_class_data(Element* object, int code, void* value) {
    if (!object || !value) return -1;
    if (auto* c = dynamic_cast<ClassAnswer*>(object)) return class_data(c, code, value);
    if (auto* r = dynamic_cast<MClusterRecord*>(object)) return mcluster_data(r, code, value);
    if (auto* i = dynamic_cast<ClassResourceItem*>(object)) {
        if (code == OX_ResourceItemName) return put_text(value, i->name);
        if (code == OX_ResourceItemValue) return put64(value, i->value);
        return -1;
    }
    if (auto* u = dynamic_cast<ClassUserLimit*>(object)) {
        switch (code) {
            case OX_UserLimitName:
                return put_text(value, u->name);
            case OX_UserLimitMaxIdle:
                return put(value, u->maxidle);
            case OX_UserLimitMaxQueued:
                return put(value, u->maxqueued);
            case OX_UserLimitMaxJobs:
                return put(value, u->maxjobs);
            case OX_UserLimitMaxTotalTasks:
                return put(value, u->max_total_tasks);
            default:
                return -1;
        }
    }
    return -1;
}

// ---- text forms ----

namespace class_text {

// Shows days in front of a plus sign, and only when there is at least one. For 93784 seconds, days
// is 1 and rest is 7384, which splits into 2 hours, 3 minutes and 4 seconds: "1+02:03:04". For
// 3661 seconds the result is "01:01:01". Negative input is shown as "00:00:00".
string AbbreviatedTimeFormat(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const int64_t days = seconds / 86400;
    const int64_t rest = seconds % 86400;
    // rest is below 86400, so the parts fit an int whatever the size of seconds.
    const int h = static_cast<int>(rest / 3600), m = static_cast<int>(rest % 3600 / 60),
              sec = static_cast<int>(rest % 60);
    // The cast makes the argument match %lld on platforms where int64_t is a long.
    if (days > 0) return string::format("%lld+%02d:%02d:%02d", static_cast<long long>(days), h, m, sec);
    return string::format("%02d:%02d:%02d", h, m, sec);
}

// Returns the text that AbbreviatedByteFormat2 writes into its output argument, so it can be used
// directly inside an expression.
string AbbreviatedByteFormat3(int64_t bytes) {
    string out;
    AbbreviatedByteFormat2(out, bytes);
    return out;
}

namespace {
// Sets the common layout of the three pair functions below: hard limit, comma, blank, soft limit.
string pair_of(const string& hard, const string& soft) {
    string out = hard;
    out += ", ";
    out += soft;
    return out;
}
// This and the next two helpers turn a formatter that writes into an argument into one that
// returns its text, with a string of its own per call, so that two results can be passed to
// pair_of together.
string time_limit(int64_t v) {
    string out;
    FormatTimeLimit(out, v);
    return out;
}
string byte_limit(int64_t v) {
    string out;
    FormatByteLimit(out, v);
    return out;
}
string unit_limit(int64_t v) {
    string out;
    FormatUnitLimit(out, v);
    return out;
}
}  // namespace

// Both arguments have the same type, so a swapped call compiles without complaint; the hard limit
// comes first here, as in the two functions below.
string FormatTimeLimits(int64_t hard, int64_t soft) {
    return pair_of(time_limit(hard), time_limit(soft));
}
string FormatByteLimits(int64_t hard, int64_t soft) {
    return pair_of(byte_limit(hard), byte_limit(soft));
}
string FormatUnitLimits(int64_t hard, int64_t soft) {
    return pair_of(unit_limit(hard), unit_limit(soft));
}

}  // namespace class_text
