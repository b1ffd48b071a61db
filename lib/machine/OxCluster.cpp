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

OxCluster::OxCluster(Settings settings)
    : s_(std::move(settings)),
      scheduler_type_(scheduler_of(s_.scheduler_type_text)),
      network_id_lock_("networkid_list", kRankLeaf) {
    // The configuration reader has checked both statements; an unparsable one stays unset.
    if (has_sysprio()) sysprio_expr_ = scan(sysprio_statement().c_str());
    if (has_machprio()) machprio_expr_ = scan(machprio_statement().c_str());
    for (const FloatingResource& f : s_.floating_resources) {
        if (resources_.getResource(f.name)) continue;
        OxResource* r = resources_.addResource(f.name, f.amount);
        if (f.all) r->setFlag(OxResource::kAll, true);
    }
    for (unsigned long id : s_.network_ids) network_ids_.insert(id);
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

int64_t OxCluster::releaseResources(const string& stepId, OxResourceList& machineResources, int resourceType) {
    int64_t given = 0;
    OxResourceList::cursor_t cur = nullptr;
    for (OxResource* r = machineResources.getFirstResource(cur); r; r = machineResources.getNextResource(cur))
        if (r->resourceType() == resourceType) given += r->deleteUsage(stepId);
    return given;
}
