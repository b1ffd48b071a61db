/*
 * Answers one Torusline query: it decodes the request, picks a machine model by the kind asked
 * for, and sends back a flag, the model if there is one, and a closing record. A query for the
 * whole machine or for BPs refills the model kept by the host, while a query for partitions fills
 * a model built for that request alone. Either model is loaded and sent under its own write lock,
 * so the reply can't mix two loads. Once the request is decoded, each path that finds no model
 * still answers 0, so the client isn't left waiting.
 */
#include "cm/transactions/TlCmd.h"

#include <strings.h>

#include <memory>

#include "client/OxQuery.h"
#include "client/QueryParms.h"
#include "cm/torusline/cmTorusline.h"
#include "cm/transactions/TransactionHost.h"
#include "config/OxConfig.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "stream/OxStream.h"
#include "util/Ref.h"

namespace {

// A named array, because it is also the template argument of Ref below, and a string literal can't
// be one.
constexpr char kFn[] = "virtual void QueryTorusline::do_command()";
constexpr uint64_t kTlTrace = 0x20000;
constexpr unsigned kRouteTorusline = 0x38000096u;

// Holds a model's lock for write, traced as the daemon traces its locks.
class ModelHold {
  public:
    // Borrows the lock, so the model that owns it must outlive this object.
    explicit ModelHold(Semaphore& lock) : lock_(lock) {
        dprintfx(D_LOCKS, "LOCK: (%s) Attempting to lock %s for write.\n", kFn, "tl_query_machine.lock");
        lock_.p();
        dprintfx(D_LOCKS, "%s:  Got %s write lock.\n", kFn, "tl_query_machine.lock");
    }
    ~ModelHold() {
        dprintfx(D_LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", kFn,
                 "tl_query_machine.lock", "write", 0);
        lock_.v();
    }
    // A copy would release the same lock a second time in its destructor.
    ModelHold(const ModelHold&) = delete;
    ModelHold& operator=(const ModelHold&) = delete;

  private:
    Semaphore& lock_;
};

}  // namespace

void QueryTorusline::do_command() {
    OxStream& s = *stream_;
    dprintfx(kTlTrace, "Got Query Torus Line command\n");
    Ref<QueryParms, kFn> parms(new QueryParms(0));
    s.decode();
    Element* target = parms.get();
    if (!Element::route_decode(s, target) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "QueryTorusline cannot receive QueryParms.\n");
        // With no readable request there is no reply at all, not even the closing record.
        return;
    }
    initialize_for_usercommand(*parms);
    take_requester();
    flags_ = parms->query_flags_;
    // The list is chosen by kind: partition names for QUERY_PARTITION, BP names for the other
    // kinds.
    const Vector<string>& asked = flags_ == QUERY_PARTITION ? parms->partitions_ : parms->base_partitions_;
    names_.clear();
    for (int i = 0; i < asked.size(); ++i) names_.insert(asked[i]);
    s.encode();

    // The reply: 1 and the model, or 0 and an empty record; then the closing record.
    auto reply = [&s](TlMachine* model) {
        // The model goes out only if the flag and its record did, and the route flag is set just
        // around the model, so later records on this stream are routed without it.
        int ok = model ? 1 : 0;
        bool sent = s.route(ok) && s.endofrecord(TRUE);
        if (sent && model) {
            s.setRouteFlag(kRouteTorusline);
            sent = model->routeFastPath(s);
            s.setRouteFlag(0);
        }
        if (sent) s.endofrecord(TRUE);
    };

    TransactionHost* host = TransactionHost::the();
    const OxCluster* cluster = OxConfig::this_cluster();
    // A null host gives a null manager, and the branches below that use host are reached only with
    // a manager, so they don't test host again.
    cmTlManager* manager = host ? host->tlManager() : nullptr;
    if (!cluster || !cluster->torusline() || (manager && !manager->tlActive())) {
        dprintfx(D_ALWAYS, "%s: Torus Line is not enabled or is not active\n", kFn);
        reply(nullptr);
    } else if (!manager) {
        dprintfx(D_ALWAYS, "%s: Torus Line active but TlManager not initialized\n", kFn);
        reply(nullptr);
    } else if (flags_ == QUERY_ALL || flags_ == QUERY_BASE_PARTITION) {
        cmTlMachine* model = host->tlQueryMachine();
        if (!model) {
            reply(nullptr);
        } else {
            ModelHold hold(model->lock());
            // Only the first name is compared with "all", in any case: "ALL" sends the whole
            // machine, "R00, all" is restricted, and so is an empty list.
            const bool restrict = flags_ == QUERY_BASE_PARTITION &&
                                  !(names_.size() > 0 && ::strcasecmp(names_[0].c_str(), "all") == 0);
            const int rc = manager->loadResources(model, 2);
            manager->readBPDrainFile(model);
            if (rc != TlManager::kSuccess) {
                dprintfx(D_ALWAYS, "%s: ERROR loading TlMachine for Torus Line Query\n", kFn);
                reply(nullptr);
            } else {
                manager->getTlJobCounts(model->step_count_, model->running_step_count_);
                model->setLastUpdate();
                if (restrict) model->enableBPRoute(names_);
                reply(model);
                // The host's model outlives this request, so the name filter is lifted before the
                // lock goes; otherwise it would carry over to the next query.
                if (restrict) model->enableBPRoute();
            }
        }
    } else if (flags_ == QUERY_PARTITION) {
        const cmTlPartitionManager* partitions = host->tlPartitionManager();
        cmTlMachine* queryModel = host->tlQueryMachine();
        if (!partitions) {
            reply(nullptr);
        } else {
            auto model = std::make_unique<cmTlMachine>("tl_query_machine.lock", kRankTlQueryMachine);
            // Declared after the model, so it is destroyed first and the lock is released while
            // the model still exists.
            ModelHold hold(model->lock());
            const int rc = partitions->loadPartitions(model.get(), names_);
            // Set once when the daemon builds the models.
            if (queryModel) model->machine_name_ = queryModel->machine_name_;
            if (rc != TlManager::kSuccess) {
                dprintfx(D_ALWAYS, "%s: ERROR loading partitions for Torus Line Query\n", kFn);
                reply(nullptr);
            } else {
                reply(model.get());
            }
        }
    } else {
        reply(nullptr);
    }
    if (!s.endofrecord(TRUE)) dprintfx(D_ALWAYS, "%s: Failed to send endofrecord\n", kFn);
}
