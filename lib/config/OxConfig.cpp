// Reading, building and installing the configuration.
#include "config/OxConfig.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <string>

#include "config/ConfigFile.h"
#include "config/HostUser.h"
#include "log/Log.h"
#include "log/OxExcept.h"

namespace {

// Up to this many faults are kept word for word. With 25 faults, fault() stores the first 20, adds
// one note at the 21st and then only counts, so err receives 21 entries while error_count_ reaches
// 25.
constexpr int kMaxErrors = 20;
// finalize_stanzas() walks this table and leaves a "default" stanza under every type in it.
// build_cluster() then looks up cluster and adapter stanzas with stanzas_.at(), which throws for
// an absent type, so both must stay in this list.
const int kStanzaTypes[] = {kStanzaMachine, kStanzaClass,  kStanzaAdapter, kStanzaCluster,
                            kStanzaGroup,   kStanzaRegion, kStanzaUser};

// Holds one reference on the installed object, taken and dropped in install_locked(). It is a
// plain pointer, so the configuration lock is what keeps it steady for readers.
OxConfig* g_current = nullptr;
// Stays null until set_database_reader() is called. run() reports a fault when Oxbar.cfg names a
// database and this is still null.
OxConfig::DatabaseReader g_db_reader = nullptr;

// Unknown keywords and keys are logged once per process, not on every reconfiguration.
// A host name or a numeric address: letters, digits and . - _ : only.
bool is_host_text(const string& text) {
    for (int i = 0; i < text.length(); ++i) {
        // std::isalnum is undefined for negative values, and a plain char above 127 may be
        // negative, hence the cast.
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(ch) && ch != '.' && ch != '-' && ch != '_' && ch != ':') return false;
    }
    // Empty text fails here, so a caller for whom an absent address is fine must test for that
    // first, as build_cluster() does.
    return text.length() > 0;
}

// Returns true only for the first call with a given text. The set is shared by the whole process
// and guarded by its own mutex, so configurations may be built on several threads. Callers put the
// kind of name in front ("keyword X", "class key x", "user_limits key x"), so the same word in two
// places is logged once for each.
bool first_mention(const string& what) {
    static std::mutex mu;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> lock(mu);
    return seen.insert(std::string(what.view())).second;
}

}  // namespace

// Builds one OxConfig from the files or the database, gathering every fault with its place.
class ConfigBuilder {
public:
    // The builder borrows cfg and writes straight into its private members. It keeps its own raw
    // lines and fault list, which are not reset between runs, so one builder serves one reading.
    explicit ConfigBuilder(OxConfig* cfg) : cfg_(cfg) {}
    int run(const OxbarCfg& oc, string* err);

private:
    // One assignment as written, not yet checked. File and line travel with it because checking
    // happens only after all files are read, and the fault must still name the place.
    struct RawKeyword {
        string key;  // KEYWORD or KEYWORD[name]
        KeywordLine line;
        string file;
        int number;
    };
    // A stanza collected before its type is known: in the administration file the type line may
    // come after other keys, and which keys are valid depends on the type. build_stanzas() turns
    // it into a Stanza once everything is read.
    struct RawStanza {
        string name;
        string file;
        int line;
        string type_text;
        // Kept apart from the label's line so that an unknown type is reported where the type was
        // written. It stays 0 for stanzas from the database.
        int type_line = 0;
        std::vector<RawKeyword> entries;  // line.keyword holds the lower-case key
    };

    void fault(const string& located);
    void error(const string& file, int line, const string& what);
    void load_lines(const string& path, std::vector<ConfigLine>* lines);
    void read_keyword_file(const string& path, bool local);
    void add_keyword(const KeywordLine& kl, const string& file, int line, bool local);
    void validate_keywords();
    void read_admin_file(const string& path);
    void apply_records(const ConfigRecords& recs, const string& where);
    void build_stanzas();
    void set_stanza_value(Stanza* st, const string& key, const string& value, const string& file, int line);
    void finalize_stanzas();
    void build_substanzas(Stanza* cls);
    void apply_substanza_item(Stanza* sub, const NameValue& item, const string& file, int line);
    void build_cluster();
    string base_dir() const { return dir_of(cfg_->cfg_.config); }

    OxConfig* cfg_;
    std::vector<string> errors_;
    int error_count_ = 0;
    std::vector<RawKeyword> raw_;
    std::map<string, size_t> winner_;  // key -> index in raw_ of its last assignment
    std::vector<RawStanza> raw_stanzas_;
};

// Takes text that already names its place; error() is the form that adds the place. error_count_
// goes on rising past the limit, and run() decides success by that count, not by the size of
// errors_.
void ConfigBuilder::fault(const string& located) {
    ++error_count_;
    if (error_count_ <= kMaxErrors)
        errors_.push_back(located);
    else if (error_count_ == kMaxErrors + 1)
        errors_.push_back("(further errors are not shown)");
}

