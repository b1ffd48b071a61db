// The partition search for one step: reuse first, then by name, size or shape; whole-BP shapes become
// wiring triples that the availability tests check; candidates are weighed by reuse weight.
#include "cm/torusline/TlSearch.h"

#include <cstdarg>
#include <cstdio>

#include "cm/torusline/TlFlags.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "util/VirtualSpaces.h"

namespace {

using tlflags::kTlSched;
using tlflags::kTlTrace;
// Debug flag for the traces of entering and leaving the search methods.
constexpr uint64_t kEntry = 0x40000000000ULL;
constexpr const char* kWhere = "int Hard::schedule_torusline(cmStep*, Accumulator*, int)";

const char* connText(int c) {
    return enum_to_string(static_cast<tl_connection_t>(c));
}

// Traces the exit with the line of the return.
int exiting(const char* op, int line, int r) {
    dprintfx(kEntry, "%s: Exiting(%d)\n", op, line);
    return r;
}
// A macro, because __LINE__ has to expand at the return itself; inside the function it would give
// the same number for each exit.
#define TL_EXIT(op, r) exiting(op, __LINE__, r)

// A candidate held by the search: one reference of its own.
cmTlPartition* newCandidate(cmTlMachine& m) {
    // The reference carries the same tag that drop gives back. A candidate ends either in drop or
    // in store.
    auto* p = new cmTlPartition(&m);
    p->get_ref("TlSearch");
    return p;
}
// Takes null, and clears the caller's pointer, so a second drop of the same variable does nothing.
void drop(cmTlPartition*& p) {
    if (p) p->rel_ref("TlSearch");
    p = nullptr;
}
// Moves the record's partition into the search (the search's reference replaces the record's).
cmTlPartition* takeFrom(TlSolution& acc) {
    cmTlPartition* p = acc.tlPartition();
    if (p) {
        // The search takes its reference before the record lets go; in the other order the
        // record's could be the last one and the partition would be gone.
        p->get_ref("TlSearch");
        acc.tlPartition(nullptr);
    }
    return p;
}
// Puts a held partition in the record; the search's reference passes to it.
void store(TlSolution& acc, cmTlPartition*& p) {
    // The record gets the partition before the search's reference is released, for the same reason
    // as in takeFrom. The caller's pointer is null afterwards.
    acc.tlPartition(p);
    drop(p);
}

}  // namespace

// Raises the request to the larger of the two minimums, then to a size that can be formed. With
// 512 c-nodes per BP and no higher minimum, 20 gives 32, 300 gives 512 and 600 gives 1024; a
// minimum of 128 turns 20 into 128. sOut receives the value before this rounding, which the
// callers use in their messages.
int TlSearch::allowedSize(int requested, int* sOut) const {
    int s = std::max(settings_.min_partition_size, m_.min_partition_size_);
    if (requested > s) s = requested;
    if (sOut) *sOut = s;
    for (int small : {16, 32, 64, 128, 256})
        if (s <= small) return small;
    // Whole BPs: the size the minimum settings make of the request, raised to whole BPs, so that a
    // minimum above one BP is kept too.
    const int c = bpSize();
    // Without a known BP size there is nothing to round to, and the division below would be by
    // zero.
    if (c <= 0) return s;
    return (s + c - 1) / c * c;
}

