// Stanzas of the administration file and the configuration count that tells whether an object is current.
#pragma once

#include <map>
#include <vector>

#include "config/ConfigParse.h"
#include "thread/Semaphore.h"
#include "util/RefCounted.h"
#include "util/String.h"

// Which reading of the configuration an object belongs to. An object is current while its count equals
// OxConfig::global_config_count; one that is not in the newest reading keeps an older count.
class ConfigCount {
public:
    ConfigCount() = default;
    ConfigCount(const ConfigCount&) = delete;
    ConfigCount& operator=(const ConfigCount&) = delete;

    void set_config_count(int n);
    int config_count() const;
    bool isCurrent() const;

private:
    mutable Semaphore lock_{"config_count_lock", kRankLeaf};
    int count_ = -1;  // not current before its configuration is installed
};

// One stanza: a machine, class, adapter, cluster, group, region or user, or a user's entry in a class's
// user_limits (type 143). Values come from the stanza itself, else from the stanza "default" of its type,
// else from the built-in defaults of lib/config/Keywords.h. Stanzas do not change once read; they are
// reference counted so that a holder may keep one across a reconfiguration.
class Stanza : public RefCounted {
public:
    struct Limit {
        int64_t hard;
        int64_t soft;
    };

    Stanza(int type, const string& name, const string& file, int line);
    Stanza(const Stanza&) = delete;
    Stanza& operator=(const Stanza&) = delete;

    int type() const { return type_; }
    const string& name() const { return name_; }
    // Where the stanza's label is; empty for a built-in default stanza.
    const string& file() const { return file_; }
    int line() const { return line_; }

    // The value of a key; is_set tells whether this stanza or its type's default stanza gives it.
    const ConfigValue& value(SKey k) const;
    bool is_set(SKey k) const;
    int get_int(SKey k) const;  // ints, booleans (0/1), choice codes, times and days
    int64_t get_int64(SKey k) const;
    bool get_bool(SKey k) const;
    double get_double(SKey k) const;
    const string& get_string(SKey k) const;  // the text as written (choices in their canonical case)
    const std::vector<string>& get_list(SKey k) const;
    Limit get_limit(SKey k) const;  // hard[,soft] limits; -1 is unlimited
    const std::vector<NameValue>& get_items(SKey k) const;
    // Any key by its lower-case name, known or not; null when not set.
    const ConfigValue* find(std::string_view key) const;

    // A user_limits entry of a class stanza by name, with a reference for the caller; null when absent.
    Stanza* find_substanza(const string& name, const char* tag = nullptr) const;
    std::vector<string> substanza_names() const;

    bool isCurrent() const { return count_.isCurrent(); }
    void set_config_count(int n);  // also of the substanzas
    int config_count() const { return count_.config_count(); }

protected:
    ~Stanza() override;
    const char* ref_name() const override { return "Stanza"; }

private:
    friend class OxConfig;
    friend class ConfigBuilder;
    const ConfigValue& typed(SKey k, const char* getter, bool ok_kind) const;

    int type_;
    string name_;
    string file_;
    int line_;
    std::map<string, ConfigValue> values_;  // by lower-case key
    std::map<string, Stanza*> substanzas_;  // one reference each
    ConfigCount count_;
};