void ConfigBuilder::error(const string& file, int line, const string& what) {
    fault(config_location(file, line) + ": " + what);
}

// The path is recorded before the file is opened, so files() also names a file that could not be
// read. On failure the fault is noted and the caller continues with whatever lines it was given,
// possibly none, so that later faults still show up in the same run.
void ConfigBuilder::load_lines(const string& path, std::vector<ConfigLine>* lines) {
    cfg_->files_.push_back(path);
    std::string text;
    string why;
    if (read_text_file(path, &text, &why) != 0) {
        fault(why);
        return;
    }
    if (split_config_lines(text, path, lines, &why) != 0) fault(why);
}

// Appends to raw_ without checking values. Calling it for the local file after the main one is
// what lets local assignments override, since add_keyword() lets the latest entry win.
void ConfigBuilder::read_keyword_file(const string& path, bool local) {
    std::vector<ConfigLine> lines;
    load_lines(path, &lines);
    string why;
    for (const ConfigLine& l : lines) {
        KeywordLine kl;
        if (!parse_keyword_line(l.text, &kl, &why)) {
            error(path, l.line, why);
            continue;
        }
        add_keyword(kl, path, l.line, local);
    }
}

void ConfigBuilder::add_keyword(const KeywordLine& kl, const string& file, int line, bool local) {
    // The local file is read once and is not followed further, so a LOCAL_CONFIG inside it would
    // have no effect. It is refused and never reaches raw_ or winner_.
    if (local && kl.keyword == "LOCAL_CONFIG") {
        error(file, line, "LOCAL_CONFIG cannot be set in the local configuration file");
        return;
    }
    // The index is part of the key, so START_CLASS[a] and START_CLASS[b] are separate settings and
    // do not override each other.
    string key = kl.index.empty() ? kl.keyword : kl.keyword + "[" + kl.index + "]";
    // raw_.size() is the position the next push_back fills, so this line must come before it. If a
    // key is stored at 2 and again at 7, winner_ ends at 7 and entry 2 is skipped later.
    winner_[key] = raw_.size();
    raw_.push_back({key, kl, file, line});
}

// Turns the winning raw assignments into typed values. Names without a table entry go to unknown_,
// KEYWORD[name] forms to indexed_, and the rest to known_ at the keyword's own slot. A value that
// fails leaves its slot unset and adds a fault.
void ConfigBuilder::validate_keywords() {
    for (size_t i = 0; i < raw_.size(); ++i) {
        const RawKeyword& r = raw_[i];
        // Overridden assignments are dropped before any check, so a bad value in the main file
        // raises no fault when the local file replaces it.
        if (winner_[r.key] != i) continue;  // a later assignment wins
        Kw id;
        const KeywordSpec* spec = find_keyword(r.line.keyword, &id);
        ConfigValue v;
        v.file = r.file;
        v.line = r.number;
        v.set = true;
        if (!spec) {
            v.text = r.line.value;
            cfg_->unknown_[r.key] = v;
            if (first_mention("keyword " + r.key))
                dprintfx(1, "%s: keyword %s is not known; it is kept.\n", config_location(r.file, r.number).c_str(),
                         r.key.c_str());
            continue;
        }
        bool indexed = (spec->flags & kKwIndexed) != 0;
        if (indexed && r.line.index.empty()) {
            error(r.file, r.number, string::format("expected %s[name] = value", spec->name));
            continue;
        }
        if (!indexed && !r.line.index.empty()) {
            error(r.file, r.number, string::format("%s takes no [name]", spec->name));
            continue;
        }
        string why;
        if (!parse_value(*spec, r.line.value, &v, &why)) {
            error(r.file, r.number, string::format("value of %s: %s", spec->name, why.c_str()));
            continue;
        }
        // A relative path is taken from the directory of the configuration file, not from the
        // working directory of the process. run() resolves LOCAL_CONFIG the same way by itself,
        // because it needs that path before this step.
        if (id == Kw::ADMIN_FILE || id == Kw::LOCAL_CONFIG) v.text = resolve_path(base_dir(), v.text);
        if (indexed)
            cfg_->indexed_[r.key] = v;
        else
            cfg_->known_[static_cast<size_t>(id)] = v;
    }
}

