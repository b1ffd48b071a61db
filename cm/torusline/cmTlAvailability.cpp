// Whether the parts a partition would occupy can serve the step being scheduled over the range of time
// points under test: each part's state, drain mark, class, reservation books and marks, and use. Every test
// answers 0 for usable and 1 for not; the first refusal's reason goes to the step.
#include <cstdarg>
#include <cstdio>
#include <type_traits>

#include "cm/torusline/TlFlags.h"
#include "cm/torusline/cmTlMachine.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "util/VirtualSpaces.h"

namespace {

using tlflags::kTlSched;
using tlflags::kTlTrace;

// Tells the step the reason, with the dash line under flag when asked for.
int refuse(const TlStepCheck& step, const string& reason, uint64_t dashFlag = kTlTrace, bool dash = true) {
    // The text goes through "%s" instead of serving as the format, because the part names in it
    // may hold percent signs. The dash line does not depend on whether the step's reasons are
    // muted.
    if (dash) dprintfx(dashFlag, "TL: test_schedule_with_requirements() - %s", reason.c_str());
    step.addReason(reason);
    return 1;
}

// The same with the reason built by make(): a search refuses many candidates whose reasons are thrown
// away, so the text is built only when it is kept or logged.
template <class Make>
requires std::is_invocable_r_v<string, Make>
int refuse(const TlStepCheck& step, Make&& make, uint64_t dashFlag = kTlTrace, bool dash = true) {
    // The text is skipped when the step keeps no reasons and no dash line would come out. With
    // dash false, a muted step skips make() even while the trace flag is on, since the flag
    // matters here for the dash line alone.
    if (step.reasonsMuted() && !(dash && dprintf_flag_is_set(dashFlag))) {
        step.noteMutedReason();
        return 1;
    }
    // make() yields a string, which is not callable, so the constraint rules this template out and
    // the call reaches the overload above instead of recursing. make() has run by the time this
    // returns, which is why callers may capture their locals by reference.
    return refuse(step, make(), dashFlag, dash);
}

// A part refused for its use is only set aside for a top dog when the range starts at V0, reaches later
// points and the part is free now.
bool setAsideForTopDog(bool freeAtV0) {
    // Example: with currentSpace 0, lastSpace 3 and the part free at V0, the use that refused it
    // lies later, so it counts as set aside. With lastSpace 0, or with currentSpace 2, the same
    // part is reported busy. This picks the wording; the part is refused in both cases.
    const VirtualSpaces* vs = virtual_spaces();
    return vs->currentSpace == 0 && vs->lastSpace >= 1 && freeAtV0;
}

// A wire refused for its use: set aside for a top dog or busy (no dash line: the caller logged why).
int refuseWireInUse(const TlStepCheck& step, const char* n, bool freeAtV0) {
    // Serves the wire's schedule test and its check_solution(), which both log the book's value
    // first. The caller reads the book at V0 and passes the answer in.
    return refuse(
        step,
        [&] {
            return setAsideForTopDog(freeAtV0) ? string::format("Wire \"%s\" is set aside for top-dog.\n", n)
                                               : string::format("Wire \"%s\" is busy.\n", n);
        },
        kTlTrace, false);
}

// testVirtual() is true when the book passes, hence the negation. The callers refuse on true
// whatever held, mode or anyState say.
bool reservedInRange(const ResourceAmount<int>& book) {
    return !book.testVirtual(1, 1);
}

// The cast selects the component-state form of enum_to_string(), which is also called in this code
// for quarters, partition states and partition types.
const char* stateText(int s) {
    return enum_to_string(static_cast<tl_component_state_t>(s));
}

}  // namespace

// ---- parts ----

