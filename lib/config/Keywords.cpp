// The keyword and stanza-key tables and their lookups.
#include "config/Keywords.h"

#include <map>
#include <string>

#include "config/ConfigParse.h"
#include "log/OxExcept.h"

namespace {

// Expanded from the same list as Kw, so the row at index i describes the keyword whose enum value
// is i. The macro arguments must keep the order of KeywordSpec's fields.
const KeywordSpec kKeywords[] = {
#define OX_KW_ROW(name, kind, dflt, min, max, extra, flags) {#name, KeywordKind::kind, dflt, min, max, extra, flags},
    OX_CONFIG_KEYWORDS(OX_KW_ROW)
#undef OX_KW_ROW
};
static_assert(sizeof kKeywords / sizeof kKeywords[0] == static_cast<size_t>(Kw::kCount));

const KeywordSpec kStanzaKeys[] = {
#define OX_SKEY_ROW(id, text, types, kind, dflt, min, max, extra) {text, KeywordKind::kind, dflt, min, max, extra, types},
    OX_STANZA_KEYS(OX_SKEY_ROW)
#undef OX_SKEY_ROW
};
// Ties the table to SKey: the index checks in stanza_key_spec use kCount, which has to equal the
// number of rows.
static_assert(sizeof kStanzaKeys / sizeof kStanzaKeys[0] == static_cast<size_t>(SKey::kCount));

const struct {
    const char* name;
    int code;
    unsigned mask;
} kTypes[] = {
    {"machine", kStanzaMachine, kTM}, {"class", kStanzaClass, kTC},   {"adapter", kStanzaAdapter, kTA},
    {"cluster", kStanzaCluster, kTK}, {"group", kStanzaGroup, kTG},   {"region", kStanzaRegion, kTR},
    {"user", kStanzaUser, kTU},       {"user_limits", kStanzaUserInClass, kTS},
};

// Maps a row's name to its index. emplace keeps the first entry, so a second row of the same name
// could not be found by name.
std::map<std::string, int> index_of(const KeywordSpec* rows, int n) {
    std::map<std::string, int> m;
    for (int i = 0; i < n; ++i) m.emplace(rows[i].name, i);
    return m;
}

const std::map<std::string, int>& keyword_index() {
    // Built on first use, which the language makes thread-safe, and so usable from the
    // initializers of other static objects.
    static const std::map<std::string, int> m = index_of(kKeywords, static_cast<int>(Kw::kCount));
    return m;
}

const std::map<std::string, int>& stanza_key_index() {
    static const std::map<std::string, int> m = index_of(kStanzaKeys, static_cast<int>(SKey::kCount));
    return m;
}

}  // namespace

const KeywordSpec& keyword_spec(Kw k) {
    int i = static_cast<int>(k);
    // kCount is refused as well, since it is one past the last row.
    if (i < 0 || i >= static_cast<int>(Kw::kCount)) OXEXCEPT("lib/config/Keywords", "No keyword %d.", i);
    return kKeywords[i];
}

const KeywordSpec& stanza_key_spec(SKey k) {
    int i = static_cast<int>(k);
    if (i < 0 || i >= static_cast<int>(SKey::kCount)) OXEXCEPT("lib/config/Keywords", "No stanza key %d.", i);
    return kStanzaKeys[i];
}

const KeywordSpec* find_keyword(std::string_view name, Kw* id) {
    string upper = to_upper_copy(name);
    // Row names are in upper case, so "Max_Top_Dogs" becomes "MAX_TOP_DOGS" before the search.
    // find_stanza_key does no such folding.
    auto it = keyword_index().find(std::string(upper.view()));
    if (it == keyword_index().end()) return nullptr;
    if (id) *id = static_cast<Kw>(it->second);
    return &kKeywords[it->second];
}

const KeywordSpec* find_stanza_key(std::string_view name, SKey* id) {
    auto it = stanza_key_index().find(std::string(name));
    if (it == stanza_key_index().end()) return nullptr;
    // The caller's id is left untouched when the name is unknown.
    if (id) *id = static_cast<SKey>(it->second);
    return &kStanzaKeys[it->second];
}

bool is_stanza_key(std::string_view lower_name) { return find_stanza_key(lower_name) != nullptr; }

// "user_limits" gives 0 here although the table holds it: it is a key inside a class stanza, not a
// stanza type that can be written.
int stanza_type_code(std::string_view name) {
    for (const auto& t : kTypes)
        if (t.code != kStanzaUserInClass && equals_nocase(name, t.name)) return t.code;
    return 0;
}

const char* stanza_type_name(int type) {
    for (const auto& t : kTypes)
        if (t.code == type) return t.name;
    return "";
}

unsigned stanza_type_mask(int type) {
    for (const auto& t : kTypes)
        if (t.code == type) return t.mask;
    return 0;
}