// Groups lines into raw stanzas: a label opens one, and key = value pairs go to the latest one
// opened, whether on the label's line or on later lines. Types, keys and values are checked
// afterwards in build_stanzas().
void ConfigBuilder::read_admin_file(const string& path) {
    std::vector<ConfigLine> lines;
    load_lines(path, &lines);
    string why;
    for (const ConfigLine& l : lines) {
        AdminLine al;
        if (!parse_admin_line(l.text, &al, &why)) {
            error(path, l.line, why);
            continue;
        }
        if (al.has_label) raw_stanzas_.push_back({al.label, path, l.line, "", 0, {}});
        // Without this test, back() below would be called on an empty vector when the file starts
        // with pairs before any label.
        if (!al.pairs.empty() && raw_stanzas_.empty()) {
            error(path, l.line, "expected a stanza label \"name:\" before key = value");
            continue;
        }
        for (const NameValue& kv : al.pairs) {
            RawStanza& st = raw_stanzas_.back();
            // The type is taken out of the entries because it selects the stanza's map. When it is
            // given twice, the later one counts.
            if (kv.name == "type") {
                st.type_text = kv.value;
                st.type_line = l.line;
                continue;
            }
            KeywordLine kl;
            kl.keyword = kv.name;
            kl.value = kv.value;
            st.entries.push_back({kv.name, kl, path, l.line});
        }
    }
}

// Feeds database rows into the same raw_ and raw_stanzas_ that the files fill, so both sources
// share every later check. Line number 0 is used throughout, since rows have no line.
void ConfigBuilder::apply_records(const ConfigRecords& recs, const string& where) {
    string why;
    for (const ConfigRecords::Keyword& k : recs.keywords) {
        KeywordLine kl;
        // The row is written out as "KEYWORD = value" and parsed like a file line, so that an
        // index in KEYWORD[name] is split off by the same code.
        if (!parse_keyword_line((k.keyword + " = " + k.value).view(), &kl, &why)) {
            error(where, 0, why);
            continue;
        }
        add_keyword(kl, where, 0, false);
    }
    // Maps type and name to a position in raw_stanzas_, so the rows of one stanza need not be
    // adjacent. Rows for class a, class b and again class a give two stanzas, with the third row
    // added to the first. Positions are stored rather than pointers because push_back may move the
    // elements.
    std::map<std::pair<string, string>, size_t> index;
    for (const ConfigRecords::StanzaEntry& e : recs.stanza_entries) {
        auto key = std::make_pair(to_lower_copy(e.type), e.name);
        auto it = index.find(key);
        if (it == index.end()) {
            it = index.emplace(key, raw_stanzas_.size()).first;
            raw_stanzas_.push_back({e.name, where, 0, e.type, 0, {}});
        }
        if (equals_nocase(e.key, "type")) continue;  // the stanza's type row: its type column is the type
        KeywordLine kl;
        kl.keyword = to_lower_copy(e.key);
        kl.value = e.value;
        raw_stanzas_[it->second].entries.push_back({kl.keyword, kl, where, 0});
    }
}

// Checks one key against the stanza's type and stores it. A key the table knows only for other
// types is treated like an unknown one: kept as text and logged, not a fault. A value that fails
// to parse is not stored. When a key is repeated, the last good value stays.
void ConfigBuilder::set_stanza_value(Stanza* st, const string& key, const string& value, const string& file,
                                     int line) {
    ConfigValue v;
    v.file = file;
    v.line = line;
    v.set = true;
    const KeywordSpec* spec = find_stanza_key(key);
    if (spec && (spec->flags & stanza_type_mask(st->type()))) {
        string why;
        if (!parse_value(*spec, value, &v, &why)) {
            error(file, line, string::format("value of %s: %s", spec->name, why.c_str()));
            return;
        }
    } else {
        v.text = value;
        const char* type = stanza_type_name(st->type());
        if (first_mention(string::format("%s key %s", type, key.c_str())))
            dprintfx(1, "%s: key %s is not known for %s stanzas; it is kept.\n", config_location(file, line).c_str(),
                     key.c_str(), type);
    }
    st->values_[key] = v;
}

// Creates the Stanza objects, one map per type, so a machine and a class may share a name.
// Keywords let the later assignment win, but a second stanza with the same type and name is a
// fault and the first is kept.
void ConfigBuilder::build_stanzas() {
    for (const RawStanza& raw : raw_stanzas_) {
        if (raw.type_text.empty()) {
            error(raw.file, raw.line,
                  string::format("stanza \"%s\" has no type (expected type = machine, class, adapter, cluster, "
                                 "group, region or user)",
                                 raw.name.c_str()));
            continue;
        }
        int type = stanza_type_code(raw.type_text);
        if (type == 0) {
            error(raw.file, raw.type_line,
                  string::format("unknown stanza type \"%s\" (expected machine, class, adapter, cluster, group, "
                                 "region or user)",
                                 raw.type_text.c_str()));
            continue;
        }
        auto& by_name = cfg_->stanzas_[type];
        auto it = by_name.find(raw.name);
        if (it != by_name.end()) {
            error(raw.file, raw.line,
                  string::format("stanza \"%s\" of type %s is already defined at %s", raw.name.c_str(),
                                 stanza_type_name(type), config_location(it->second->file(), it->second->line()).c_str()));
            continue;
        }
        Stanza* st = new Stanza(type, raw.name, raw.file, raw.line);
        // This is the reference the stanzas_ map owns; OxConfig::clear() releases it under the
        // same tag.
        st->get_ref("OxConfig");
        by_name[raw.name] = st;
        ConfigValue tv;
        tv.text = stanza_type_name(type);
        tv.file = raw.file;
        tv.line = raw.type_line;
        tv.set = true;
        // The type is stored as a value too, in the spelling stanza_type_name() gives. Because
        // every stanza has its own, the merge of defaults in finalize_stanzas() cannot replace it.
        st->values_["type"] = tv;
        for (const RawKeyword& e : raw.entries) set_stanza_value(st, e.key, e.line.value, e.file, e.number);
    }
}

