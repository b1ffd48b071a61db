// The small-partition search: a new partition inside one BP (an I/O node, one or two node cards, one or
// two quarters), packed onto the BPs and quarters that already carry small partitions.
#include <cstdarg>
#include <cstdio>

#include "cm/torusline/TlFlags.h"
#include "cm/torusline/TlSearch.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "util/VirtualSpaces.h"

namespace {

using tlflags::kTlSched;
using tlflags::kTlTrace;

// True when the current virtual space is 0 and at least one later space exists. With lastSpace at
// 0 it is false, and inUse() can then answer only "busy".
bool topDogRange() {
    const VirtualSpaces* vs = virtual_spaces();
    return vs->currentSpace == 0 && vs->lastSpace >= 1;
}
// This picks message wording and never decides whether a resource is taken. The conditional
// applies to the whole "and": with spaces 0 to 2 and freeAtV0 true the text is "set aside for
// top-dog", and if either part is false it is "busy".
const char* inUse(bool freeAtV0) {
    return topDogRange() && freeAtV0 ? "set aside for top-dog" : "busy";
}
// Asks the book for one unit. The cast lets callers hand over a const book although the test is
// made through a non-const reference.
bool reservedFree(const ResourceAmount<int>& book) {
    return const_cast<ResourceAmount<int>&>(book).testVirtual(1, 1);
}
const char* qText(int q) {
    return enum_to_string(static_cast<tl_quarter_t>(q));
}

}  // namespace

