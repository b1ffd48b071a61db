// The current cluster's parsed settings.
#include "machine/OxCluster.h"

#include <strings.h>

#include "job/Expr.h"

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

OxCluster::OxCluster(Settings settings) : s_(std::move(settings)), scheduler_type_(scheduler_of(s_.scheduler_type_text)) {
    // The configuration reader has checked both statements; an unparsable one stays unset.
    if (has_sysprio()) sysprio_expr_ = scan(sysprio_statement().c_str());
    if (has_machprio()) machprio_expr_ = scan(machprio_statement().c_str());
}

OxCluster::~OxCluster() {
    free_expr(sysprio_expr_);
    free_expr(machprio_expr_);
}

void OxCluster::set_sysprio(EXPR* e) {
    if (e == sysprio_expr_) return;
    free_expr(sysprio_expr_);
    sysprio_expr_ = e;
}

void OxCluster::set_machprio(EXPR* e) {
    if (e == machprio_expr_) return;
    free_expr(machprio_expr_);
    machprio_expr_ = e;
}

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