int cmTlBP::test_schedule_with_requirements(cmTlPartition* p, bool held, const TlStepCheck& step, int mode,
                                            bool anyState) {
    // A null partition counts as not small, so the stricter whole-BP rules apply to it. The
    // earliest test that fails decides the reason, so the order below sets what a user is told
    // about a BP with several troubles.
    const bool small = p && p->small_ != 0;
    const char* n = name_.c_str();
    if (state_ != TL_COMPONENT_UP) {
        if (small) {
            // A small partition takes some node cards of the BP, and the machine's walk tests
            // those cards by their own state. A BP that is not UP therefore gives a warning here
            // and no refusal, and mode 1 drops the warning too.
            if (mode != 1)
                dprintfx(kTlTrace,
                         "TL: test_schedule_with_requirements() - WARNING! cmTlBP is not UP (BP=\"%s\" "
                         "state=\"%s\")\n",
                         n, stateText(state_));
        } else if (!anyState) {
            // A partition that needs the whole BP needs it UP, unless anyState is set. That flag
            // waives this one test: requirements, drain list, class, reservations and use still
            // count.
            return refuse(step, [&] {
                return string::format("BP \"%s\" is not UP (state=\"%s\").\n", n, stateText(state_));
            });
        }
    }
    if (!step.tlRequirementsSatisfied(this))
        return refuse(step,
                      [&] { return string::format("BP \"%s\" does not pass tl_requirements check.\n", n); });
    // Small partitions get no exception here: a drained BP is refused for them although the drain
    // mark is on the BP and not on their cards.
    if (drained_) return refuse(step, [&] { return string::format("BP \"%s\" is on drain list.\n", n); });
    // hasClass() is asked first, so canUseBP() is not called for a step without a class; such a
    // step is refused.
    if (!step.hasClass() || !step.canUseBP(name_))
        return refuse(step, [&] { return string::format("BP \"%s\" cannot be used by job class.\n", n); });
    // A reservation on part of the BP blocks a partition that needs all of it. A small one may fit
    // beside the reserved part, and a reserved card refuses it through its own book.
    if (reservedInRange(reserved_whole) || (!small && reservedInRange(reserved_part)))
        return refuse(step,
                      [&] { return string::format("BP \"%s\" is set aside for advance reservation.\n", n); });
    // The reverse of the test above: a step that names a reservation has to stay on parts marked
    // as included. For a small partition a BP included in part is enough, because its cards carry
    // marks of their own. Mode 1 skips this.
    if (step.namesReservation() && mode != 1 && !reservation_include && !(small && reservation_include_part))
        return refuse(
            step, [&] { return string::format("BP \"%s\" is not included in advance reservation.\n", n); });
    // The requirements are the marks set by increaseRequirementsOnResources() and its counterpart.
    // The virtual amounts are the use already in the time-point books.
    const int exReq = exclusive.getAmountRequirement(), ruReq = steps_running.getAmountRequirement();
    const int exVirt = exclusive.getVirtual(), ruVirt = steps_running.getVirtual();
    // held excuses use already in the books but not a pending mark on exclusive. Small partitions
    // share a BP, so steps_running is ignored for them: exReq 0, exVirt 0, ruReq 1 and ruVirt 2
    // pass for a small partition and fail for one that wants the whole BP.
    if (exReq == 0 && (small || ruReq <= 0) && (held || (exVirt == 0 && (small || ruVirt <= 0)))) return 0;
    dprintfx(kTlTrace,
             "TL: test_schedule_with_requirements() - cmTlBP::exclusive overbooked (BP=\"%s\" "
             "have_this_resource=%d exclusive_req=%d exclusive_virtual=%d steps_running_req=%d "
             "steps_running_virtual=%d small_partition=%d)\n",
             n, held, exReq, exVirt, ruReq, ruVirt, small);
    // Looks at V0 alone and leaves held out, because it chooses between the two reasons and has no
    // part in the decision.
    const bool freeNow = exclusive.getVirtual(0) == 0 && (small || steps_running.getVirtual(0) == 0);
    return refuse(
        step,
        [&] {
            return setAsideForTopDog(freeNow) ? string::format("BP \"%s\" is set aside for top-dog.\n", n)
                                              : string::format("BP \"%s\" is busy.\n", n);
        },
        kTlTrace, false);
}