// Parses one user_limits entry into the substanza. Assignment overwrites, so calling it first with
// the default entry and then with the own entry makes the own values win key by key.
void ConfigBuilder::apply_substanza_item(Stanza* sub, const NameValue& item, const string& file, int line) {
    std::vector<NameValue> pairs;
    string why;
    if (!parse_substanza_pairs(item.value, &pairs, &why)) return;  // reported with the class stanza
    for (const NameValue& kv : pairs) {
        ConfigValue v;
        v.file = file;
        v.line = line;
        v.set = true;
        const KeywordSpec* spec = find_stanza_key(kv.name);
        if (spec && (spec->flags & kTS)) {
            if (!parse_value(*spec, kv.value, &v, &why)) continue;  // reported with the class stanza
        } else {
            v.text = kv.value;
            if (first_mention("user_limits key " + kv.name))
                dprintfx(1, "%s: key %s is not known for user_limits entries; it is kept.\n",
                         config_location(file, line).c_str(), kv.name.c_str());
        }
        sub->values_[kv.name] = v;
    }
}

// Builds a substanza for each user named in user_limits, plus "default" even when the list has
// none. With default giving keys x=1 and y=2 and a user giving y=5, that user ends with x=1 and
// y=5. It must run after the class has taken over the values of the default class, since
// user_limits itself may come from there.
void ConfigBuilder::build_substanzas(Stanza* cls) {
    const ConfigValue& limits = cls->value(SKey::user_limits);
    const NameValue* dflt = nullptr;
    for (const NameValue& item : limits.items)
        if (item.name == "default") dflt = &item;
    auto make = [&](const string& name, const NameValue* own) {
        Stanza* sub = new Stanza(kStanzaUserInClass, name, limits.file, limits.line);
        if (dflt) apply_substanza_item(sub, *dflt, limits.file, limits.line);
        if (own) apply_substanza_item(sub, *own, limits.file, limits.line);
        auto it = cls->substanzas_.find(name);
        // The map's reference on the replaced substanza is dropped before its slot is overwritten;
        // without this the earlier object would never be released.
        if (it != cls->substanzas_.end()) it->second->rel_ref("OxConfig");  // a later entry wins
        sub->get_ref("OxConfig");
        cls->substanzas_[name] = sub;
    };
    make("default", nullptr);
    for (const NameValue& item : limits.items)
        if (item.name != "default") make(item.name, &item);
}

// Completes the stanzas in a fixed order: first the defaults of each type are copied into its
// stanzas, then classes get max_top_dogs, then their substanzas are built. Each step reads what
// the one before has filled in.
void ConfigBuilder::finalize_stanzas() {
    for (int type : kStanzaTypes) {
        auto& by_name = cfg_->stanzas_[type];
        auto d = by_name.find("default");
        Stanza* dflt;
        if (d == by_name.end()) {
            // The empty file name marks a default stanza that nobody configured; stanza_names()
            // uses it to leave this one out.
            dflt = new Stanza(type, "default", "", 0);
            dflt->get_ref("OxConfig");
            by_name["default"] = dflt;
        } else {
            dflt = d->second;
        }
        for (auto& [name, st] : by_name) {
            if (st == dflt) continue;
            // emplace does nothing when the key exists, so a stanza's own value stays. A copied
            // value keeps the file and line of the default stanza, and a later fault about it
            // points to where it was really written.
            for (const auto& [key, v] : dflt->values_) st->values_.emplace(key, v);
        }
    }
    int top_dogs = cfg_->get_int(Kw::MAX_TOP_DOGS);
    for (auto& [name, cls] : cfg_->stanzas_[kStanzaClass]) {
        // Checked after the merge above, so the order of preference is the class's own value, then
        // the default class's, then the MAX_TOP_DOGS keyword.
        if (!cls->values_.count("max_top_dogs")) {
            ConfigValue v;
            v.num = top_dogs;
            v.text = string(top_dogs);
            cls->values_["max_top_dogs"] = v;
        }
        build_substanzas(cls);
    }
}

