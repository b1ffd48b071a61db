// The machine's summaries of its scheduling attributes, built on first use for the machine groups.
#include <algorithm>

#include "cm/records/cmMachine.h"
#include "job/Expr.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "machine/McmManager.h"
#include "machine/OxAdapter.h"
#include "machine/OxResource.h"
#include "machine/OxRunpolicy.h"
#include "machine/PCoreManager.h"
#include "util/TextHelpers.h"

namespace {

// Condenses a machine's scheduling attributes into small summaries, with a core sibling count and
// the START expression text beside them. Six getters share one pattern: an empty pointer in
// summaries means not built, so the getter fills a local object, stores it and returns a reference
// to it. A built summary does not follow later changes of the machine; cleanAllSummary has to drop
// it first, which also ends the life of references handed out earlier. The functions here take no
// lock, so the caller must keep calls on one machine apart.
constexpr const char* kSource = "cm/cmMachine";
constexpr uint64_t kGroupFlag = D_PRIO;  // bit 17

}  // namespace

// The map is stored only once complete, so an exception on the way leaves the pointer empty and
// the next call starts again. Of two resources with one name the later amount stays.
const ResourceListSummary_t& cmMachine::getResourceListSummary() {
    if (!summaries.resources) {
        auto s = std::make_unique<ResourceListSummary_t>();
        dprintfx(kGroupFlag, "Summary ResourceList on machine %s.\n", name().c_str());
        OxResourceList::cursor_t cur = nullptr;
        for (OxResource* r = resources().getFirstResource(cur); r; r = resources().getNextResource(cur)) {
            // RDMA is left out whatever its case, so machines that differ only in it get equal
            // resource summaries.
            if (strcasecmpx(r->name().c_str(), "RDMA") == 0) continue;
            (*s)[r->name()] = uint64_t(r->initial());
            dprintfx(kGroupFlag, "\t%s(%llu)\n", r->name().c_str(), (unsigned long long)r->initial());
        }
        summaries.resources = std::move(s);
    }
    return *summaries.resources;
}

const AdapterSummary& cmMachine::getAdapterSummary() {
    if (!summaries.adapters) {
        auto s = std::make_unique<AdapterSummary>();
        dprintfx(kGroupFlag, "Summary Adapter on machine %s.\n", name().c_str());
        // The pair counts ready adapters first and the others second: two ready and one not ready
        // on network 7 give fabrics[7] = {2, 1}.
        auto count = [&](OxSwitchAdapter& sw) {
            auto& slot = s->fabrics[uint64_t(sw.networkId())];
            (sw.ready() ? slot.first : slot.second) += 1;
        };
        UiList<OxAdapter>::cursor_t cur = nullptr;
        for (OxAdapter* a = adapters().list().next(cur); a; a = adapters().list().next(cur)) {
            // The order of the tests matters: the manager branch is reached only by an adapter
            // that answers to the switch type as well; any other is listed by name.
            if (!a->isType(kTypeSwitchAdapter)) {
                dprintfx(kGroupFlag, "\tnonSwitchAdp/striped %s\n", a->adapterName().c_str());
                s->names.push_back(a->adapterName());
            } else if (a->isType(kTypeAdapterManager)) {
                auto* mgr = dynamic_cast<OxAdapterManager*>(a);
                if (!mgr) {
                    OXEXCEPT(kSource, "adpMgr != __null");
                    continue;
                }
                // A manager is counted through its members. A member that is no switch adapter is
                // passed over without an exception.
                mgr->traverse([&](OxAdapter& member) {
                    if (auto* sw = dynamic_cast<OxSwitchAdapter*>(&member)) {
                        dprintfx(kGroupFlag, "\taggFabric %s->%s, netId = %llu, isReady = %c\n",
                                 mgr->adapterName().c_str(), sw->adapterName().c_str(),
                                 (unsigned long long)sw->networkId(), sw->ready() ? 'T' : 'F');
                        count(*sw);
                    }
                    return true;
                });
            } else {
                auto* sw = dynamic_cast<OxSwitchAdapter*>(a);
                if (!sw) {
                    OXEXCEPT(kSource, "swa != __null");
                    continue;
                }
                dprintfx(kGroupFlag, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n",
                         sw->adapterName().c_str(), (unsigned long long)sw->networkId(), sw->ready() ? 'T' : 'F');
                count(*sw);
            }
        }
        // Sorted so that list order does not show: the same names met in another order give an
        // equal list.
        std::sort(s->names.begin(), s->names.end());
        summaries.adapters = std::move(s);
    }
    return *summaries.adapters;
}