int cmTlNodeCard::test_schedule_with_requirements(cmTlPartition* p, bool held, const TlStepCheck& step,
                                                  int mode, bool anyState) {
    // Below 32 the partition lives on I/O nodes and shares the card with others, so this flag
    // plays the role that small plays for a BP. A null partition gets the whole-card rules.
    const bool under32 = p && p->size_ < 32;
    const char* n = name_.c_str();
    const char* q = enum_to_string(quarter_);
    const char* b = bp_name_.c_str();
    // Unlike a BP, which warns for a small partition, a card that is not UP refuses partitions
    // below card size as well. anyState is the way past this test.
    if (state_ != TL_COMPONENT_UP && !anyState)
        return refuse(step, [&] {
            return string::format(
                "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not UP at the moment "
                "(state=\"%s\").\n",
                n, q, b, stateText(state_));
        });
    // A partly reserved card is closed to a partition that takes the whole card. One below 32 goes
    // on, and the I/O nodes it uses answer for their own reservations.
    if (reservedInRange(reserved_whole) || (!under32 && reservedInRange(reserved_part)))
        return refuse(step, [&] {
            return string::format(
                "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for advance reservation.\n", n, q,
                b);
        });
    if (step.namesReservation() && mode != 1 && !reservation_include &&
        !(under32 && reservation_include_part))
        return refuse(step, [&] {
            return string::format(
                "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not included in advance reservation.\n", n, q,
                b);
        });
    const int exReq = exclusive.getAmountRequirement(), ruReq = steps_running.getAmountRequirement();
    const int exVirt = exclusive.getVirtual(), ruVirt = steps_running.getVirtual();
    // Example: a partition of size 16 meets a card with exReq 0, exVirt 0 and ruVirt 1. It passes,
    // because the running step may sit on other I/O nodes, and a clash on the same node shows in
    // that node's exclusive book. A partition of size 32 fails on these numbers unless it is held.
    if (exReq == 0 && (under32 || ruReq <= 0) && (held || (exVirt == 0 && (under32 || ruVirt <= 0))))
        return 0;
    dprintfx(kTlTrace,
             "TL: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked (NodeCard=%s BP=%s "
             "have_this_resource=%d exclusive_req=%d exclusive_virtual=%d steps_running_req=%d "
             "steps_running_virtual=%d smallerThanNodeCard=%d)\n",
             n, b, held, exReq, exVirt, ruReq, ruVirt, under32);
    const bool freeNow = exclusive.getVirtual(0) == 0 && (under32 || steps_running.getVirtual(0) == 0);
    return refuse(
        step,
        [&] {
            return setAsideForTopDog(freeNow)
                       ? string::format(
                             "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for top-dog.\n", n, q,
                             b)
                       : string::format("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is busy.\n", n, q, b);
        },
        kTlTrace, false);
}

// The last parameter keeps the call in line with the other parts; it is unnamed because no test in
// this body depends on it.
int cmTlIONode::test_schedule_with_requirements(bool held, const TlStepCheck& step, int mode, bool) {
    const char* n = name_.c_str();
    const char* c = node_card_id_.c_str();
    // An I/O node is the smallest part tested, so there is no partial book or partial inclusion
    // mark to weigh, as there is for cards and BPs.
    if (reservedInRange(reserved_whole))
        return refuse(step, [&] {
            return string::format("IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n", n, c);
        });
    if (step.namesReservation() && mode != 1 && !reservation_include)
        return refuse(step, [&] {
            return string::format("IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n", n,
                                  c);
        });
    const int exReq = exclusive.getAmountRequirement(), exVirt = exclusive.getVirtual();
    // Example: exVirt 1 passes when held, since that use is put down to the partition being kept.
    // exReq 1 fails whether held or not, since it is demand marked but not yet cleared.
    if (exReq == 0 && (held || exVirt == 0)) return 0;
    dprintfx(kTlTrace,
             "TL: test_schedule_with_requirements() - cmTlIONode::exclusive overbooked (IONode=%s NC=%s "
             "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
             n, c, held, exReq, exVirt);
    return refuse(
        step,
        [&] {
            return setAsideForTopDog(exclusive.getVirtual(0) == 0)
                       ? string::format("IONode \"%s\" of NC \"%s\" is set aside for top-dog.\n", n, c)
                       : string::format("IONode \"%s\" of NC \"%s\" is busy.\n", n, c);
        },
        kTlTrace, false);
}