// Copies the checked keywords and stanzas into a plain Settings value and hands it to a new
// OxCluster. It also makes the checks that need several values at once, such as a single local
// cluster. The cluster is built even when faults were found; run() still fails then.
void ConfigBuilder::build_cluster() {
    const OxConfig& c = *cfg_;
    OxCluster::Settings s;
    const Stanza* local = nullptr;
    for (const auto& [name, st] : c.stanzas_.at(kStanzaCluster)) {
        // Values of the default stanza are already merged in, so local = true there makes every
        // cluster stanza without its own setting local, and two of those give the fault below.
        if (name == "default" || !st->get_bool(SKey::local)) continue;
        if (local) {
            error(st->file(), st->line(),
                  string::format("cluster stanzas \"%s\" and \"%s\" both have local = true", local->name().c_str(),
                                 name.c_str()));
            continue;
        }
        local = st;
    }
    if (local) s.name = local->name();
    if (local) s.scale_across_main = local->get_bool(SKey::main_scale_across_cluster);
    for (const auto& [name, st] : c.stanzas_.at(kStanzaCluster)) {
        if (name == "default") continue;
        const string& address = st->get_string(SKey::address);
        if (!address.empty() && !is_host_text(address)) {
            // The location comes from the value, not from the stanza, because the address may have
            // been inherited from the default stanza.
            const ConfigValue& v = st->value(SKey::address);
            error(v.file, v.line,
                  string::format("value of address: expected one host name or address, found \"%s\"",
                                 address.c_str()));
            continue;
        }
        OxCluster::Settings::Member m;
        m.name = name;
        m.local = st == local;
        if (st->get_bool(SKey::main_scale_across_cluster)) m.flags |= OxMCluster::kMain;
        if (st->get_bool(SKey::allow_scale_across_jobs)) m.flags |= OxMCluster::kLocal;
        m.usage.inbound_hosts = st->get_list(SKey::inbound_hosts);
        m.usage.outbound_hosts = st->get_list(SKey::outbound_hosts);
        m.usage.inbound_schedd_port = st->get_int(SKey::inbound_schedd_port);
        m.usage.address = address;
        m.usage.allow_scale_across_jobs = st->get_bool(SKey::allow_scale_across_jobs);
        s.members.push_back(std::move(m));
    }
    // Outside a multicluster, or without its own stanza, the cluster takes part in none.
    if (!c.get_bool(Kw::MULTICLUSTER) || !local) s.members.clear();
    s.scheduler_type_text = c.get_string(Kw::SCHEDULER_TYPE);
    s.sysprio = c.get_string(Kw::SYSPRIO);
    s.machprio = c.get_string(Kw::MACHPRIO);
    s.negotiator_cycle_time_limit = c.get_int(Kw::NEGOTIATOR_CYCLE_TIME_LIMIT);
    s.sysprio_threshold_to_ignore_step = c.get_int(Kw::SYSPRIO_THRESHOLD_TO_IGNORE_STEP);
    s.preemption_support = c.get_int(Kw::PREEMPTION_SUPPORT);
    s.default_preempt_method = c.get_string(Kw::DEFAULT_PREEMPT_METHOD);
    s.preempt_invading_steps = c.get_bool(Kw::PREEMPT_INVADING_STEPS);
    s.rgm = equals_nocase(c.get_string(Kw::WORKLOAD_MANAGER), "RGM");
    s.user_command_init = c.get_bool(Kw::USER_COMMAND_INIT);
    s.multicluster = c.get_bool(Kw::MULTICLUSTER);
    s.scale_across_scheduling_timeout = c.get_int(Kw::SCALE_ACROSS_SCHEDULING_TIMEOUT);
    s.local_cm_polling_interval = c.get_int(Kw::LOCAL_CM_POLLING_INTERVAL);
    s.cluster_metric = c.get_string(Kw::CLUSTER_METRIC);
    s.torusline = c.get_bool(Kw::TORUSLINE);
    s.tl_bridge_library = c.get_string(Kw::TL_BRIDGE_LIBRARY);
    s.tl_bridge_model = c.get_string(Kw::TL_BRIDGE_MODEL);
    s.tl_bridge_message_level = c.get_int(Kw::TL_BRIDGE_MESSAGE_LEVEL);
    s.tl_min_partition_size = c.get_int(Kw::TL_MIN_PARTITION_SIZE);
    s.tl_partition_reuse = c.get_bool(Kw::TL_PARTITION_REUSE);
    s.dstg_time = c.get_int(Kw::DSTG_TIME);
    s.dstg_min_scheduling_interval = c.get_int(Kw::DSTG_MIN_SCHEDULING_INTERVAL);
    s.max_reservations = c.get_int(Kw::MAX_RESERVATIONS);
    s.reservation_setup_time = c.get_int(Kw::RESERVATION_SETUP_TIME);
    s.reservation_min_advance_time = c.get_int(Kw::RESERVATION_MIN_ADVANCE_TIME);
    s.reservation_priority = c.get_int(Kw::RESERVATION_PRIORITY);
    s.reservation_can_be_exceeded = c.get_bool(Kw::RESERVATION_CAN_BE_EXCEEDED);
    s.bound_steps_may_outlast_reservation = c.get_bool(Kw::BOUND_STEPS_MAY_OUTLAST_RESERVATION);
    for (const NameValue& item : c.value(Kw::FLOATING_RESOURCES).items) {
        OxCluster::FloatingResource f;
        f.name = item.name;
        f.all = equals_nocase(item.value, "ALL");
        string why;
        // The reader has checked the amounts.
        if (!f.all) parse_size_value(item.value.view(), "b", false, &f.amount, &why);
        s.floating_resources.push_back(f);
    }
    // The set removes duplicates and sorts: adapters with network_id 3, 1, 3 and 0 give the list
    // 1, 3, as values of zero or less are left out.
    std::set<unsigned long> networks;
    for (const auto& [name, st] : c.stanzas_.at(kStanzaAdapter))
        if (name != "default" && st->get_int64(SKey::network_id) > 0)
            networks.insert(static_cast<unsigned long>(st->get_int64(SKey::network_id)));
    s.network_ids.assign(networks.begin(), networks.end());
    s.schedule_by_resources = c.get_list(Kw::SCHEDULE_BY_RESOURCES);
    s.enforce_resource_usage = c.get_list(Kw::ENFORCE_RESOURCE_USAGE);
    s.enforce_resource_submission = c.get_bool(Kw::ENFORCE_RESOURCE_SUBMISSION);
    s.large_pages_count_as_real_memory = c.get_bool(Kw::LARGE_PAGES_COUNT_AS_REAL_MEMORY);
    s.admins = c.get_list(Kw::OXBAR_ADMIN);
    s.sec_mechanism = c.get_string(Kw::SEC_MECHANISM);
    s.central_managers = c.get_list(Kw::CENTRAL_MANAGER_LIST);
    s.resource_managers = c.get_list(Kw::RESOURCE_MANAGER_LIST);
    s.machine_authenticate = c.get_bool(Kw::MACHINE_AUTHENTICATE);
    s.release_dir = c.get_string(Kw::RELEASEDIR);
    s.bin_dir = c.get_string(Kw::BIN);
    s.comm_dir = c.get_string(Kw::COMM);
    s.log_dir = c.get_string(Kw::LOG);
    s.spool_dir = c.get_string(Kw::SPOOL);
    s.execute_dir = c.get_string(Kw::EXECUTE);
    s.history = c.get_string(Kw::HISTORY);
    for (const string& cls : c.indexes(Kw::START_CLASS)) s.start_class[cls] = c.get_indexed(Kw::START_CLASS, cls)->text;
    // A negative result is raised to 0, so the rules below are parsed with a default method that
    // is never negative.
    const int default_method = std::max(preempt_method_of(s.default_preempt_method.view()), 0);
    for (const string& cls : c.indexes(Kw::PREEMPT_CLASS)) {
        const ConfigValue* v = c.get_indexed(Kw::PREEMPT_CLASS, cls);
        PreemptClassRules rules;
        string why;
        // Parsed only to find faults now; the parsed rules are dropped and the text is what goes
        // into the settings.
        if (!parse_preempt_class(v->text.view(), default_method, &rules, &why)) {
            error(v->file, v->line,
                  string::format("value of PREEMPT_CLASS[%s]: %s", cls.c_str(), why.c_str()));
            continue;
        }
        s.preempt_class[cls] = v->text;
    }
    for (const string& name : c.stanza_names(kStanzaMachine))
        if (name != "default") s.machines.push_back(name);
    cfg_->cluster_ = std::make_unique<OxCluster>(std::move(s));
}