// Works in two passes: the first filters the BPs and sorts them by use, the second looks inside
// each one for node cards, quarters or an I/O node of the wanted size and hands every fit to
// offer(). Returns 0 with the winner in acc, or -1 with acc untouched. Reasons for refused pieces
// are added to the step along the way, so a successful search can leave some behind too.
int TlSearch::schedule_torusline_by_small(TlSearchStep& step, int size, TlSolution& acc, int forReservation) {
    const TlRequest& rq = step.request();
    // The size branches below end in a plain else that handles 256, so any other value has to be
    // stopped here.
    if (size != 16 && size != 32 && size != 64 && size != 128 && size != 256) {
        dprintfx(D_ALWAYS,
                 "TL: ERROR in %s: invoked with size = %d; valid sizes are 16, 32, 64, 128 or 256 only\n",
                 "int Hard::schedule_torusline_by_small(cmStep*, int, Accumulator*, int)", size);
        return -1;
    }
    // The text goes to the log as an argument, not as the format, so a percent sign in a name is
    // harmless. The lambda returns void, which is what allows "return reason(...)" inside the BP
    // filter below.
    auto reason = [&](const string& text) {
        dprintfx(kTlTrace, "TL: schedule_torusline_by_small: %s", text.c_str());
        step.addReason(text);
    };
    // Only an outright TORUS request is refused; TL_PREFER_TORUS goes on and is served as a mesh.
    if (rq.connection == TL_TORUS) {
        reason("tl_connection=TORUS not supported for small partitions.\n");
        return -1;
    }
    const tl_connection_t conn =
        rq.connection == TL_PREFER_TORUS ? TL_MESH : static_cast<tl_connection_t>(rq.connection);
    // A call with forReservation equal to 1 lifts the membership test, both for node cards through
    // this flag and for BPs in the filter below.
    const bool inRes = step.namesReservation() && forReservation != 1;

    // Candidate BPs: those with small partitions first, most used first, then the rest in machine order.
    std::vector<std::pair<cmTlBP*, int>> cands;
    // A return inside this lambda drops one BP and the walk goes on with the next. Each BP reports
    // only the first test it fails, so the order of the tests decides which reason the step sees.
    m_.forEachBP([&](cmTlBP* bp) {
        const char* n = bp->name_.c_str();
        if (bp->state_ != 0 && bp->state_ != 3) {
            // This reason is given to the step directly and so, unlike the ones below, leaves no
            // trace line.
            step.addReason(string::format("BP \"%s\" is in %s state.\n", n, enum_to_string(bp->state_)));
            return;
        }
        if (bp->drained_) return reason(string::format("BP \"%s\" is on drain list.\n", n));
        // The BP's own minimum applies here: with a minimum of 32, a request for 16 is refused and
        // one for 32 passes.
        if (size < bp->min_partition_size_)
            return reason(string::format(
                "BP \"%s\" has insufficient I/O nodes to support partitions of size %d.\n", n, size));
        // A step without a class fails on every BP, with the same text as a class that may not use
        // the BP.
        if (!step.hasClass() || !step.canUseBP(bp->name_))
            return reason(string::format("BP \"%s\" cannot be used by job class.\n", n));
        // Told to the step as well, so that a step held back by a reservation says why.
        if (!reservedFree(bp->reserved_whole))
            return reason(string::format("BP \"%s\" is set aside for advance reservation.\n", n));
        // A BP that is only partly in the reservation is let through. Its node cards are then
        // tested one by one in cardReservation().
        if (step.namesReservation() && !bp->reservation_include && !bp->reservation_include_part &&
            forReservation != 1)
            return reason(string::format("BP \"%s\" is not part of advance reservation.\n", n));
        if (!step.tlRequirementsSatisfied(bp))
            return reason(string::format("BP \"%s\" fails tl_requirements check.\n", n));
        if (bp->exclusive.getVirtual() >= 1)
            return reason(string::format("BP \"%s\" is %s.\n", n, inUse(bp->exclusive.getVirtual(0) == 0)));
        const int v = bp->steps_running.getVirtual();
        if (v > 0) {
            // Insertion keeps the list in descending order, and the >= puts a BP behind those with
            // an equal count, so ties stay in machine order. Counts met as 0, 1, 2, 1 end up as 2,
            // 1, 1, 0.
            auto at = cands.begin();
            while (at != cands.end() && at->second >= v) ++at;
            cands.insert(at, {bp, v});
        } else {
            // Unused BPs can simply go to the end, because a BP with a positive count is always
            // inserted before the first zero.
            cands.push_back({bp, v});
        }
    });
    if (cands.empty()) {
        dprintfx(kTlSched,
                 "TL: schedule_torusline_by_small: all BPs are busy/drained; no solution for step %s\n",
                 rq.step_id.c_str());
        step.addReason("All BPs are busy and/or drained.\n");
        return -1;
    }

    cmTlPartition* best = nullptr;
    // Set once a comparison says to stop searching. The loops below test it at each level, since
    // offer() cannot break out of them itself.
    bool done = false;
    const bool weigh = weighs();
    // Builds a candidate from the given pieces and enters it in the comparison. The reference
    // taken here is the search's own; evaluate_and_compare_torusline_solutions() settles which
    // candidate stays in best, so p must not be used after that call.
    auto offer = [&](cmTlBP* bp, std::vector<cmTlNodeCard*> cards, cmTlIONode* ion, const string& line) {
        dprintfx(kTlSched, "%s", line.c_str());
        auto* p = new cmTlPartition(&m_);
        p->get_ref("TlSearch");
        p->id_ = string();
        p->size_ = size;
        // A small partition covers no whole BP, so its shape in BPs is zero on every side and
        // size_ alone tells how big it is.
        p->shape_ = Size3D(0, 0, 0);
        p->connection_ = conn;
        p->bps.push_back(bp);
        p->bp_names_.insert(bp->name_);
        for (cmTlNodeCard* c : cards) {
            p->node_cards.push_back(c);
            p->node_card_names_.insert(c->name_);
        }
        // Only size 16 passes an I/O node. Its node card is listed as well, although the partition
        // takes just one of the card's I/O nodes.
        if (ion) {
            p->io_nodes.push_back(ion);
            p->ionodes_per_bp_.insert(ion->name_);
        }
        // The weights must be in place before the comparison below. They are computed only when
        // reuse is on or terminating partitions exist.
        if (weigh) p->compute_reuse_weight_vector();
        if (evaluate_and_compare_torusline_solutions(p, best, "schedule_torusline_by_small")) done = true;
    };
    // The tests a node card passes for sizes 16 to 128 besides use: up, reservation, include mark.
    auto cardState = [&](cmTlNodeCard* c, const char* q, const char* b) -> bool {
        const char* n = c->name_.c_str();
        if (c->state_ != TL_COMPONENT_UP) {
            reason(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n",
                                  n, q, b, enum_to_string(c->state_)));
            return false;
        }
        return true;
    };
    auto cardReservation = [&](cmTlNodeCard* c, const char* q, const char* b) -> bool {
        const char* n = c->name_.c_str();
        if (!reservedFree(c->reserved_whole)) {
            reason(string::format(
                "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is set aside for advance reservation.\n", n,
                q, b));
            return false;
        }
        if (inRes && !c->reservation_include) {
            reason(string::format(
                "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not part of advance reservation.\n", n, q,
                b));
            return false;
        }
        return true;
    };
    // The card must be wholly unused, with no exclusive use and no step on it. Size 16 does not
    // call this, because it may share a card.
    auto cardFree = [&](cmTlNodeCard* c, const char* q, const char* b) -> bool {
        if (c->exclusive.getVirtual() < 1 && c->steps_running.getVirtual() < 1) return true;
        const bool free0 = c->exclusive.getVirtual(0) == 0 && c->steps_running.getVirtual() <= 0;
        reason(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", c->name_.c_str(), q,
                              b, inUse(free0)));
        return false;
    };
    // A whole quarter (128, 256): not carrying small partitions, four node cards, each up and not reserved
    // away, some I/O node. The I/O-node sum, or -1 when refused.
    auto quarterSum = [&](cmTlBP* bp, int qi, const char* noIoText) -> int {
        cmTlQuarter& q = bp->quarters[qi];
        const char* qn = qText(qi);
        const char* b = bp->name_.c_str();
        // One small partition anywhere in the quarter is enough to refuse it for 128 and 256.
        if (q.steps_running.getVirtual() >= 1) {
            reason(string::format("Quarter \"%s\" of BP \"%s\" is %s.\n", qn, b,
                                  inUse(q.steps_running.getVirtual(0) == 0)));
            return -1;
        }
        if (q.node_cards.empty()) {
            reason(string::format(noIoText, qn, b));
            return -1;
        }
        // A quarter must be whole: fewer than four node cards would make a partition smaller than asked.
        if (q.node_cards.size() < 4) {
            reason(string::format("Quarter \"%s\" of BP \"%s\" has fewer than 4 nodecards.\n", qn, b));
            return -1;
        }
        int sum = 0;
        // Only the first four cards are tested and summed, the same four that firstFour() later
        // puts in the partition.
        for (size_t k = 0; k < 4; ++k) {
            cmTlNodeCard* c = q.node_cards[k];
            if (!cardState(c, qn, b) || !cardReservation(c, qn, b)) return -1;
            sum += c->ionode_count_;
        }
        // One card with I/O nodes is enough for the quarter: counts of 2, 0, 0, 0 give 2 and pass.
        // A zero sum is refused here, so callers need only tell negative from non-negative.
        if (sum == 0) {
            reason(string::format(noIoText, qn, b));
            return -1;
        }
        return sum;
    };
    // Needs at least four cards in the quarter, so call it only after quarterSum() has accepted
    // that quarter.
    auto firstFour = [](cmTlQuarter& q) {
        return std::vector<cmTlNodeCard*>(q.node_cards.begin(), q.node_cards.begin() + 4);
    };

    for (auto& [bp, v] : cands) {
        if (done) break;
        const char* b = bp->name_.c_str();
        // The flag is tested first so that the four counts are not read when tracing is off.
        if (dprintf_flag_is_set(kTlTrace))
            dprintfx(
                kTlTrace,
                "TL: schedule_torusline_by_small: considering BP \"%s\"; steps virtual Q1=%d, Q2=%d, Q3=%d, "
                "Q4=%d\n",
                b, bp->quarters[0].steps_running.getVirtual(), bp->quarters[1].steps_running.getVirtual(),
                bp->quarters[2].steps_running.getVirtual(), bp->quarters[3].steps_running.getVirtual());
        // Quarters by their small partitions, most first, ties in Q1..Q4 order.
        std::vector<std::pair<int, int>> order;
        // Same insertion as for the BPs. Counts of 0, 2, 2, 1 for Q1 to Q4 give the order Q2, Q3,
        // Q4, Q1, so partly used quarters fill up before an untouched one is opened.
        for (int qi = 0; qi < 4; ++qi) {
            const int qv = bp->quarters[qi].steps_running.getVirtual();
            auto at = order.begin();
            while (at != order.end() && at->second >= qv) ++at;
            order.insert(at, {qi, qv});
        }
        if (size == 32) {
            for (auto& [qi, qv] : order) {
                if (done) break;
                const char* qn = qText(qi);
                for (cmTlNodeCard* c : bp->quarters[qi].node_cards) {
                    if (done) break;
                    if (!cardState(c, qn, b)) continue;
                    if (c->ionode_count_ == 0) {
                        reason(string::format(
                            "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n",
                            c->name_.c_str(), qn, b));
                        continue;
                    }
                    if (!cardReservation(c, qn, b) || !cardFree(c, qn, b)) continue;
                    offer(bp, {c}, nullptr,
                          string::format("TL: schedule_torusline_by_small: NodeCard \"%s\" of Quarter \"%s\" "
                                         "of BP \"%s\" is "
                                         "available!\n",
                                         c->name_.c_str(), qn, b));
                }
            }
        } else if (size == 128) {
            static const char* kNoIo =
                "Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n";
            // The sorted order is not needed here: quarterSum() refuses every quarter with a count
            // of 1 or more, so those that pass all tie.
            for (int qi = 0; qi < 4 && !done; ++qi)
                if (quarterSum(bp, qi, kNoIo) >= 0)
                    offer(bp, firstFour(bp->quarters[qi]), nullptr,
                          string::format(
                              "TL: schedule_torusline_by_small: Quarter \"%s\" of BP \"%s\" is available!\n",
                              qText(qi), b));
        } else if (size == 16) {
            for (auto& [qi, qv] : order) {
                if (done) break;
                const char* qn = qText(qi);
                for (cmTlNodeCard* c : bp->quarters[qi].node_cards) {
                    if (done) break;
                    const char* n = c->name_.c_str();
                    if (!cardState(c, qn, b)) continue;
                    if (c->ionode_count_ < 2) {
                        reason(string::format(
                            "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" does not have 2 io_nodes.\n", n,
                            qn, b));
                        continue;
                    }
                    // One step on the card is allowed, since it may hold just one of the I/O
                    // nodes; a count of 1 passes and 2 is refused. Which I/O node is still free is
                    // settled one by one below.
                    if (c->exclusive.getVirtual() >= 1 || c->steps_running.getVirtual() >= 2) {
                        const bool free0 =
                            c->exclusive.getVirtual(0) == 0 && c->steps_running.getVirtual(0) <= 1;
                        reason(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", n,
                                              qn, b, inUse(free0)));
                        continue;
                    }
                    if (!cardReservation(c, qn, b)) continue;
                    for (cmTlIONode* ion : c->ionode_ptrs) {
                        if (done) break;
                        if (ion->exclusive.getVirtual() < 1) {
                            offer(
                                bp, {c}, ion,
                                string::format(
                                    "TL: schedule_torusline_by_small: IONode \"%s\" of NodeCard \"%s\" of BP "
                                    "\"%s\" is available!\n",
                                    ion->name_.c_str(), n, b));
                        } else {
                            reason(string::format("IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is %s.\n",
                                                  ion->name_.c_str(), n, b,
                                                  inUse(ion->exclusive.getVirtual(0) == 0)));
                        }
                    }
                }
            }
        } else if (size == 64) {
            for (auto& [qi, qv] : order) {
                if (done) break;
                const char* qn = qText(qi);
                std::vector<cmTlNodeCard*>& cards = bp->quarters[qi].node_cards;
                // Cards are paired by position, 0 with 1 and 2 with 3. Free cards 1 and 2
                // therefore never form a partition together.
                for (size_t k = 0; k < cards.size() && !done; k += 2) {
                    cmTlNodeCard* first = cards[k];
                    cmTlNodeCard* second = k + 1 < cards.size() ? cards[k + 1] : nullptr;
                    if (!cardState(first, qn, b)) continue;
                    // The pair needs an I/O node on just one of its cards, so counts of 1 and 0
                    // pass.
                    if (second && first->ionode_count_ == 0 && second->ionode_count_ == 0) {
                        reason(string::format(
                            "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n",
                            first->name_.c_str(), qn, b));
                        continue;
                    }
                    if (!cardReservation(first, qn, b) || !cardFree(first, qn, b)) continue;
                    // With an odd number of cards the last one has no partner. It has still been
                    // tested above, so its reasons reach the step, but it is never offered.
                    if (!second) continue;
                    if (!cardState(second, qn, b) || !cardReservation(second, qn, b) ||
                        !cardFree(second, qn, b))
                        continue;
                    offer(bp, {first, second}, nullptr,
                          string::format("TL: schedule_torusline_by_small: NodeCards \"%s\" and \"%s\" of "
                                         "Quarter \"%s\" of "
                                         "BP \"%s\" are available!\n",
                                         first->name_.c_str(), second->name_.c_str(), qn, b));
                }
            }
        } else {  // 256
            static const char* kNoIo =
                "Quarter \"%s\" of BP \"%s\" do not have a nodecard with > 0 io_nodes.\n";
            // Only Q1 with Q2 and Q3 with Q4 are tried; Q2 and Q3 are not combined even when both
            // are free.
            for (int qi = 0; qi < 4 && !done; qi += 2) {
                const int s1 = quarterSum(bp, qi, kNoIo);
                if (s1 < 0) continue;
                const int s2 = quarterSum(bp, qi + 1, kNoIo);
                if (s2 < 0) continue;
                // Both halves must bring the same I/O-node sum: 4 and 4 pass, 4 and 2 are refused.
                if (s1 != s2) {
                    reason(string::format(
                        "Quarters \"%s\" and \"%s\" of BP \"%s\" do not have the same number of I/O nodes.\n",
                        qText(qi), qText(qi + 1), b));
                    continue;
                }
                std::vector<cmTlNodeCard*> cards = firstFour(bp->quarters[qi]);
                for (cmTlNodeCard* c : firstFour(bp->quarters[qi + 1])) cards.push_back(c);
                offer(bp, cards, nullptr,
                      string::format("TL: schedule_torusline_by_small: Quarters \"%s\" and \"%s\" of BP "
                                     "\"%s\" is available!\n",
                                     qText(qi), qText(qi + 1), b));
            }
        }
    }
    if (!best) return -1;
    best->connection_ = conn;
    best->small_ = 1;
    best->setDefaultParameters();
    // The solution takes its own reference before the search drops its one on the next line. In
    // the reverse order the partition could lose its last reference before acc holds it.
    acc.tlPartition(best);
    best->rel_ref("TlSearch");
    return 0;
}