// A machine without an MCM manager gets an empty summary, which is stored too, so the getter still
// has an object to return.
const McmMgrSummary_t& cmMachine::getMcmMgrSummary() {
    if (!summaries.mcms) {
        auto s = std::make_unique<McmMgrSummary_t>();
        dprintfx(kGroupFlag, "Summary McmMgr on machine %s.\n", name().c_str());
        if (McmManager* mgr = mcmManager()) {
            UiList<OxMcm>::cursor_t cur = nullptr;
            for (OxMcm* mcm = mgr->mcms().list().next(cur); mcm; mcm = mgr->mcms().list().next(cur)) {
                OxMcmSummary one;
                one.numCpus = mcm->cpus().ones();
                for (OxAdapter* a : mcm->adapterList()) {
                    auto* sw = dynamic_cast<OxSwitchAdapter*>(a);
                    if (!sw) {
                        OXEXCEPT(kSource, "swa!=__null");
                        continue;
                    }
                    // Readiness plays no part here, unlike in the adapter summary. Adapters on
                    // networks 3, 3 and 5 end as ports[3] = 2 and ports[5] = 1.
                    one.ports[uint64_t(sw->networkId())] += 1;
                    dprintfx(kGroupFlag, "\tOxMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                             one.numCpus, (unsigned long long)sw->networkId(), one.ports[uint64_t(sw->networkId())],
                             sw->adapterName().c_str());
                }
                s->push_back(std::move(one));
            }
        }
        std::sort(s->begin(), s->end());
        summaries.mcms = std::move(s);
    }
    return *summaries.mcms;
}

const FeatureListSummary_t& cmMachine::getFeatureListSummary() {
    if (!summaries.features) {
        auto s = std::make_unique<FeatureListSummary_t>();
        dprintfx(kGroupFlag, "Summary FeatureList on machine %s.\n", name().c_str());
        const Vector<string>& features = get_feature_list();
        // The copy is what gets sorted; the machine's own list keeps its order. Duplicates stay
        // in.
        for (int i = 0; i < features.size(); ++i) s->push_back(features[i]);
        std::sort(s->begin(), s->end());
        summaries.features = std::move(s);
    }
    return *summaries.features;
}

const PoolListSummary_t& cmMachine::getPoolListSummary() {
    if (!summaries.pools) {
        auto s = std::make_unique<PoolListSummary_t>();
        dprintfx(kGroupFlag, "Summary PoolList on machine %s.\n", name().c_str());
        const Vector<int>& pools = get_pool_list();
        for (int i = 0; i < pools.size(); ++i) s->push_back(pools[i]);
        std::sort(s->begin(), s->end());
        summaries.pools = std::move(s);
    }
    return *summaries.pools;
}

const RunclassSummary_t& cmMachine::getRunclassSummary() {
    if (!summaries.runclasses) {
        auto s = std::make_unique<RunclassSummary_t>();
        dprintfx(kGroupFlag, "Summary Runclass on machine %s.\n", name().c_str());
        if (OxRunpolicy* policy = runpolicy()) {
            UiList<OxRunclass>::cursor_t cur = nullptr;
            for (OxRunclass* rc = policy->runclasses().list().next(cur); rc;
                 rc = policy->runclasses().list().next(cur)) {
                (*s)[rc->name()] = {rc->flags(), rc->maxStarters()};
                dprintfx(kGroupFlag, "\trunpolicy, <%s, %d, %d>\n", rc->name().c_str(), rc->flags(), rc->maxStarters());
            }
        }
        summaries.runclasses = std::move(s);
    }
    return *summaries.runclasses;
}

// Recomputed on each call; -1 stands for a machine without a core manager. The reference is to the
// member itself, so a later call or cleanAllSummary changes the value seen through it.
int& cmMachine::getPCoreMgrSiblingCnt() {
    PCoreManager* mgr = pcoreManager();
    pcoreSiblingCount = mgr ? mgr->getSiblingCnt() : -1;
    return pcoreSiblingCount;
}

const string& cmMachine::getSTARTExpr() {
    // Only a non-empty text counts as cached. A machine with no expression, or one that scan
    // cannot parse, is tried again at each call.
    if (!startExprText.empty()) return startExprText;
    OxRunpolicy* policy = runpolicy();
    if (policy && !policy->startExpr().empty()) {
        // The parsed form's text, so that two spellings of one expression compare equal.
        EXPR* e = scan(policy->startExpr().c_str());
        if (e) {
            startExprText = FormatExpression2(e);
            free_expr(e);
        }
    }
    return startExprText;
}

void cmMachine::doAllSummary() {
    getResourceListSummary();
    getAdapterSummary();
    getMcmMgrSummary();
    getFeatureListSummary();
    getPoolListSummary();
    getRunclassSummary();
    getPCoreMgrSiblingCnt();
    getSTARTExpr();
}

// The lambda is generic because the summaries differ in type. An empty pointer is skipped without
// a log line, so a second cleaning does nothing.
void clean_all_summaries(MachineSummaries& summaries, const char* owner, const string& name) {
    auto clean = [&](auto& p, const char* what) {
        if (!p) return;
        dprintfx(kGroupFlag, "clean %s %p on %s %s\n", what, static_cast<void*>(p.get()), owner, name.c_str());
        p.reset();
    };
    clean(summaries.resources, "ResourceListSummary");
    clean(summaries.adapters, "AdapterSummary");
    clean(summaries.mcms, "McmMgrSummary");
    clean(summaries.features, "FeatureListSummary");
    clean(summaries.pools, "PoolListSummary");
    clean(summaries.runclasses, "RunclassSummary");
}

// The sibling count and the expression text lie outside MachineSummaries, so the shared helper
// does not reach them.
void cmMachine::cleanAllSummary() {
    clean_all_summaries(summaries, "machine", name());
    pcoreSiblingCount = -1;
    startExprText = "";
}