// Use is tested before state, the other way round from BPs and node cards, so a wire that is both
// busy and down is reported as busy. Each refusal logs its own trace line first and passes dash
// false, which avoids a second line for the same refusal.
int cmTlWire::test_schedule_with_requirements(bool held, const TlStepCheck& step, int mode, bool anyState) {
    const char* n = name_.c_str();
    const int exReq = exclusive.getAmountRequirement(), exVirt = exclusive.getVirtual();
    if (!(exReq == 0 && (held || exVirt == 0))) {
        dprintfx(kTlTrace,
                 "TL: test_schedule_with_requirements() - cmTlWire::exclusive overbooked (Wire=\"%s\" "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 n, held, exReq, exVirt);
        return refuseWireInUse(step, n, exclusive.getVirtual(0) == 0);
    }
    // anyState lets a wire that is not UP past this test, and a switch that is not UP past the
    // loop at the end. The two reservation tests in between ignore it.
    if (state_ != TL_COMPONENT_UP && !anyState) {
        dprintfx(kTlTrace,
                 "TL: test_schedule_with_requirements() - cmTlWire is not UP (Wire=\"%s\" state=\"%s\"\n", n,
                 stateText(state_));
        return refuse(
            step,
            [&] { return string::format("Wire \"%s\" is not UP (state = %s).\n", n, stateText(state_)); },
            kTlTrace, false);
    }
    if (reservedInRange(reserved_whole)) {
        dprintfx(kTlTrace,
                 "TL: test_schedule_with_requirements() - cmTlWire is set aside for advance reservation "
                 "(Wire=\"%s\" state=\"%s\"\n",
                 n, stateText(state_));
        return refuse(
            step, [&] { return string::format("Wire \"%s\" is set aside for advance reservation.\n", n); },
            kTlTrace, false);
    }
    if (step.namesReservation() && mode != 1 && !reservation_include) {
        dprintfx(kTlTrace,
                 "TL: test_schedule_with_requirements() - cmTlWire is not included in advance reservation "
                 "(Wire=\"%s\" state=\"%s\"\n",
                 n, stateText(state_));
        return refuse(
            step, [&] { return string::format("Wire \"%s\" is not included in advance reservation.\n", n); },
            kTlTrace, false);
    }
    // The switches at both ends have to be UP for the wire to carry anything. A null end is
    // skipped and does not refuse the wire. If both are down, the from-switch is the one named.
    for (const cmTlSwitch* s : {fromSwitch(), toSwitch()}) {
        if (!s || s->state_ == TL_COMPONENT_UP || anyState) continue;
        dprintfx(kTlTrace,
                 "TL: test_schedule_with_requirements() - cmTlSwitch is not UP (Switch=\"%s\" state=\"%s\"\n",
                 s->name_.c_str(), stateText(s->state_));
        return refuse(
            step,
            [&] {
                return string::format("Switch \"%s\" is not UP (state = %s).\n", s->name_.c_str(),
                                      stateText(s->state_));
            },
            kTlTrace, false);
    }
    return 0;
}