// Collects raw entries from the files or the database, validates the keywords, then builds
// stanzas, defaults and the cluster. It does not stop at the first fault, so one run reports
// problems from every step. err is written only on failure, with the faults joined by newlines.
int ConfigBuilder::run(const OxbarCfg& oc, string* err) {
    // Must come first: base_dir() takes its directory from this copy.
    cfg_->cfg_ = oc;
    if (oc.uses_database()) {
        string where = "database " + oc.db;
        cfg_->files_.push_back(where);
        // Taken before the database is read: a change while it is read shows as a change next time.
        const int64_t masterTime = OxConfigStats::file_time(oc.path);
        ConfigRecords recs;
        string why;
        if (!g_db_reader) {
            error(oc.path, 0,
                  string::format("OxbarDB names the data source %s, but this program cannot read a configuration "
                                 "database",
                                 oc.db.c_str()));
        } else if (g_db_reader(oc, &recs, &why) != 0) {
            error(where, 0, why);
        } else {
            apply_records(recs, where);
            // Set only after the rows were read, so a failed database read leaves configStats()
            // null.
            cfg_->stats_ = new OxConfigStats(oc.path, masterTime, recs.updated);
            cfg_->stats_->get_ref("OxConfig");
        }
        validate_keywords();
    } else {
        read_keyword_file(oc.config, false);
        auto it = winner_.find("LOCAL_CONFIG");
        // The raw text is looked up in winner_ because the local file has to be read before
        // validate_keywords(), which would otherwise judge main file values that the local file
        // replaces.
        if (it != winner_.end() && !raw_[it->second].line.value.empty())
            read_keyword_file(resolve_path(base_dir(), raw_[it->second].line.value), true);
        validate_keywords();
        // Needs the validated value, as it may be the built-in default and a configured path is
        // made absolute against base_dir() there. An empty value means no administration file, and
        // only default stanzas result.
        const string& admin = cfg_->get_string(Kw::ADMIN_FILE);
        if (!admin.empty()) read_admin_file(admin);
    }
    build_stanzas();
    finalize_stanzas();
    build_cluster();
    if (error_count_ == 0) return 0;
    string all;
    for (const string& e : errors_) {
        if (!all.empty()) all += "\n";
        all += e;
    }
    *err = all;
    return -1;
}