// Returns 0 with the chosen partition in acc, or -1. A partition name goes before a size and a
// size before a shape; a reusable partition is tried ahead of a size or shape when the step may
// use one.
int TlSearch::schedule_torusline(TlSearchStep& step, TlSolution& acc, int forReservation) {
    const TlRequest& rq = step.request();
    const char* id = rq.step_id.c_str();
    if (!settings_.enabled) {
        dprintfx(kTlSched,
                 "TL: schedule_torusline(%s) - No resource available. Torusline is not configured.\n", id);
        step.addReason("No resource available. Torusline is not configured.\n");
        return -1;
    }
    dprintfx(kEntry, "schedule_torusline: Entered\n");
    if (!settings_.active) {
        dprintfx(
            kTlSched,
            "TL: schedule_torusline(%s) - No resource available. Torusline is configured but not active.\n",
            id);
        step.addReason("No resource available. Torusline is configured but not active.\n");
        return TL_EXIT("schedule_torusline", -1);
    }
    if (dprintf_flag_is_set(kTlTrace)) {
        dprintfx(kTlTrace, "TL: schedule_torusline(%s) step requests the following:\n", id);
        dprintfx(kTlTrace, "TL:    - Partition : \"%s\"\n", rq.partition.c_str());
        dprintfx(kTlTrace, "TL:    - Size      : %d compute nodes\n", rq.size);
        dprintfx(kTlTrace, "TL:    - Shape     : %dx%dx%d BPs\n", rq.shape.x_, rq.shape.y_, rq.shape.z_);
        dprintfx(kTlTrace, "TL:    - Connection: %s\n", connText(rq.connection));
        dprintfx(kTlTrace, "TL:    - Rotate    : %s\n", rq.rotate ? "TRUE" : "FALSE");
        dprintfx(kTlTrace, "TL:    - Req       : %s\n", rq.requirements.c_str());
    }
    // The machine lock is taken before the manager's and both are released in reverse at the end.
    // Between here and there the outcome is kept in r rather than returned, because an early
    // return would leave the locks held.
    m_.lock().p_traced(kWhere);
    if (pm_) pm_->lock().p_traced(kWhere);

    int r = -1;
    // A reusable MESH held back while the ordinary search looks for a TORUS.
    cmTlPartition* setAside = nullptr;
    // Reuse is for HPC steps and not for reservations; the condition below narrows it further to a
    // start in the current space, 0, and to steps that name no partition. The interfering list is
    // cleared even if that second condition then fails.
    if (settings_.reuse && forReservation != 1 && rq.partition_type == TL_HPC) {
        step.clearInterfering();
        if (virtual_spaces()->currentSpace == 0 && rq.partition.empty() &&
            schedule_torusline_by_reusable_partition(step, acc) == 0) {
            cmTlPartition* found = acc.tlPartition();
            // A MESH of 512 c-nodes found for a PREFER_TORUS step is set aside and r stays -1, so
            // the search goes on; one of 64 is taken at once. takeFrom also empties the record,
            // leaving it free for the next result.
            if (rq.connection == TL_PREFER_TORUS && found->size_ > 128 && found->connection_ == TL_MESH) {
                setAside = takeFrom(acc);
            } else {
                r = 0;
            }
        }
    }
    if (r != 0) {
        if (!rq.partition.empty()) {
            const char* name = rq.partition.c_str();
            dprintfx(kTlTrace, "TL: Scheduling torusline step %s by Partition = \"%s\"\n", id, name);
            // The record may be known without its resources; loadResources is called only if they
            // are not loaded yet.
            cmTlPartition* p = pm_ ? pm_->getPartition(rq.partition) : nullptr;
            if (p && p->loaded) {
                dprintfx(kTlTrace, "TL: Partition \"%s\" is found in cmTlPartitionManager.\n", name);
            } else if (p && p->loadResources() == 0) {
                dprintfx(kTlTrace, "TL: Partition \"%s\" successfully loaded from database.\n", name);
            } else {
                dprintfx(D_ALWAYS, "TL: ERROR in %s: step %s requests partition %s but it is not found.\n",
                         kWhere, id, name);
                step.addReason(string::format("Requested partition %s not in QDB\n", name));
            }
            // Decided by the loaded flag rather than by the branch taken above, and p is tested
            // first because the name may have no record.
            r = p && p->loaded ? schedule_torusline_by_partition(step, acc, p, forReservation) : -1;
        } else if (rq.size > 0) {
            dprintfx(kTlTrace, "TL: Scheduling torusline step %s by size = %d c-nodes\n", id, rq.size);
            r = schedule_torusline_by_size(step, acc, forReservation);
        } else if (rq.shape.x_ > 0) {
            std::vector<Size3D> shapes;
            if (rq.rotate) {
                m_.addValidRotationsOf(rq.shape, shapes);
                // The order set here counts: the search stops at the first candidate that touches
                // no weighted component, and between equals the earlier one stays.
                m_.sortShapesByRotationPreference(shapes);
            } else {
                shapes.push_back(rq.shape);
            }
            dprintfx(kTlTrace, "TL: Scheduling torusline step %s by shape = %dx%dx%d BPs, rotate = %s\n", id,
                     rq.shape.x_, rq.shape.y_, rq.shape.z_, rq.rotate ? "YES" : "NO");
            r = schedule_torusline_by_shapes(step, shapes, acc, forReservation);
        } else {
            dprintfx(D_ALWAYS,
                     "TL: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                     kWhere, id);
            step.addReason("Job did not request partition/size/shape\n");
            r = -1;
        }
    }
    if (rq.connection == TL_PREFER_TORUS && setAside) {
        // The set-aside MESH wins over a failed search and over a newly built MESH, which would
        // need a boot; it gives way only to a TORUS. r is tested first because acc may hold no
        // partition after a failure.
        if (r == -1 || (r == 0 && acc.tlPartition()->connection_ == TL_MESH)) {
            dprintfx(
                kTlTrace,
                "TL: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can be used.\n", id,
                setAside->id_.c_str());
            store(acc, setAside);
        } else {
            drop(setAside);
        }
        // One of the two partitions is in the record on both branches, so the step has a solution
        // even if the search returned -1.
        r = 0;
    }
    // Released in the reverse order of taking.
    if (pm_) pm_->lock().v_traced(kWhere);
    m_.lock().v_traced(kWhere);
    return TL_EXIT("schedule_torusline", r);
}

int TlSearch::schedule_torusline_by_size(TlSearchStep& step, TlSolution& acc, int forReservation) {
    dprintfx(kEntry, "schedule_torusline_by_size: Entered\n");
    const TlRequest& rq = step.request();
    const char* id = rq.step_id.c_str();
    int s = 0;
    const int a = allowedSize(rq.size, &s);
    const int c = bpSize(), M = bpCount();
    // Whole BPs needed. With 512 c-nodes per BP an allowed size of 1024 gives 2, while 128 gives 0
    // and goes the small-partition way. An unknown BP size also gives 0.
    const int n = c > 0 ? a / c : 0;
    // The message quotes s, the request after the minimums, not the rounded a.
    if (n > M) {
        const string reason = string::format(
            "request more c-nodes than this machine physically contains (step req %d, tl has %d).\n", s,
            c * M);
        dprintfx(kTlSched, "TL: schedule_torusline_by_size: step %s %s", id, reason.c_str());
        step.addReason(reason);
        return TL_EXIT("schedule_torusline_by_size", -1);
    }
    if (n == 0) {
        dprintfx(kTlSched,
                 "TL: schedule_torusline_by_size: step = %s, size req = %d, actual = %d c-nodes (small "
                 "partition)\n",
                 id, s, a);
        const int r = schedule_torusline_by_small(step, a, acc, forReservation);
        return TL_EXIT("schedule_torusline_by_size", r);
    }
    std::vector<Size3D> shapes;
    // No table for n leaves the shapes empty, and schedule_torusline_by_shapes then ends with -1.
    // Rotations are added here without a look at the request's rotate flag, since a size says
    // nothing about orientation.
    const std::vector<Size3D>* table = m_.shapesOfSize(n);
    if (table)
        for (const Size3D& sh : *table) m_.addValidRotationsOf(sh, shapes);
    m_.sortShapesByRotationPreference(shapes);
    // Only for the trace below; the size of a partition built here comes from its own shape.
    const int rep = table && !table->empty() ? (*table)[0].product() * c : 0;
    dprintfx(kTlSched, "TL: schedule_torusline_by_size: step %s, size req=%d, allowed=%d, rep=%d c-nodes\n",
             id, s, a, rep);
    const int r = schedule_torusline_by_shapes(step, shapes, acc, forReservation);
    return TL_EXIT("schedule_torusline_by_size", r);
}

// Keeps the best candidate over the shapes. schedule_torusline_by_shape has already picked the
// best wiring for a shape, so the comparison here is between the winners of different shapes.
int TlSearch::schedule_torusline_by_shapes(TlSearchStep& step, std::vector<Size3D>& shapes, TlSolution& acc,
                                           int forReservation) {
    dprintfx(kEntry, "schedule_torusline_by_shapes: Entered\n");
    const TlRequest& rq = step.request();
    // schedule_torusline_by_shape knows just TORUS and MESH, so PREFER_TORUS is split into two
    // passes here.
    std::vector<tl_connection_t> passes;
    if (rq.connection == TL_PREFER_TORUS)
        passes = {TL_TORUS, TL_MESH};
    else
        passes = {static_cast<tl_connection_t>(rq.connection)};
    int r = -1;
    cmTlPartition* best = nullptr;
    bool anyCandidate = false;
    for (tl_connection_t conn : passes) {
        if (anyCandidate) break;  // the MESH pass only when TORUS produced nothing
        for (const Size3D& shape : shapes) {
            // r turns 0 when a candidate needs no reusable partition freed, or when reuse is off.
            // Nothing later could beat that, so the remaining shapes are skipped.
            if (r == 0) break;
            if (schedule_torusline_by_shape(step, shape, conn, acc, forReservation) != 0) continue;
            // Empties the record, so that the next shape can put its own result there while this
            // one is compared.
            cmTlPartition* cand = takeFrom(acc);
            if (!cand) continue;
            anyCandidate = true;
            if (evaluate_and_compare_torusline_solutions(cand, best, "schedule_torusline_by_shapes")) r = 0;
        }
    }
    // Success depends on best, not on r: r is still -1 when the candidates found all touch
    // weighted components, yet the best of them is a valid result.
    if (best) {
        store(acc, best);
        return TL_EXIT("schedule_torusline_by_shapes", 0);
    }
    dprintfx(kTlSched, "TL: schedule_torusline_by_shapes: no free resources available for step %s\n",
             rq.step_id.c_str());
    return TL_EXIT("schedule_torusline_by_shapes", -1);
}

int TlSearch::schedule_torusline_by_shape(TlSearchStep& step, const Size3D& shape, tl_connection_t connection,
                                          TlSolution& acc, int forReservation) {
    const int x = shape.x_, y = shape.y_, z = shape.z_;
    dprintfx(kTlSched, "TL: schedule_torusline_by_shape(%s, shape=%dx%dx%d, conn=%s)\n",
             step.request().step_id.c_str(), x, y, z, connText(connection));
    // Checked ahead of the wiring lookup below, which is limited to sides up to kTlMaxSide.
    if (x > kTlMaxSide || y > kTlMaxSide || z > kTlMaxSide) {
        dprintfx(
            kTlSched,
            "TL: schedule_torusline_by_shape: shape %dx%dx%d does not fit maximal OX lookup table size %d\n",
            x, y, z, kTlMaxSide);
        step.addReason(
            string::format("Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", x, y,
                           z, kTlMaxSide));
        return -1;
    }
    // PREFER_TORUS and other values have to be resolved by the caller before they get here.
    if (connection != TL_MESH && connection != TL_TORUS) {
        dprintfx(kTlSched,
                 "TL: schedule_torusline_by_shape: don't know how to handle connection %s in this method\n",
                 connText(connection));
        step.addReason(string::format("Requested connection %s can not be handled (internal error).\n",
                                      connText(connection)));
        return -1;
    }
    const Size3D& ms = m_.machine_size_;
    // Compares axis by axis, so a rotated shape has to come in as a shape of its own. Sides of
    // zero or less are refused here as well.
    if (x > ms.x_ || y > ms.y_ || z > ms.z_ || x < 1 || y < 1 || z < 1) {
        const string reason =
            string::format("shape %dx%dx%d does not fit machine %dx%dx%d.\n", x, y, z, ms.x_, ms.y_, ms.z_);
        dprintfx(kTlSched, "TL: schedule_torusline_by_shape: %s", reason.c_str());
        step.addReason(reason);
        return -1;
    }
    // The possible wirings of one axis for the wanted length. A dimension without a list means
    // that no partition of this shape can be wired.
    const std::vector<cmTlWiring>* sx = m_.wirings(connection, TL_DIM_X, x);
    const std::vector<cmTlWiring>* sy = m_.wirings(connection, TL_DIM_Y, y);
    const std::vector<cmTlWiring>* sz = m_.wirings(connection, TL_DIM_Z, z);
    if (!sx || !sy || !sz) return -1;
    if (dprintf_flag_is_set(kTlTrace)) {
        for (size_t i = 0; i < sx->size(); ++i)
            dprintfx(kTlTrace, "TL: solX[%d]=%s\n", static_cast<int>(i), (*sx)[i].toString(false).c_str());
        for (size_t i = 0; i < sy->size(); ++i)
            dprintfx(kTlTrace, "TL: solY[%d]=%s\n", static_cast<int>(i), (*sy)[i].toString(false).c_str());
        for (size_t i = 0; i < sz->size(); ++i)
            dprintfx(kTlTrace, "TL: solZ[%d]=%s\n", static_cast<int>(i), (*sz)[i].toString(false).c_str());
    }
    // Only for the TORUS of a reservation. The same flag goes to check_solution and to setWiring,
    // so the wires that were checked are the ones the partition gets.
    const bool extra = forReservation == 1 && connection == TL_TORUS;
    int r = -1;
    cmTlPartition* best = nullptr;
    const bool weigh = weighs();
    // Tries the combinations of one wiring per axis: lists of 2, 3 and 4 give up to 24 checks. The
    // breaks on r leave the three loops as soon as a candidate cannot be bettered.
    for (const cmTlWiring& cwx : *sx) {
        for (const cmTlWiring& cwy : *sy) {
            for (const cmTlWiring& cwz : *sz) {
                if (r == 0) break;
                // The two calls below take plain references, while the lists are const. These are
                // the machine's own entries, not copies, so anything written to them outlasts this
                // search; the machine lock taken in schedule_torusline covers that.
                auto& wx = const_cast<cmTlWiring&>(cwx);
                auto& wy = const_cast<cmTlWiring&>(cwy);
                auto& wz = const_cast<cmTlWiring&>(cwz);
                if (m_.check_solution(wx, wy, wz, step, forReservation, extra) != 0) continue;
                // Created only after the check has passed, so a refused combination leaves no
                // candidate to release.
                cmTlPartition* cand = newCandidate(m_);
                cand->setWiring(wx, wy, wz, extra);
                cand->id_ = string();
                cand->connection_ = connection;
                cand->small_ = 0;
                cand->setDefaultParameters();
                // After the defaults, which would make every new partition HPC.
                cand->partition_type_ = static_cast<tl_partition_type_t>(step.request().partition_type);
                cand->shape_ = Size3D(x, y, z);
                // A 2x1x1 shape with 512 c-nodes per BP gives 1024.
                cand->size_ = x * y * z * bpSize();
                // Has to come after setWiring, because the vector is gathered from the BPs and
                // wires that setWiring adds.
                if (weigh) cand->compute_reuse_weight_vector();
                // Takes over the candidate: afterwards cand is null, and the partition is either
                // in best or released.
                if (evaluate_and_compare_torusline_solutions(cand, best, "schedule_torusline_by_shape"))
                    r = 0;
            }
            if (r == 0) break;
        }
        if (r == 0) break;
    }
    // No combination passed the check. With a best at hand the result is 0 even if r never became
    // 0.
    if (!best) return -1;
    store(acc, best);
    return 0;
}

int TlSearch::schedule_torusline_by_partition(TlSearchStep& step, TlSolution& acc, cmTlPartition* p,
                                              int forReservation) {
    static const char* kOp = "schedule_torusline_by_partition";
    dprintfx(kEntry, "schedule_torusline_by_partition: Entered\n");
    const TlRequest& rq = step.request();
    const char* pid = p->id_.c_str();
    // The line is passed in so that the exit trace points to the refusing return; __LINE__ in here
    // would be the same for them all.
    auto refuse = [&](const string& reason, int line) {
        dprintfx(kTlSched, "TL: %s: %s", kOp, reason.c_str());
        step.addReason(reason);
        return exiting(kOp, line, -1);
    };
    // Reusable partitions are handed out by the reuse search alone, so naming one is refused
    // before anything else is checked.
    if (p->own_partition) {
        dprintfx(kTlSched, "TL: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n",
                 kOp, rq.step_id.c_str(), pid);
        step.addReason(string::format("Explicitly requested reusable partition %s. Not allowed.\n", pid));
        return TL_EXIT(kOp, -1);
    }
    // A reservation's search checks the reservation's owner, unless an administrator reserves.
    const string& user = forReservation == 1 ? rq.reserver : rq.owner;
    // A step's own search checks its owner; a reservation's search checks the reserver, and skips
    // the check if the reserver is an administrator.
    const bool checked = forReservation != 1 || !rq.reserver_is_administrator;
    if (checked && !p->checkUser(user))
        return refuse(string::format("User \"%s\" is not allowed to use requested partition \"%s\".\n",
                                     user.c_str(), pid),
                      __LINE__);
    // An external job refuses the partition only while no step is bound to it. With a step bound,
    // the requirements test below decides.
    if (!p->external_job.empty() && !p->step)
        return refuse(string::format("Requested partition %s is busy running an external job %s.\n", pid,
                                     p->external_job.c_str()),
                      __LINE__);
    // A small partition is a set of node cards within a single BP; a record without cards or with
    // another number of BPs is refused before its needs are marked on the machine.
    if (p->small_) {
        if (p->node_cards.empty())
            return refuse(
                string::format("Requested small partition \"%s\" has no nodecards assigned.\n", pid),
                __LINE__);
        if (p->bps.size() != 1)
            return refuse(
                string::format("Requested small partition \"%s\" has %d BPs assigned (must have 1).\n", pid,
                               static_cast<int>(p->bps.size())),
                __LINE__);
    }
    // Puts the needs of p on the machine's marks, which the test in the next line then checks.
    m_.initializeRequirementsOnResources(p);
    if (m_.test_schedule_with_requirements(step, p, false, forReservation, forReservation == 1) != 0)
        return refuse(
            string::format("Partition \"%s\" needs component that is not usable at the moment.\n", pid),
            __LINE__);
    // The HTC road changes the control system only for a start now: never for a later time point (a top
    // dog) or a reservation.
    const bool startNow = virtual_spaces()->currentSpace == 0 && forReservation != 1;
    if (rq.partition_type != TL_HPC) {
        // A search for a later time point passes without touching the boot type, so the partition
        // is reported as available while its type is still unchanged.
        if (startNow) {
            if (p->setPartitionTypeForHTC(static_cast<tl_partition_type_t>(rq.partition_type)) != 0)
                return refuse(string::format("Failed to set specified boot type to partition \"%s\".\n", pid),
                              __LINE__);
        }
        // Users, owner and image are set up only for a FREE partition, before createPartition
        // boots it. One in another state gets no more than the type change above.
        if (startNow && p->state_ == TL_PARTITION_FREE) {
            bool ok = p->ClearUsers() == 0;
            for (const string& u : rq.users) {
                if (!ok) break;
                // The word ALL is no user name and is not added. Only a list with no entries makes
                // the step's owner the user.
                if (u == "ALL") continue;
                ok = p->addUser(u) == 0;
            }
            if (ok && rq.users.empty()) ok = p->addUser(rq.owner) == 0;
            if (ok) ok = p->setOwner(rq.owner) == 0;
            // This call reports with the bridge's status code, unlike its neighbours, which return
            // 0 on success. The chain of ok stops at the first failure, so createPartition runs
            // only after the earlier steps have succeeded.
            if (ok) ok = p->SetImageForHTC() == TlManager::kSuccess;
            if (ok) ok = p->createPartition() == 0;
            if (!ok)
                return refuse(string::format("Failed to boot partition \"%s\" in the specified mode.\n", pid),
                              __LINE__);
            // Recorded only after the boot request was accepted; a partition that was not FREE
            // does not come through here.
            step.recordPartitionType(p->partition_type_);
        }
    } else if (weighs()) {
        // The named partition is the only candidate and is compared with nothing here; the vector
        // just describes which weighted partitions it touches.
        p->compute_reuse_weight_vector();
    }
    acc.tlPartition(p);
    dprintfx(kTlSched, "TL: %s: partition \"%s\" is available for step \"%s\".\n", kOp, pid,
             rq.step_id.c_str());
    return TL_EXIT(kOp, 0);
}

// Returns true when the search can stop. On each path cur is null afterwards: its reference has
// moved to best or been released, so the caller must not use or drop it again.
bool TlSearch::evaluate_and_compare_torusline_solutions(cmTlPartition*& cur, cmTlPartition*& best,
                                                        const char* caller) {
    // With reuse off no candidate is better than another, so the first one found is final.
    if (!settings_.reuse) {
        drop(best);
        best = cur;
        cur = nullptr;
        dprintfx(kTlTrace, "TL: %s: solution found!\n", caller);
        return true;
    }
    // No weighted component is touched, so no idle partition would have to be freed. This beats an
    // earlier best whatever its weights were.
    if (cur->reuse_weight_vector.empty()) {
        dprintfx(kTlTrace, "TL: %s: cur solution not interfering with reusable partitions! Will use it.\n",
                 caller);
        drop(best);
        best = cur;
        cur = nullptr;
        return true;
    }
    const string cs = cur->reuse_weight_vector_string();
    // The first candidate with weights is kept but the answer is false, so the search goes on for
    // a better one.
    if (!best) {
        dprintfx(kTlTrace, "TL: %s: cur reuse_weight_vector=%s; remembered cur.\n", caller, cs.c_str());
        best = cur;
        cur = nullptr;
        return false;
    }
    const string bs = best->reuse_weight_vector_string();
    // Asked of best, with cur as the argument: true means that cur is preferred. A best of {1, 4}
    // gives way to a cur of {1, 3}, while an equal cur is dropped and the earlier find stays.
    if (best->compare_reuse_weight_vector(cur)) {
        dprintfx(kTlTrace, "TL: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", caller,
                 cs.c_str(), bs.c_str());
        drop(best);
        best = cur;
        cur = nullptr;
        return false;
    }
    dprintfx(kTlTrace, "TL: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", caller,
             cs.c_str(), bs.c_str());
    drop(cur);
    return false;
}

// ---- the partition's BPs, wires and switch settings from three wirings ----

void cmTlPartition::setWiring(cmTlWiring& wx, cmTlWiring& wy, cmTlWiring& wz, bool extraSplitWires) {
    // Adds to the lists of BPs, wires and switches without clearing them, so it is meant for a
    // newly made partition, as in schedule_torusline_by_shape. With a machine of another class
    // nothing is added.
    auto* m = dynamic_cast<cmTlMachine*>(machine);
    if (!m) return;
    // The positions along each axis whose bits are set in the masks; the partition is made of the
    // BPs where the three sets cross.
    const std::vector<int> xs = tlPositions(wx.bp_mask), ys = tlPositions(wy.bp_mask),
                           zs = tlPositions(wz.bp_mask);
    if (dprintf_flag_is_set(kTlTrace)) {
        dprintfx(kTlTrace, "TL: cmTlPartition::setWiring() wiringX = %s\n", wx.toString(false).c_str());
        dprintfx(kTlTrace, "TL: cmTlPartition::setWiring() wiringY = %s\n", wy.toString(false).c_str());
        dprintfx(kTlTrace, "TL: cmTlPartition::setWiring() wiringZ = %s\n", wz.toString(false).c_str());
    }
    // The BPs are numbered with x running fastest, then y, then z: on a 4x2x2 machine, position
    // (1,1,1) is 1 + 4 + 8 = 13.
    const int X = m->machine_size_.x_, Y = m->machine_size_.y_;
    for (int x : xs)
        for (int y : ys)
            for (int z : zs)
                if (cmTlBP* bp = m->bpAt(x + X * y + X * Y * z)) {
                    bps.push_back(bp);
                    bp_names_.insert(bp->name_);
                }
    // Extra split wires concern the X axis alone; Y and Z use the order stored in their wirings.
    std::vector<int> xOrder;
    if (extraSplitWires)
        m->wireOrderWithExtraSplitWires(wx, xs, &xOrder);
    else
        xOrder = wx.wire_order;
    // Adds the wires of one machine line. The two numbers are the fixed coordinates on the other
    // axes, and order holds indexes into that line.
    auto line = [&](int dim, int a, int b, const std::vector<int>& order) {
        const std::vector<cmTlWire*>* l = m->wireLine(dim, a, b);
        if (!l) return;
        // Indexes outside the line and empty places are left out first, so the pairing below meets
        // only real wires.
        std::vector<cmTlWire*> ws;
        for (int k : order)
            if (k >= 0 && static_cast<size_t>(k) < l->size() && (*l)[static_cast<size_t>(k)])
                ws.push_back((*l)[static_cast<size_t>(k)]);
        // Neighbours in the order share a switch setting: wires a, b, c give the pairs a-b and
        // b-c. A single wire gives none.
        for (size_t k = 1; k < ws.size(); ++k) updateSwitches(ws[k - 1], ws[k]);
        for (cmTlWire* w : ws) {
            wires.push_back(w);
            wire_names_.insert(w->name_);
        }
    };
    // One line per pair of positions on the other two axes. For 2x1x3 BPs that makes 2 lines along
    // Z, 6 along Y and 3 along X.
    for (int x : xs)
        for (int y : ys) line(TL_DIM_Z, x, y, wz.wire_order);
    for (int x : xs)
        for (int z : zs) line(TL_DIM_Y, x, z, wy.wire_order);
    for (int y : ys)
        for (int z : zs) line(TL_DIM_X, y, z, xOrder);
    // The walk over the switches serves the trace only, so it is skipped when the flag is off.
    if (dprintf_flag_is_set(kTlSched)) {
        UiList<TlSwitch>::cursor_t cur = nullptr;
        for (TlSwitch* s = switches_.list().next(cur); s; s = switches_.list().next(cur))
            dprintfx(kTlSched, "TL: cmTlPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n",
                     s->name_.c_str(), s->bp_id_.c_str(), enum_to_string(s->dimension_));
    }
}
