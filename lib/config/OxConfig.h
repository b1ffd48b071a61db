// The configuration object: Oxbar.cfg, the configuration and administration files, stanzas and the cluster.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "config/ConfigParse.h"
#include "config/Keywords.h"
#include "config/OxConfigStats.h"
#include "config/OxbarCfg.h"
#include "config/Stanza.h"
#include "machine/OxCluster.h"
#include "thread/SemaphoreConfig.h"
#include "util/RefCounted.h"
#include "util/String.h"

// What a configuration database delivers instead of the files: keywords already resolved for this host
// (written "KEYWORD" or "KEYWORD[name]") and the stanza entries (an entry of key "type" only names its
// stanza, so that a stanza without entries exists too).
struct ConfigRecords {
    struct Keyword {
        string keyword;
        string value;
    };
    struct StanzaEntry {
        string type;  // "machine", "class", ...
        string name;
        string key;
        string value;
    };
    std::vector<Keyword> keywords;
    std::vector<StanzaEntry> stanza_entries;
    // The database's last change (TOX_Cluster.updated), read in the same transaction as the rows.
    int64_t updated = 0;
};

// One whole reading of the configuration. A process reads a fresh object and installs it as the current
// one under the configuration lock; the object does not change afterwards. The locks:
//   "Configuration" (SemaphoreConfig, kRankConfig): held for read by every thread while it uses the current
//     configuration (one transaction, one timer action, one cycle), for write while one is installed.
//   "config_count_lock" (leaf): guards one object's configuration count.
class OxConfig : public RefCounted {
public:
    OxConfig();
    ~OxConfig() override;
    OxConfig(const OxConfig&) = delete;
    OxConfig& operator=(const OxConfig&) = delete;

    // Reads Oxbar.cfg (cdir: the -C directory, or null), then the configuration file with LOCAL_CONFIG
    // and the administration file, or the configuration database. 0, or -1 with *err holding one line
    // "file, line n: what was expected" per fault. An object whose reading failed must not be installed.
    int read(const char* cdir, string* err);
    // The same with Oxbar.cfg already read.
    int read(const OxbarCfg& cfg, string* err);
    // Reads the configuration as read(cdir) does, into an object that is never installed: 0 when it can be
    // used, else -1 with *err holding its faults.
    static int checkConfig(const char* cdir, string* err);

    const OxbarCfg& oxbar_cfg() const { return cfg_; }
    OxCluster* cluster() const { return cluster_.get(); }
    // The files read, in order.
    const std::vector<string>& files() const { return files_; }
    // True when the configuration came from the configuration database.
    bool fromDatabase() const { return cfg_.uses_database(); }
    // The change times this configuration was read at, with a reference for the caller (tag names the
    // holder); null when it did not come from the database.
    OxConfigStats* configStats(const char* tag = nullptr) const;

    // Keyword values: the configured one, else the built-in default.
    const ConfigValue& value(Kw k) const;
    bool is_set(Kw k) const;
    const string& get_string(Kw k) const;
    int get_int(Kw k) const;  // ints, booleans (0/1) and choice codes
    int64_t get_int64(Kw k) const;
    bool get_bool(Kw k) const;
    double get_double(Kw k) const;
    const std::vector<string>& get_list(Kw k) const;
    // lower,upper bounds.
    std::pair<int64_t, int64_t> get_bounds(Kw k) const;
    // KEYWORD[name] values: null when that name was not given; indexes() lists the names given.
    const ConfigValue* get_indexed(Kw k, const string& index) const;
    std::vector<string> indexes(Kw k) const;
    // Keywords the table does not know, kept as written (upper-case names); null when not set.
    const ConfigValue* find_unknown(std::string_view name) const;
    std::vector<string> unknown_keywords() const;

    // Stanza of a name and type (Keywords.h StanzaType), with a reference for the caller (tag names
    // the holder); null when none. get_stanza falls back to the stanza "default" of the type, which
    // always exists (built from the built-in defaults when the administration file has none).
    Stanza* find_stanza(const string& name, int type, const char* tag = nullptr) const;
    Stanza* get_stanza(const string& name, int type, const char* tag = nullptr) const;
    // A user_limits entry (type 143) of a class stanza; get_substanza falls back to its "default" entry,
    // which always exists.
    Stanza* find_substanza(const Stanza* stanza, const string& name, int type, const char* tag = nullptr) const;
    Stanza* get_substanza(const Stanza* stanza, const string& name, int type, const char* tag = nullptr) const;
    // Names of the configured stanzas of a type, in name order ("default" only when configured).
    std::vector<string> stanza_names(int type) const;