std::atomic<int> OxConfig::global_config_count{0};
int OxConfig::categories = 0;

OxConfig::OxConfig() : known_(static_cast<size_t>(Kw::kCount)) {}

OxConfig::~OxConfig() { clear(); }

// Returns the object to its unread state and gives up its references. A stanza another holder
// still references outlives this call. known_ is refilled to its full size rather than emptied,
// because value() indexes it without a check.
void OxConfig::clear() {
    for (auto& [type, by_name] : stanzas_)
        for (auto& [name, st] : by_name) st->rel_ref("OxConfig");
    stanzas_.clear();
    known_.assign(static_cast<size_t>(Kw::kCount), ConfigValue());
    indexed_.clear();
    unknown_.clear();
    files_.clear();
    cluster_.reset();
    if (stats_) stats_->rel_ref("OxConfig");
    stats_ = nullptr;
}

OxConfigStats* OxConfig::configStats(const char* tag) const {
    if (stats_) stats_->get_ref(tag);
    return stats_;
}

int OxConfig::read(const char* cdir, string* err) {
    OxbarCfg oc;
    if (read_oxbar_cfg(oxbar_cfg_path(cdir), &oc, err) != 0) return -1;
    return read(oc, err);
}

// The reference taken here makes the matching rel_ref() the end of the object, on success and
// failure alike.
int OxConfig::checkConfig(const char* cdir, string* err) {
    auto* cfg = new OxConfig;
    cfg->get_ref("OxConfig::checkConfig");
    const int rc = cfg->read(cdir, err);
    cfg->rel_ref("OxConfig::checkConfig");
    return rc == 0 ? 0 : -1;
}

int OxConfig::read(const OxbarCfg& cfg, string* err) {
    // Installed objects are shared by every reader of the configuration and never change.
    if (count_.config_count() >= 0) OXEXCEPT("lib/config/OxConfig", "An installed configuration is read again.");
    clear();
    ConfigBuilder builder(this);
    return builder.run(cfg, err);
}

const ConfigValue& OxConfig::value(Kw k) const {
    const ConfigValue& v = known_[static_cast<size_t>(k)];
    return v.set ? v : keyword_default(k);
}

bool OxConfig::is_set(Kw k) const { return known_[static_cast<size_t>(k)].set; }

// Ends in OXEXCEPT when the getter does not fit the keyword's kind: that is a mistake in the
// calling code, not in the configuration. get_string() skips this check and returns the text of a
// keyword of any kind.
const ConfigValue& OxConfig::typed(Kw k, const char* getter, bool ok_kind) const {
    if (!ok_kind) OXEXCEPT("lib/config/OxConfig", "Keyword %s cannot be read with %s.", keyword_spec(k).name, getter);
    return value(k);
}

const string& OxConfig::get_string(Kw k) const { return value(k).text; }

int OxConfig::get_int(Kw k) const {
    return static_cast<int>(typed(k, "get_int", is_integer_kind(keyword_spec(k).kind)).num);
}

int64_t OxConfig::get_int64(Kw k) const { return typed(k, "get_int64", is_integer_kind(keyword_spec(k).kind)).num; }

bool OxConfig::get_bool(Kw k) const {
    return typed(k, "get_bool", keyword_spec(k).kind == KeywordKind::kBool).num != 0;
}

double OxConfig::get_double(Kw k) const {
    return typed(k, "get_double", keyword_spec(k).kind == KeywordKind::kDouble).real;
}

const std::vector<string>& OxConfig::get_list(Kw k) const {
    return typed(k, "get_list", keyword_spec(k).kind == KeywordKind::kList).list;
}

std::pair<int64_t, int64_t> OxConfig::get_bounds(Kw k) const {
    KeywordKind kind = keyword_spec(k).kind;
    const ConfigValue& v =
        typed(k, "get_bounds", is_pair_kind(kind));
    return {v.num, v.num2};
}