// The form of the wire test used for candidate wirings by the machine's check_solution(). It takes
// no held or anyState and does not read the pending requirement, so use, state and reservations
// are judged without those exceptions.
int cmTlWire::check_solution(const TlStepCheck& step, int mode) {
    const char* n = name_.c_str();
    // A use of 1 or more refuses. As there is no held flag, a wire in use by the step's own
    // partition is refused too.
    if (const int exVirt = exclusive.getVirtual(); exVirt >= 1) {
        dprintfx(kTlTrace, "TL: check_solution Wire \"%s\" has exclusiveVirt=%d\n", n, exVirt);
        return refuseWireInUse(step, n, exclusive.getVirtual(0) == 0);
    }
    if (state_ != TL_COMPONENT_UP) {
        dprintfx(kTlTrace, "TL: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", n, stateText(state_));
        return refuse(
            step,
            [&] { return string::format("Wire \"%s\" is not UP (state=\"%s\").\n", n, stateText(state_)); },
            kTlTrace, false);
    }
    if (reservedInRange(reserved_whole)) {
        dprintfx(kTlTrace, "TL: check_solution Wire \"%s\" is set aside for advance reservation\n", n);
        return refuse(
            step, [&] { return string::format("Wire \"%s\" is set aside for advance reservation.\n", n); },
            kTlTrace, false);
    }
    if (step.namesReservation() && mode != 1 && !reservation_include) {
        dprintfx(kTlTrace, "TL: check_solution Wire \"%s\" is not included in advance reservation\n", n);
        return refuse(
            step, [&] { return string::format("Wire \"%s\" is not included in advance reservation.\n", n); },
            kTlTrace, false);
    }
    // As in the schedule test, a null end is skipped, but here a switch that is not UP refuses the
    // wire in every case.
    for (const cmTlSwitch* s : {fromSwitch(), toSwitch()}) {
        if (!s || s->state_ == TL_COMPONENT_UP) continue;
        dprintfx(kTlTrace, "TL: check_solution Switch \"%s\" is not UP (state=\"%s\")\n", s->name_.c_str(),
                 stateText(s->state_));
        return refuse(
            step,
            [&] {
                return string::format("Switch \"%s\" is not UP (state=\"%s\").\n", s->name_.c_str(),
                                      stateText(s->state_));
            },
            kTlTrace, false);
    }
    dprintfx(kTlTrace, "TL: check_solution Wire \"%s\" can be used\n", n);
    return 0;
}

int cmTlPartition::test_schedule_with_requirements(bool held, const TlStepCheck& step) {
    // Judges the partition's own exclusive book and nothing else. The machine's walk below tests
    // the parts and does not read this book, so an answer from one does not stand in for the
    // other.
    const char* n = id_.c_str();
    const int exReq = exclusive.getAmountRequirement(), exVirt = exclusive.getVirtual();
    if (exReq == 0 && (held || exVirt == 0)) return 0;
    dprintfx(kTlTrace,
             "TL: test_schedule_with_requirements() - cmTlPartition::exclusive overbooked (Partition=\"%s\" "
             "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
             n, held, exReq, exVirt);
    return refuse(
        step,
        [&] {
            return setAsideForTopDog(exclusive.getVirtual(0) == 0)
                       ? string::format("Partition \"%s\" is set aside for top-dog.\n", n)
                       : string::format("Partition \"%s\" is busy.\n", n);
        },
        kTlTrace, false);
}

// ---- the machine ----