    bool isCurrent() const { return count_.isCurrent(); }
    void set_config_count(int n) { count_.set_config_count(n); }
    int config_count() const { return count_.config_count(); }
    bool inUse() const { return ref_count() > 1; }

    // The configuration lock.
    static SemaphoreConfig& config_lock();
    // Goes up by one with every installed configuration.
    static std::atomic<int> global_config_count;
    // Stanza categories the process keeps (set by the daemons).
    static int categories;
    // The process's configuration and its cluster; null before the first install.
    // REQUIRES: config_lock() held (read or write).
    static OxConfig* current();
    static OxCluster* this_cluster();
    // Makes fresh the process's configuration (null: none): raises global_config_count, gives fresh and
    // its stanzas the new count, takes the process's reference on fresh and drops the one on the old
    // object, whose stanzas are then not current. REQUIRES: config_lock() held for write.
    static void install_locked(OxConfig* fresh);
    // The same, taking the configuration lock for write. REQUIRES: config_lock() not held.
    static void install(OxConfig* fresh);
    // The configuration database's reader (lib/db installs it); without one OxbarDB cannot be used.
    using DatabaseReader = int (*)(const OxbarCfg& cfg, ConfigRecords* out, string* err);
    static void set_database_reader(DatabaseReader reader);

protected:
    const char* ref_name() const override { return "OxConfig"; }

private:
    friend class ConfigBuilder;
    void clear();
    const ConfigValue& typed(Kw k, const char* getter, bool ok_kind) const;

    OxbarCfg cfg_;
    std::vector<string> files_;
    std::vector<ConfigValue> known_;  // by Kw; unset entries are not configured
    std::map<string, ConfigValue> indexed_;  // "KEYWORD[name]"
    std::map<string, ConfigValue> unknown_;
    std::map<int, std::map<string, Stanza*>> stanzas_;  // one reference each
    std::unique_ptr<OxCluster> cluster_;
    OxConfigStats* stats_ = nullptr;  // one reference; database configurations only
    ConfigCount count_;
};

// The central manager's configuration: its cycle delays, intervals and limits.
class OxConfigCM : public OxConfig {
public:
    int min_cycle_delay() const { return get_int(Kw::NEGOTIATOR_MIN_CYCLE_DELAY); }
    int max_cycle_delay() const { return get_int(Kw::NEGOTIATOR_MAX_CYCLE_DELAY); }
    int max_top_dogs() const { return get_int(Kw::MAX_TOP_DOGS); }
    int rescan_queue_interval() const { return get_int(Kw::NEGOTIATOR_RESCAN_QUEUE); }
    int parallel_hold_interval() const { return get_int(Kw::NEGOTIATOR_PARALLEL_HOLD); }
    int remove_completed_interval() const { return get_int(Kw::NEGOTIATOR_REMOVE_COMPLETED); }
    int reject_defer_interval() const { return get_int(Kw::NEGOTIATOR_REJECT_DEFER); }
    double loadavg_increment() const { return get_double(Kw::NEGOTIATOR_LOADAVG_INCREMENT); }
    int machine_update_interval() const { return get_int(Kw::MACHINE_UPDATE_INTERVAL); }
    int recalculate_sysprio_interval() const { return get_int(Kw::NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL); }
    int local_cm_polling_interval() const { return get_int(Kw::LOCAL_CM_POLLING_INTERVAL); }
    // The machine-check switch: machines whose stanza vanished are brought down on reconfiguration.
    bool check_machines() const { return get_bool(Kw::CM_CHECK_MACHINES); }
};

// The master's and the commands' configuration classes; they add nothing to the base.
class OxConfigMaster : public OxConfig {};
class OxConfigApi : public OxConfig {};

// Holds the configuration lock for read for one unit of work.
class ConfigReadLock {
public:
    ConfigReadLock() { OxConfig::config_lock().pr(); }
    ~ConfigReadLock() { OxConfig::config_lock().v(); }
    ConfigReadLock(const ConfigReadLock&) = delete;
    ConfigReadLock& operator=(const ConfigReadLock&) = delete;
};