// The returned pointer belongs to this object and lasts only as long as the caller keeps the
// configuration alive. There is no fallback to a built-in default here.
const ConfigValue* OxConfig::get_indexed(Kw k, const string& index) const {
    auto it = indexed_.find(string(keyword_spec(k).name) + "[" + index + "]");
    return it == indexed_.end() ? nullptr : &it->second;
}

std::vector<string> OxConfig::indexes(Kw k) const {
    string prefix = string(keyword_spec(k).name) + "[";
    std::vector<string> out;
    for (const auto& [key, v] : indexed_)
        if (key.starts_with(prefix.c_str())) out.push_back(key.substr(prefix.length(), key.length() - prefix.length() - 1));
    return out;
}

// Only the keyword part is raised to upper case; the index keeps its case, so foo[Bar] is looked
// up as FOO[Bar].
const ConfigValue* OxConfig::find_unknown(std::string_view name) const {
    string key(name);
    int bracket = key.find('[');
    if (bracket < 0)
        key.to_upper();
    else
        key = to_upper_copy(key.substr(0, bracket).view()) + key.substr(bracket);
    auto it = unknown_.find(key);
    return it == unknown_.end() ? nullptr : &it->second;
}

std::vector<string> OxConfig::unknown_keywords() const {
    std::vector<string> out;
    for (const auto& [key, v] : unknown_) out.push_back(key);
    return out;
}

// A non-null result carries a reference that the caller must release with the same tag.
Stanza* OxConfig::find_stanza(const string& name, int type, const char* tag) const {
    auto t = stanzas_.find(type);
    if (t == stanzas_.end()) return nullptr;
    auto it = t->second.find(name);
    if (it == t->second.end()) return nullptr;
    it->second->get_ref(tag);
    return it->second;
}

// At most one reference is taken, on whichever stanza is returned. The result is null only if the
// type has no stanzas here at all, as in an object that has not been read.
Stanza* OxConfig::get_stanza(const string& name, int type, const char* tag) const {
    Stanza* st = find_stanza(name, type, tag);
    return st ? st : find_stanza("default", type, tag);
}

Stanza* OxConfig::find_substanza(const Stanza* stanza, const string& name, int type, const char* tag) const {
    if (!stanza || type != kStanzaUserInClass) return nullptr;
    return stanza->find_substanza(name, tag);
}

Stanza* OxConfig::get_substanza(const Stanza* stanza, const string& name, int type, const char* tag) const {
    Stanza* sub = find_substanza(stanza, name, type, tag);
    return sub ? sub : find_substanza(stanza, "default", type, tag);
}

std::vector<string> OxConfig::stanza_names(int type) const {
    std::vector<string> out;
    auto t = stanzas_.find(type);
    if (t == stanzas_.end()) return out;
    for (const auto& [name, st] : t->second)
        if (!st->file().empty() || name != "default") out.push_back(name);
    return out;
}

SemaphoreConfig& OxConfig::config_lock() {
    // One configuration lock per process: the one the process object installed, else our own
    // (commands and tests, where no thread holds it around its work).
    if (SemaphoreConfig* installed = SemaphoreConfig::process_lock()) return *installed;
    static SemaphoreConfig fallback;
    return fallback;
}

// The lock is checked only when the process installed one. The returned pointer carries no
// reference, so it must not be used after the lock is released unless the caller takes one.
OxConfig* OxConfig::current() {
    if (SemaphoreConfig::process_lock()) config_lock().assert_held();
    return g_current;
}

OxCluster* OxConfig::this_cluster() { return g_current ? g_current->cluster() : nullptr; }

// Numbers the new object and its stanzas, then swaps the pointer. The reference on fresh is taken
// before the old one is dropped, so installing the object that is already current does not destroy
// it. The count rises even when fresh is null.
void OxConfig::install_locked(OxConfig* fresh) {
    config_lock().assert_held(HeldFor::kWrite);
    int n = global_config_count.load() + 1;
    if (fresh) {
        fresh->set_config_count(n);
        for (auto& [type, by_name] : fresh->stanzas_)
            for (auto& [name, st] : by_name) st->set_config_count(n);
        fresh->get_ref("OxConfig::install");
        set_official_hostname(fresh->cfg_.hostname);
    } else {
        set_official_hostname("");
    }
    OxConfig* old = g_current;
    g_current = fresh;
    // Stored after the pointer has been switched; the atomic can be read without the configuration
    // lock, so the new number does not appear ahead of the new object.
    global_config_count.store(n);
    if (old) old->rel_ref("OxConfig::install");
}

void OxConfig::install(OxConfig* fresh) {
    config_lock().p();
    install_locked(fresh);
    config_lock().v();
}

// A plain assignment without a lock, so it belongs in start-up, before the first read() of a
// configuration that names a database.
void OxConfig::set_database_reader(DatabaseReader reader) { g_db_reader = reader; }
