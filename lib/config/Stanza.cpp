// Stanzas and configuration counts.
#include "config/Stanza.h"

#include "config/OxConfig.h"
#include "log/OxExcept.h"

void ConfigCount::set_config_count(int n) {
    lock_.p();
    count_ = n;
    lock_.v();
}

int ConfigCount::config_count() const {
    lock_.pr();
    int n = count_;
    lock_.v();
    return n;
}

bool ConfigCount::isCurrent() const { return config_count() == OxConfig::global_config_count.load(); }

Stanza::Stanza(int type, const string& name, const string& file, int line)
    : type_(type), name_(name), file_(file), line_(line) {}

Stanza::~Stanza() {
    for (auto& [name, sub] : substanzas_) sub->rel_ref("Stanza::~Stanza");
}

const ConfigValue& Stanza::value(SKey k) const {
    auto it = values_.find(stanza_key_spec(k).name);
    return it == values_.end() ? stanza_key_default(k) : it->second;
}

bool Stanza::is_set(SKey k) const {
    auto it = values_.find(stanza_key_spec(k).name);
    return it != values_.end() && it->second.set;
}

const ConfigValue& Stanza::typed(SKey k, const char* getter, bool ok_kind) const {
    if (!ok_kind)
        OXEXCEPT("lib/config/Stanza", "Stanza key %s cannot be read with %s.", stanza_key_spec(k).name, getter);
    return value(k);
}

int Stanza::get_int(SKey k) const {
    return static_cast<int>(typed(k, "get_int", is_integer_kind(stanza_key_spec(k).kind)).num);
}

int64_t Stanza::get_int64(SKey k) const { return typed(k, "get_int64", is_integer_kind(stanza_key_spec(k).kind)).num; }

bool Stanza::get_bool(SKey k) const {
    return typed(k, "get_bool", stanza_key_spec(k).kind == KeywordKind::kBool).num != 0;
}

double Stanza::get_double(SKey k) const {
    return typed(k, "get_double", stanza_key_spec(k).kind == KeywordKind::kDouble).real;
}

const string& Stanza::get_string(SKey k) const { return value(k).text; }

const std::vector<string>& Stanza::get_list(SKey k) const {
    return typed(k, "get_list", stanza_key_spec(k).kind == KeywordKind::kList).list;
}

Stanza::Limit Stanza::get_limit(SKey k) const {
    const ConfigValue& v = typed(k, "get_limit", is_pair_kind(stanza_key_spec(k).kind));
    return {v.num, v.num2};
}

const std::vector<NameValue>& Stanza::get_items(SKey k) const {
    return typed(k, "get_items", is_items_kind(stanza_key_spec(k).kind)).items;
}

const ConfigValue* Stanza::find(std::string_view key) const {
    auto it = values_.find(string(key));
    return it == values_.end() ? nullptr : &it->second;
}

Stanza* Stanza::find_substanza(const string& name, const char* tag) const {
    auto it = substanzas_.find(name);
    if (it == substanzas_.end()) return nullptr;
    it->second->get_ref(tag);
    return it->second;
}

std::vector<string> Stanza::substanza_names() const {
    std::vector<string> out;
    for (const auto& [name, sub] : substanzas_) out.push_back(name);
    return out;
}

void Stanza::set_config_count(int n) {
    count_.set_config_count(n);
    for (auto& [name, sub] : substanzas_) sub->set_config_count(n);
}
