// Who may use a class, from its stanza's lists.
#include "config/ClassAccess.h"

#include <vector>

#include "config/Keywords.h"
#include "config/OxConfig.h"
#include "config/Stanza.h"

namespace {

bool listed(const std::vector<string>& list, const string& name) {
    for (const string& n : list)
        if (n == name) return true;
    return false;
}

// An empty include list lets everyone in; the exclude list keeps its names out.
bool open_to(const string& name, const string& className, const OxConfig& config, SKey include, SKey exclude) {
    static constexpr const char* kTag = "ClassAccess";
    Stanza* cls = config.get_stanza(className, kStanzaClass, kTag);
    if (!cls) return true;
    const std::vector<string>& in = cls->get_list(include);
    const bool open = (in.empty() || listed(in, name)) && !listed(cls->get_list(exclude), name);
    cls->rel_ref(kTag);
    return open;
}

}  // namespace

bool parse_user_in_class(const string& user, const string& className, const OxConfig& config) {
    return open_to(user, className, config, SKey::include_users, SKey::exclude_users);
}

bool parse_group_in_class(const string& group, const string& className, const OxConfig& config) {
    return open_to(group, className, config, SKey::include_groups, SKey::exclude_groups);
}
