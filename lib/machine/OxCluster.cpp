// The current cluster's parsed settings.
#include "machine/OxCluster.h"

#include <strings.h>

namespace {

SchedulerType scheduler_of(const string& text) {
    if (strcasecmp(text.c_str(), "BACKFILL") == 0) return kSchedulerBackfill;
    if (strcasecmp(text.c_str(), "API") == 0) return kSchedulerApi;
    return kSchedulerHoldAndDefer;
}

const string* find_rule(const std::map<string, string>& rules, const string& name) {
    auto it = rules.find(name);
    return it == rules.end() ? nullptr : &it->second;
}

}  // namespace

OxCluster::OxCluster(Settings settings) : s_(std::move(settings)), scheduler_type_(scheduler_of(s_.scheduler_type_text)) {}

string OxCluster::sysprio_statement() const { return has_sysprio() ? "SYSPRIO = " + s_.sysprio : string(); }

string OxCluster::machprio_statement() const { return has_machprio() ? "MACHPRIO = " + s_.machprio : string(); }

bool OxCluster::is_admin(const string& name) const {
    for (const string& a : s_.admins)
        if (a == name) return true;
    return false;
}

const string* OxCluster::start_class(const string& class_name) const { return find_rule(s_.start_class, class_name); }

const string* OxCluster::preempt_class(const string& class_name) const {
    return find_rule(s_.preempt_class, class_name);
}