TlManager::return_codes cmTlMachine::test_schedule_with_requirements(const TlStepCheck& step,
                                                                     cmTlPartition* p, bool notHeld, int mode,
                                                                     bool anyState) {
    static const char* kWhere =
        "TlManager::return_codes cmTlMachine::test_schedule_with_requirements(cmStep*, cmTlPartition*, bool, "
        "int, bool)";
    // The partition's state first decides whether its parts count as held, then the parts are
    // tested: I/O nodes, node cards and BP for each BP, and the wires last. The first refusal ends
    // the walk. A refusing part gives its own reason, and a second one naming the partition
    // follows. p must not be null.
    const char* id = p->id_.c_str();
    const int requested = step.requestedPartitionType();
    bool held = false;
    const int state = p->state_;
    // This stands before the switch, so anyState cannot help a step that asks for a type other
    // than TL_HPC. Past this point, a partition that is not FREE is being asked for as TL_HPC.
    if (state != TL_PARTITION_FREE && requested != TL_HPC) {
        step.addReason(
            string::format("partition \"%s\" is NOT in FREE state, so can not be used for HTC mode.\n", id));
        return TlManager::kError;
    }
    switch (state) {
        case TL_PARTITION_FREE:
            held = false;
            break;
        // These two states get a reason of their own when anyState is off. With anyState on they
        // drop into the default case.
        case TL_PARTITION_ERROR:
        case TL_PARTITION_NAV:
            if (!anyState) {
                const string reason =
                    string::format("partition \"%s\" is in \"%s\" state so it can not be used.\n", id,
                                   enum_to_string(p->state_));
                dprintfx(kTlSched, "TL: test_schedule_with_requirements() - %s. (cmTlMachine)\n",
                         reason.c_str());
                step.addReason(reason);
                return TlManager::kError;
            }
            [[fallthrough]];
        // The span test leans on the order of the enum: READY and BUSY have to be numbered between
        // CONFIGURING and DEALLOCATING to reach the handling below. A new state numbered outside
        // the span is refused here.
        default: {
            // A state the scheduler cannot read, and a broken partition that a reservation's search lets
            // through: refused either way.
            if (state >= TL_PARTITION_CONFIGURING && state <= TL_PARTITION_DEALLOCATING) break;
            const string reason = string::format(
                "partition \"%s\" has unrecognizable state %d and can not be used.\n", id, state);
            dprintfx(D_ALWAYS, "TL: ERROR in %s: %s", kWhere, reason.c_str());
            step.addReason(reason);
            return TlManager::kError;
        }
    }
    if (state == TL_PARTITION_CONFIGURING || state == TL_PARTITION_BUSY ||
        state == TL_PARTITION_DEALLOCATING) {
        // Without a partition manager this is false, and the partition then needs a recorded step
        // to be considered.
        const bool terminating =
            partition_manager_ && partition_manager_->isOnTerminatingAndAvailablePartitions(p->id_);
        // A partition in one of these states can be planned for when a step is recorded on it or
        // the manager lists it as terminating. The 1 from refuse() is cast to the return code,
        // here and for BPs and wires below, so 1 has to remain a failure value of that enum.
        if (!p->step && !terminating)
            return static_cast<TlManager::return_codes>(refuse(
                step,
                [&] {
                    return string::format(
                        "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but "
                        "Oxbarrow "
                        "does not own this partition so it cannot be used.\n",
                        id, enum_to_string(p->state_));
                },
                kTlSched));
        // Not held, so the present use of the parts counts against the step, and the books decide
        // whether they are free over the points tested.
        held = false;
    } else if (state == TL_PARTITION_READY) {
        // A READY partition is used as it stands, so its type has to match already. Since other
        // requests were turned away above, this lets through READY partitions of type TL_HPC.
        if (requested != p->partition_type_) {
            dprintfx(kTlSched,
                     "TL: test_schedule_with_requirements() - partition \"%s\" has partition type \"%s\" "
                     "different from requested partition type \"%s\" (cmTlMachine)\n",
                     id, enum_to_string(p->partition_type_),
                     enum_to_string(static_cast<tl_partition_type_t>(requested)));
            return TlManager::kError;
        }
        // The use in the parts' books is taken as the partition's own when no step is on it or
        // when it is this step's partition. With another step on it, held stays false and the
        // parts have to be free in the books.
        held = !p->step || step.ownPartition() == p;
    }
    // Comes after the state handling so that the caller's wish overrides a held set there. It can
    // turn held off but not on.
    if (notHeld) held = false;
    for (TlBP* b : p->bps) {
        auto* bp = dynamic_cast<cmTlBP*>(b);
        if (!bp) continue;
        if (p->small_) {
            // The node_cards and io_nodes lists belong to the partition and not to bp, so they are
            // walked in full for each BP listed. I/O nodes come before cards, so the reason names
            // the smallest part that is in the way.
            if (p->size_ < 32)
                for (TlIONode* t : p->io_nodes) {
                    auto* ion = dynamic_cast<cmTlIONode*>(t);
                    if (ion && ion->test_schedule_with_requirements(held, step, mode, anyState)) {
                        const string reason =
                            string::format("IONode \"%s\" of Partition \"%s\" is not available.\n",
                                           ion->full_name_.c_str(), id);
                        dprintfx(kTlSched, "TL: test_schedule_with_requirements() - %s\n", reason.c_str());
                        step.addReason(reason);
                        return TlManager::kError;
                    }
                }
            for (TlNodeCard* t : p->node_cards) {
                auto* card = dynamic_cast<cmTlNodeCard*>(t);
                if (card && card->test_schedule_with_requirements(p, held, step, mode, anyState)) {
                    const string reason =
                        string::format("NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                                       card->name_.c_str(), bp->name_.c_str(), id);
                    dprintfx(kTlSched, "TL: test_schedule_with_requirements() - %s\n", reason.c_str());
                    step.addReason(reason);
                    return TlManager::kError;
                }
            }
        }
        // The BP comes after its cards: for a small partition this adds drain, class, requirement
        // and reservation tests that the cards do not make for the BP.
        if (bp->test_schedule_with_requirements(p, held, step, mode, anyState))
            return static_cast<TlManager::return_codes>(refuse(
                step,
                [&] {
                    return string::format("BP \"%s\" of Partition \"%s\" is not available.\n",
                                          bp->name_.c_str(), id);
                },
                kTlSched));
    }
    for (TlWire* t : p->wires) {
        auto* w = dynamic_cast<cmTlWire*>(t);
        if (w && w->test_schedule_with_requirements(held, step, mode, anyState))
            return static_cast<TlManager::return_codes>(refuse(
                step,
                [&] {
                    return string::format("Wire \"%s\" of Partition \"%s\" is not available.\n",
                                          w->name_.c_str(), id);
                },
                kTlSched));
    }
    return TlManager::kSuccess;
}

int cmTlMachine::check_solution(cmTlWiring& wx, cmTlWiring& wy, cmTlWiring& wz, const TlStepCheck& step,
                                int mode, bool extraSplitWires) {
    // The search checks every candidate here: the positions' storage is kept from call to call.
    thread_local std::vector<int> xs, ys, zs;
    // The masks select positions along x, y and z, and the solution is the full cross product: 2,
    // 2 and 1 positions give 4 BPs. tlPositions() clears its output first, so nothing is left over
    // from the previous candidate.
    tlPositions(wx.bp_mask, xs);
    tlPositions(wy.bp_mask, ys);
    tlPositions(wz.bp_mask, zs);
    // The guard saves the three toString() calls when the trace is off, as their arguments would
    // be built before dprintfx() could look at the flag.
    if (dprintf_flag_is_set(kTlTrace)) {
        dprintfx(kTlTrace, "TL: check_solution wiringX = %s\n", wx.toString(false).c_str());
        dprintfx(kTlTrace, "TL: check_solution wiringY = %s\n", wy.toString(false).c_str());
        dprintfx(kTlTrace, "TL: check_solution wiringZ = %s\n", wz.toString(false).c_str());
    }
    const VirtualSpaces* vs = virtual_spaces();
    const int X = machine_size_.x_, Y = machine_size_.y_;
    for (int x : xs)
        for (int y : ys)
            for (int z : zs) {
                // Positions are numbered with x fastest, then y, then z. On a machine with X 4 and
                // Y 4, the BP at (1, 2, 3) has index 1 + 8 + 48 = 57. A null result rejects the
                // candidate before anything reads the BP.
                cmTlBP* bp = bpAt(x + X * y + X * Y * z);
                if (!bp) return 1;
                const char* n = bp->name_.c_str();
                // The refusal's trace line (when given, under its flag) and reason, each built only when
                // it is logged or kept.
                auto fail = [&](const char* what, auto&& reason, bool dash = false) {
                    // A null what means that the caller has logged its own line or relies on dash
                    // for it.
                    if (what && dprintf_flag_is_set(kTlTrace))
                        dprintfx(kTlTrace, "TL: check_solution BP(%d, %d, %d)=\"%s\" %s", x, y, z, n, what);
                    return refuse(step, reason, kTlTrace, dash);
                };
                // text and n are captured by value because text is a parameter of said(), gone
                // once it returns the inner lambda. text is used as a format and must hold exactly
                // one %s.
                auto said = [&](const char* text) { return [text, n] { return string::format(text, n); }; };
                if (bp->drained_)
                    return fail("is drained so can not use it.\n", said("BP \"%s\" is on drain list.\n"));
                if (!step.hasClass() || !step.canUseBP(bp->name_))
                    return fail(nullptr, said("BP \"%s\" cannot be used by job class.\n"), true);
                // There is no small-partition or anyState exception in this function: the
                // candidate takes whole BPs, so each has to be UP.
                if (bp->state_ != TL_COMPONENT_UP) {
                    const char* state = stateText(bp->state_);
                    if (dprintf_flag_is_set(kTlTrace))
                        dprintfx(kTlTrace,
                                 "TL: check_solution BP(%d, %d, %d)=\"%s\" is not UP (state=\"%s\")\n", x, y,
                                 z, n, state);
                    return fail(nullptr, [&] {
                        return string::format("BP \"%s\" is not UP (state=\"%s\").\n", n, state);
                    });
                }
                // Whole BPs are wanted, so a reservation on a part of one is as much an obstacle
                // as a reservation on all of it.
                if (reservedInRange(bp->reserved_whole) || reservedInRange(bp->reserved_part))
                    return fail("is set aside for advance reservation\n",
                                said("BP \"%s\" is set aside for advance reservation.\n"));
                if (step.namesReservation() && !bp->reservation_include && mode != 1)
                    return fail("is not included in advance reservation\n",
                                said("BP \"%s\" is not included in advance reservation.\n"));
                if (!step.tlRequirementsSatisfied(bp))
                    return fail("fails tl_requirements check.\n",
                                said("BP \"%s\" fails tl_requirements check.\n"));
                // Refused for its use: busy when the book holds it at the point tried, else set aside.
                auto inUse = [&](const ResourceAmount<int>& book) {
                    // This looks at the current point, where setAsideForTopDog() insists on V0.
                    // With currentSpace 2, a BP free at 2 but used at 4 is called set aside, while
                    // a wire in the same position is called busy.
                    return said(book.getVirtual(vs->currentSpace) < 1
                                    ? "BP \"%s\" is set aside for top-dog.\n"
                                    : "BP \"%s\" is busy.\n");
                };
                auto busy = [&](const char* book, int v, const ResourceAmount<int>& amount) {
                    if (dprintf_flag_is_set(kTlTrace))
                        dprintfx(kTlTrace,
                                 "TL: check_solution BP(%d, %d, %d)=\"%s\" has %s=%d so can not use it\n", x,
                                 y, z, n, book, v);
                    return fail(nullptr, inUse(amount));
                };
                // Two tests are needed because moveMarks() leaves a BP's exclusive alone for a
                // small partition and raises steps_running. Without the second test a BP shared by
                // small partitions would look free.
                if (const int v = bp->exclusive.getVirtual(); v >= 1)
                    return busy("exclusiveVirt", v, bp->exclusive);
                if (const int v = bp->steps_running.getVirtual(); v >= 1)
                    return busy("stepsRunningVirt", v, bp->steps_running);
                dprintfx(kTlTrace, "TL: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x, y, z, n);
            }
    // xOrder points at the wiring's own order unless extra split wires are asked for, which avoids
    // a copy. extraOrder is declared out here because the pointer is used down to the last loop.
    std::vector<int> extraOrder;
    const std::vector<int>* xOrder = &wx.wire_order;
    if (extraSplitWires) {
        wireOrderWithExtraSplitWires(wx, xs, &extraOrder);
        xOrder = &extraOrder;
    }
    // Checks the wires of one line, fixed by its dimension and the two other coordinates, at the
    // indexes in order. A missing line, a null wire or an index outside the line is passed over:
    // on a line of 5 wires, order 0, 3, 7 tests wires 0 and 3.
    auto wiresPass = [&](int dim, int a, int b, const std::vector<int>& order) {
        const std::vector<cmTlWire*>* line = wireLine(dim, a, b);
        for (int k : order) {
            cmTlWire* w = line && k >= 0 && static_cast<size_t>(k) < line->size()
                              ? (*line)[static_cast<size_t>(k)]
                              : nullptr;
            if (w && w->check_solution(step, mode)) return false;
        }
        return true;
    };
    // Each chosen (x, y) pair has its own line along z, and wz's wire order is applied to each: 2
    // x positions and 3 y positions test 6 lines. The Y and X loops below do the same with their
    // own fixed pairs.
    for (int x : xs)
        for (int y : ys)
            if (!wiresPass(TL_DIM_Z, x, y, wz.wire_order)) return 1;
    for (int x : xs)
        for (int z : zs)
            if (!wiresPass(TL_DIM_Y, x, z, wy.wire_order)) return 1;
    // The X lines use xOrder, so the extra split wires, when asked for, are tested at every chosen
    // (y, z) too.
    for (int y : ys)
        for (int z : zs)
            if (!wiresPass(TL_DIM_X, y, z, *xOrder)) return 1;
    return 0;
}
