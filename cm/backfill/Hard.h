// The backfill policy (SCHEDULER_TYPE BACKFILL): the cycle, step placement over time and top dogs.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "cm/Scheduler.h"
#include "cm/backfill/HardTimeline.h"
#include "cm/scaleacross/ScaleAcrossStepData.h"
#include "torusline/TlTypes.h"
#include "util/BitVector.h"
#include "util/String.h"

class Accumulator;
class Machine_Allocation;
class NodeMachineUsage;
class SharedMessage;
class cmJob;
class cmMachine;
class cmStep;
class cmReservation;
class ReservationAllocation;
class cmTlPartition;
class TlPartition;
class Size3D;
template <class T, class K>
class BTreeManager;

// One object per daemon; the time side (time points, top dogs, machine grouping) is HardTimeline's.
// Placement answers, for one step at the current time point of the table of time
// points, a solution record (Accumulator) or null; the cycle assigns a solution to its step and starts it,
// or makes the step a top dog at the earliest point where a solution exists.
class Hard : public Scheduler, public HardTimeline {
  public:
    Hard() : Scheduler(1, 32) {}

    // ---- the cycle ----
    // One backfill cycle. With the queues empty it runs the cycle's frame: locks, deadline, the queue
    // passes and the timing lines.
    void do_dispatching() override;

    // True when the deadline (0: none) has passed; logs which queue is left unexamined.
    static bool do_dispatching_time_is_up(time_t deadline, const char* queue);

    // ---- the query data of a step being scheduled (SchedulingReasons.cpp) ----
    // Each changes the step, or every member of its job's coscheduled set alike (addStaticReasons gives
    // each member its own static reasons). REQUIRES: the step's lock held by the caller, as a promotable
    // read lock for a coscheduled step (given up while the members change, then taken back).
    // Clears the query bits of the flags word (keeps 0xE3FFD0FF).
    static void clearQueryData(cmStep* step);
    // The messages become the step's static reasons.
    static void addStaticReasons(cmStep* step);
    // Appends text to the messages, emptied first when clear is true.
    static void setQueryMessage(cmStep* step, string& text, bool clear);
    // Appends a shared piece, read as it reads for stepId.
    static void setQueryMessage(cmStep* step, const std::shared_ptr<const SharedMessage>& piece,
                                const string& stepId);
    static void setConsideredAt(cmStep* step, time_t& when);

    int cycleCounter() const { return cycle_counter_; }

    // ---- step placement (Hard_place.cpp) ----
    // whatfor: 0 places the step for scheduling at the current time point, 1 selects machines for a
    // reservation (no interference range, no cluster-wide limits, no fit tests).
    static constexpr int kForScheduling = 0;
    static constexpr int kForReservation = 1;

    // Places the step, or every member of its job's coscheduled set (the returned record's next chain
    // holds one record per member, in coschedule order). Answers a record with one reference for the
    // caller, or null with the reasons in SchedulingReasons. A coscheduled walk leaves the books, the
    // members' assignments and the operation range as it found them.
    // REQUIRES: serverpath held; the step's lock held as a promotable read lock (given up during a
    // coscheduled walk and taken back before returning); "Update Queues" held for write.
    Accumulator* schedule_step(cmStep* step, int whatfor);
    // One step: the resume test of a preempted step, the step-wide limits, then one attempt per fabric.
    Accumulator* do_schedule_step(cmStep* step, int whatfor);

    // The placement methods fill acc for one fabric: 0 solution, 1 none with this fabric (another may
    // give one), -1 none on any fabric.
    int schedule_by_nodes(cmStep* step, Accumulator* acc, uint64_t fabric, int whatfor);
    int schedule_by_hostlist(cmStep* step, Accumulator* acc, uint64_t fabric, int whatfor);
    int schedule_by_task_geometry(cmStep* step, Accumulator* acc, uint64_t fabric, int whatfor);
    int schedule_by_blocking(cmStep* step, Accumulator* acc, uint64_t fabric, int whatfor);

    // ---- placement by task geometry: every group (node) its own machine, filled row by row in sequence
    // order; a machine that fits a later row waits in that row's slots until the rows above are filled ----
    // Tries the machine for each row from the first it qualifies for: 1 when the step is complete, else 0.
    int check_all_nodes(cmStep* step, Accumulator* acc, cmMachine* machine, int& nodesToGo, int whatfor);
    // Queues the allocation in the slots of row seq and of the rows after it up to the first whose slots
    // were empty; 0.
    int process_secondary_nodes(cmStep* step, Accumulator* acc, Machine_Allocation* alloc, int prefer,
                                int seq);
    // Fills the rows from the top row down from their first slots; 1 when the step is complete, else 0.
    int move_top_row_down(cmStep* step, Accumulator* acc, int& nodesToGo);
    // Completion of a walk that ended short for a step with preferences: 0 when every group got its
    // machines, else -1.
    int preference_nodes_for_tg(cmStep* step, Accumulator* acc);
    int schedule_by_packing(cmStep* step, Accumulator* acc, uint64_t fabric, int whatfor);

    // ---- Torusline (Hard_torusline.cpp; the search itself is cm/torusline's TlSearch) ----
    // One partition for the whole step over the current range, stored in acc: 0, or -1 with the reasons.
    // forReservation 1 chooses for a reservation's step. Takes "tl_machine.lock" and "tl_part_manager.lock"
    // for write. REQUIRES: the step's lock held for write.
    int schedule_torusline(cmStep* step, Accumulator* acc, int forReservation);
    // A reservation's search: a named partition's users are checked for who reserves, unless an
    // administrator does.
    int schedule_torusline(cmStep* step, Accumulator* acc, int forReservation, const string& reserver,
                           bool reserverIsAdministrator);
    // The roads of the search, for callers that hold both Torusline locks for write: 0 with the partition
    // in acc, or -1 with the reasons.
    int schedule_torusline_by_size(cmStep* step, Accumulator* acc, int forReservation);
    int schedule_torusline_by_shapes(cmStep* step, std::vector<Size3D>& shapes, Accumulator* acc,
                                     int forReservation);
    int schedule_torusline_by_shape(cmStep* step, Size3D& shape, tl_connection_t connection, Accumulator* acc,
                                    int forReservation);
    int schedule_torusline_by_partition(cmStep* step, Accumulator* acc, cmTlPartition* p, int forReservation);
    int schedule_torusline_by_small(cmStep* step, int size, Accumulator* acc, int forReservation);
    int schedule_torusline_by_reusable_partition(cmStep* step, Accumulator* acc);
    // 0 when the step fits p exactly, else -1.
    int check_torusline_reusable_partition(cmStep* step, cmTlPartition* p);
    // Candidates each hold one reference of the caller's; true: best is now cur, stop searching.
    bool evaluate_and_compare_torusline_solutions(cmTlPartition*& cur, cmTlPartition*& best, const char* caller);
    // The per-cycle reuse weights from the idle Torusline steps (takes "tl_part_manager.lock" (read), then
    // "idle_queue.lock" (read) with each step's write lock inside it, then "tl_machine.lock" (write)).
    void preschedule_torusline_reusable_partitions(BTreeManager<cmStep, cmStep>& idleSteps);
    // Marks the reusable partitions the top dog interferes with (under "tl_part_manager.lock", read).
    void setTlTopDogInterference(cmStep* topDog);
    // The per-cycle Torusline refresh (the reservation excluded from the bookings may be null).
    void initializeToruslineResources(const string* excludedReservation);

    // The check state of a machine for node slot node: -2 unusable for the step, -1 tested before for the
    // slot and not reusable, 0 not tested yet (now marked tested), 1 tested before and reusable.
    int reuse_check(cmStep* step, Accumulator* acc, int node, cmMachine* machine);
    // 0 when every node's run list holds at least its minimum instances, -1 otherwise.
    int minimum_nodes(cmStep* step, Accumulator* acc);
    // 0 when the minimums are reached (then the maximums are topped up from the set-aside machines).
    int preference_nodes(cmStep* step, Accumulator* acc, int whatfor);

    // How many placements reached the fabric choice; each starts its attempts one network further on.
    uint64_t fabricRotation() const { return fabric_rotation_; }

    // Between begin and end, a placement by nodes that cannot succeed at the current range, by the one
    // book test every machine it takes must pass, is refused before its machine walk: the same null
    // answer, without the walk's reasons, messages and schedule results. The top-dog search refuses so
    // (with the placement's debug lines off) and, when it finds no start, makes the same attempts again in
    // full after rewindAttempts, so that what the step keeps is what the full attempts leave.
    void beginQuickRefusal() {
        quick_refusal_ = true;
        quick_refused_ = 0;
        rotation_at_begin_ = fabric_rotation_;
    }
    // Off again; answers the placements refused.
    int endQuickRefusal() {
        quick_refusal_ = false;
        return quick_refused_;
    }
    // The fabric rotation back to where it was at beginQuickRefusal.
    void rewindAttempts() { fabric_rotation_ = rotation_at_begin_; }

    // The placements at V0 of one cycle's dispatch of a step, between beginV0 and endV0, keep their
    // refusals by requirement signature; forgetV0Refusals drops them, as anything that changes the books
    // or the time points must (a top dog, a search, an interrupt, a new cycle). A start at V0 goes through
    // v0Started instead.
    void beginV0() { v0_dispatch_ = true; }
    void endV0() { v0_dispatch_ = false; }
    void forgetV0Refusals() { v0_refusals_.clear(); }
    // A step placed at V0 was assigned its machines: what it changed there is judged again on those
    // machines alone. What a start changes beyond its machines (the user's, group's and class's counts,
    // the floating consumables, the idle machines) is read before the walk, by the step-wide limits,
    // whose task limit is part of the signature. Refusals whose walk cannot be judged machine by machine
    // go. REQUIRES: the step's assignment made, not coscheduled.
    void v0Started(cmStep* step);
    // A new cycle: the refusals and what was learnt of the machines (their START, their names) go.
    void beginV0Cycle() {
        forgetV0Refusals();
        v0_last_lists_.clear();
        v0_machines_known_ = false;
        v0_machine_starts_.clear();
        v0_starts_ = 0;
    }
    // How many placements were answered from a kept refusal (v0RefusalsRejudged: of them, judged again on
    // the machines a start changed).
    uint64_t v0RefusalsReused() const { return v0_reused_; }
    uint64_t v0RefusalsRejudged() const { return v0_rejudged_; }

    // ---- the fit test against the requirements books (Hard_requirements.cpp) ----
    // Whether the step, or every member of its coscheduled set (earliest expected end first, each tested
    // with those before it added to the books), fits the machines its nodes name, the requirements books
    // holding what keeps running. method: how the step's own demand counts (SUSPEND for a step that
    // resumes). The coscheduled form leaves the passing members' demand in the books. REQUIRES: the
    // machines' write locks held and the requirements books filled by the caller.
    bool test_schedule_with_requirements(cmStep* step, _backfill_preempt_method method);
    // One step; windowTest is handed to the adapters' window test.
    bool do_test_schedule_with_requirements(cmStep* step, _backfill_preempt_method method, bool windowTest);
    // A Preempted step that may not start yet fits only from its running preemptor's expected end on (+
    // its fudge + 5 s); with its preemptor gone the other checks decide.
    bool preemptedStepMayFitNow(cmStep* step);

    // ---- start classes (Hard_place.cpp) ----
    // 0 when the START_CLASS rules let the step start on the machine (with counted requirements too
    // when withRequirements), -1 refused with a reason.
    int checkStartClass(cmStep* step, bool withRequirements) override;
    int checkStartClass(cmStep* step, cmMachine* machine, bool withRequirements) override;

    // ---- virtual assignment (Hard_assign.cpp) ----
    // Writes the solution into the step, or into every step of its coscheduled set along acc's next chain.
    // REQUIRES: the step's write lock.
    void virtual_assign_step(cmStep* step, Accumulator* acc);
    void virtual_assign_single_step(cmStep* step, Accumulator* acc);
    // Hands the allocation's cpu usages, in order, to the node-machine usage.
    void virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* alloc, int instances,
                                  int flag);
    // Rebuilds the step's network usages for the fabric.
    void virtual_assign_adapters(cmStep* step, uint64_t fabric);
    void virtual_unassign_step(cmStep* step);
    void virtual_unassign_single_step(cmStep* step);
    // 0 when every assigned machine passes; -1 no solution record for the start, -2 a machine fails the
    // resource-set test, -3 a machine has no free adapter.
    int completeUsageDataForJobStart(cmStep* step);
    // True when every assigned machine is on the server list (or this cluster is the scale-across main).
    bool verify_assigned_resources(cmStep* step);

    // ---- the backfill cycle (cmBackfillCycle.cpp): the dispatch of the queues and of one step, the
    // cycle's preparation and post-processing. All run on the negotiator thread under serverpath and
    // "Update Queues" (both for write) unless noted. ----
    // Dispatches the queue's steps in order; reservation: the reservation whose queue it is, or null.
    void do_dispatching(BTreeManager<cmStep, cmStep>& queue, time_t& deadline, cmReservation* reservation);
    // True when the step is dispatched now (not coscheduled, or its set's primary step with every member
    // schedulable).
    bool isStepPrimaryCoSchedule(cmStep* step, BTreeManager<cmStep, cmStep>& queue);
    // After a step: files new jobs and, on a fast-path arrival, schedules the new fast-path steps and
    // redoes an interrupted step. REQUIRES: the collection's lock held for reading (given up around the
    // filing), no step lock held.
    void do_dispatching_process_interrupt(cmStep* step, int& index, time_t& deadline,
                                          cmReservation* reservation);
    // Schedules one step now, else tries a top dog, and leaves the step's query text.
    // REQUIRES: the collection's lock held for read and the step's as read_to_promote.
    void do_dispatching_schedule_step(cmStep* step, int& index, time_t& deadline, cmReservation* reservation);
    void do_dispatching_post_schedule_step(cmStep* step);
    // A scale-across step on a LOCAL cluster: the MAIN's orders for it are served here, in the cycle,
    // by the installed ScaleAcrossLocalHost (nothing without one).
    void schedule_scale_across_step_local(cmStep* step);
    // After any scale-across step: on a LOCAL the orders still arriving for it get empty answers.
    void post_schedule_scale_across_step(cmStep* step);
    // Both under the step's lock (read_to_promote), with the preemption hold when the step takes it.
    // REQUIRES: the collection's lock held for reading, no step lock held (both so again on return).
    void dispatchOneStep(cmStep* step, int& index, time_t& deadline, cmReservation* reservation);
    // The end of a cycle: starts what may start, settles the top dogs, drops the cycle's allocations,
    // time points and availability space.
    void do_dispatching_post_process();
    // Refuses (JOB_NOTRUN) the immediate steps the cycle did not start. Runs with serverpath released.
    void interactive_steps_post_process();
    // The start of a cycle (and of the reservation requests, with skipPersistentTopDogs): time points,
    // machine and class inventories, newly arrived steps, the collection, the longest wall clock, the
    // persistent top dogs and the preemption dependencies.
    void initializeResources(time_t& now, int& freeInitiators, int& freeDstgInitiators, int& domains,
                             bool skipPersistentTopDogs, string* reservationId);
    void initializeStepJustArrived();
    int initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int first);
    void initializeStepQueuePositions();
    long computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue);
    void computeLongestWallClockLimit();
    // Marks the system-preempted and globally waiting steps that a later step of the cycle may preempt
    // (hasPreemptDependency): the steps of both queues, in that order, by the class rules of the steps
    // after them. A data-staging or scale-across step only by an "avuzoduzes" rule. REQUIRES: "Update
    // Queues" held for write, no step lock.
    void initializeStepPreemptDependencies();
    // The preemption decision for a step without a solution at V0 (through PreemptionHost; false without
    // one): true when the step waits in the collection for its victims. REQUIRES: the dispatcher's
    // preemption hold (dispatchesWithPreemptionHold) and the step's lock as read_to_promote.
    bool schedule_step_using_preemption(cmStep* step);
    // Whether the step is dispatched under the preemption hold: the collection for write and
    // global_steppath for read before its lock, so that the decision gathers its candidates and changes
    // the collection under one hold. So is a step that may preempt (a preemption setting other than 0
    // and 1), one that waits for a preemptor (Preempted) and one that a later step may preempt.
    static bool dispatchesWithPreemptionHold(cmStep* step);
    // Whether the step's qualification vector still holds: no machine was added, the step was not changed
    // and no machine changed since it was built.
    bool qualificationCurrent(cmStep* step) const;
    // A step the cycle started: its machines' load averages are raised by its tasks there at the next
    // point where the cycle holds no step lock (adjustStartedLoads), for the server list's reordering
    // takes the machine locks (and the cloud server list's) that rank before a step's. Outside a cycle
    // (serverpath not held for write) nothing is noted: the next reports tell the load.
    void noteStarted(cmStep* step);
    // REQUIRES: serverpath held for write, no step lock held.
    void adjustStartedLoads();

    // ---- scale-across steps in the cycle (ScaleAcrossSchedule.cpp) ----
    // The cycle's start in a multicluster: on the MAIN the idle scale-across steps are distributed and
    // their clusters entered in the dispatch-cycle table, elsewhere the index of idle scale-across steps is
    // rebuilt; then T_NOW becomes the time of V0. REQUIRES: the time points set up, no step lock held.
    void initializeScaleAcrossCycle();
    void initializeScaleAcrossStepsMain();
    // Enters the clusters that hold the step in the dispatch-cycle table (as NOT_SENT).
    void prepare_scale_across_step_main(cmStep* step);
    void initializeScaleAcrossIdleStepHash();
    // A scale-across step the cycle reached, by this cluster's role. REQUIRES: as
    // do_dispatching_schedule_step.
    void schedule_scale_across_step(cmStep* step);
    // On the MAIN: started now across the step's clusters, else a top dog, else the reasons for the query.
    void schedule_scale_across_step_main(cmStep* step);
    // Asks the clusters for their offers now, splits the step over them and starts it: true when started.
    bool schedule_scale_across_now_main(cmStep* step, const ScaleAcrossClusterList& clusters);
    // Fills the step's cluster resources with the clusters' release and consume deltas.
    void get_scale_across_scheduling_aid_main(cmStep* step, const ScaleAcrossClusterList& clusters);
    bool schedule_scale_across_top_dog_main(cmStep* step, const ScaleAcrossClusterList& clusters);
    // ---- synchronised dispatch cycles (ScaleAcrossSync.cpp) ----
    // MAIN: freezes the LOCALs of this cycle on the dispatch cycle (null) or moves those the step arrived at
    // onto the step; returns once every one answered or half the time-out (at least a second) passed.
    void synchronizeWithLocalClusters(cmStep* step);
    // MAIN: releases every LOCAL that answered.
    void unsynchronizeWithLocalClusters();
    // LOCAL: sends the owed Synchronize answer, if any.
    void respondToMainWithSynchronization();
    // LOCAL: while synchronised on the dispatch cycle, waits (bounded by the time-out) for the next order.
    void waitNextScaleAcrossSynchronizeStep();
    // LOCAL: the idle scale-across step synchronised on, or null (a name that is none frees the LOCAL).
    cmStep* getScaleAcrossSynchronizeStep();
    // LOCAL: the synchronised step when it comes before current or is current, else null.
    cmStep* getNextScaleAcrossSynchronizeStep(cmStep* current);
    // LOCAL: before each step of a queue walk; serves the synchronised step out of turn when it comes first.
    void processScaleAcrossSynchronization(cmStep* step, int& index, time_t& deadline,
                                           cmReservation* reservation);
    // LOCAL: at the cycle's end, serves the synchronised steps until released or timed out.
    void finishScaleAcrossSynchronization(time_t& deadline);

    // ---- reservations in the cycle (Hard_reservations.cpp) ----
    // The reservations' pass: each active reservation's waiting bound steps are dispatched on its
    // holdings, then its SHARED and REMOVE_ON_IDLE modes are applied. True when one was shared or removed.
    bool do_dispatching_reservation(time_t& deadline);
    // 1 when the step may be placed for res's current occurrence (a null res: 1).
    int arrivedOccurrenceDispatchingTime(cmStep* step, cmReservation* res);
    // 1 when the step may be placed: mode 1, no reservation, not firm, or it ends by its reservation's end
    // (or bound steps may outlast theirs); else 0 with the reason.
    int stepWCLLessThanReservationDuration(cmStep* step, int mode);
    // What a bound step's placement was given of its reservation's holdings.
    struct ReservationGiveBack {
        cmReservation* active = nullptr;   // with a reference
        std::vector<cmMachine*> machines;  // given back, each with a reference
        int last = -1;                     // the last time point given back
        string windows;                    // the reservation whose windows were given back
        TlPartition* partition = nullptr;  // the Torusline partition given back, with a reference
        // The planned Torusline windows given back, each over the points it held.
        struct TlWindow {
            ReservationAllocation* allocation;
            int first, last;
        };
        std::vector<TlWindow> tlWindows;
    };
    // Gives back, for the step's placement, the holdings of res (the pass's reservation) or of a soft
    // step's own reservation when it is in SETUP or ACTIVE; a firm step may use those machines alone.
    // REQUIRES: "Update Queues" held for write.
    void reservation_prepare_schedule_step(cmStep* step, cmReservation* res, ReservationGiveBack& held);
    // Takes them again.
    void reservation_post_schedule_step(ReservationGiveBack& held);
    // The reservation whose machines alone may serve the step being placed (firm binding), or null.
    cmReservation* membershipReservation() const { return membership_; }
    // At the cycle's start every reservation and occurrence that is not holding its machines yet and whose
    // setup starts within the longest wall clock of a waiting step keeps its machines for its window; at
    // the end they are free of it again.
    void planReservationWindows();
    void dropReservationWindows();
    // One window planned on a machine (windowed_ holds the machine's reference): its place in the
    // machine's windows and its occurrence number (-1: a one-time reservation).
    struct PlannedWindow {
        cmMachine* machine;
        size_t index;
        int occurrence;
    };
    // By reservation id (an occurrence's cut to its parent's).
    using WindowsByReservation = std::unordered_map<std::string, std::vector<PlannedWindow>>;
    // A reservation's partition has no machine to carry a window: its window is an allocation booked at
    // the time points (its setup start to its end), so the Torusline books and the top-dog search see it.
    struct PlannedTlWindow {
        ReservationAllocation* allocation;  // on the plan's allocation list
        int occurrence;                     // -1: a one-time reservation
    };
    using TlWindowsByReservation = std::unordered_map<std::string, std::vector<PlannedTlWindow>>;

  protected:
    // The top dogs planned on the machine within the current range whose class's START_CLASS rule limits
    // the step's class.
    std::vector<TopDogLimit> topDogLimits(cmStep* step, cmMachine* m) override;

  private:
    // The step's network usages on the machine's adapters.
    bool adaptersFit_(cmStep* step, cmMachine* m, int tasks, bool windowTest);
    // True when no placement by nodes of the step can succeed at the current range: fewer machines than
    // its nodes need pass the task test (an exclusive machine always counts; a whole-machine step, whose
    // machines may be judged by their group's sample, is never refused).
    bool by_nodes_cannot_fit_(cmStep* step, const std::vector<Node*>& nodes);
    // The key of what a placement by nodes at V0 reads of the step, over the current range; false when the
    // step's refusal may not be kept (something it reads is its own, or the walk writes debug lines).
    bool v0Signature_(cmStep* step, const std::vector<Node*>& nodes, std::string& key);
    // The windows a run of the step from V0 meets: its bucket among the window turns (they all end
    // after V0), and its verdict's slot on a machine: the machine number when the run meets none of the
    // machine's windows, else one slot per turn of the machine past the machine numbers (the check names
    // the first window met alone, so runs alike in it are judged alike on the machine).
    size_t v0WindowBucket_(cmStep* step) const;
    uint32_t v0Slot_(int machine, int64_t end) const;
    size_t v0Slots_() const { return static_cast<size_t>(numberOfBits()) + window_turn_from_.size(); }
    static constexpr uint32_t kNoSlot = UINT32_MAX;

    // What a walk by nodes found on one machine: check_resources' answer and the lines it gave (at first
    // in the refusal's lines). starts: the machine's start count when judged.
    struct V0Verdict {
        bool known = false;
        int8_t rc = 0;
        uint16_t count = 0;
        uint32_t first = 0;
        uint32_t starts = 0;
    };
    // A refusal at V0: the step's qualification sets it was judged with, the method's answer, its reasons.
    // byMachine: a walk of one node that took machines alone (no group sample, master or preemption
    // pass), which can be made again from its verdicts; bookFree: refused on the qualification alone.
    // starts: the cycle's start count when its reasons were made.
    struct V0Refusal {
        std::vector<BitVector> maps;
        int rc = 0;
        std::shared_ptr<const SharedMessage> reasons;
        bool byMachine = false;
        bool bookFree = false;
        uint32_t starts = 0;
        // Which reservation windows its runs met (v0WindowBucket_): a step alike that ends elsewhere
        // among them is judged again on the machines whose windows it meets otherwise.
        size_t windowBucket = 0;
        // By slot (v0Slot_): steps alike that end among the windows differently find theirs again.
        std::vector<V0Verdict> verdicts;
        // By machine number, the slot whose lines the last list took (kNoSlot: none, or not known to be
        // in a list with the others): a line of another slot is new to the list.
        std::vector<uint32_t> current;
        std::vector<const string*> lines;
        // The answers given for the other window buckets since the last start: steps alike that end
        // among the windows by turns take theirs again instead of a walk each.
        struct Answer {
            size_t windowBucket;
            int rc;
            std::shared_ptr<const SharedMessage> reasons;
        };
        std::vector<Answer> answers;
        uint32_t answersStarts = 0;
        const Answer* answerFor(uint32_t startsNow, size_t bucket) const {
            if (answersStarts != startsNow) return nullptr;
            for (const Answer& a : answers)
                if (a.windowBucket == bucket) return &a;
            return nullptr;
        }
        // The present answer, when it is of startsNow, kept for its bucket.
        void keepAnswer(uint32_t startsNow) {
            if (starts != startsNow || !reasons) return;
            if (answersStarts != startsNow) {
                answers.clear();
                answersStarts = startsNow;
            }
            if (!answerFor(startsNow, windowBucket)) answers.push_back({windowBucket, rc, reasons});
        }
    };
    // The walk by nodes being recorded for a refusal (between recordV0Walk_ and its end), else null.
    struct V0Walk {
        bool byMachine = true;
        bool bookFree = false;
        std::vector<V0Verdict> verdicts;  // first: the line's position in the reasons list
        std::vector<uint32_t> slots;      // by machine number, the verdict's slot
    };
    // The refusal's walk made again from its verdicts, the machines a start changed (or never judged)
    // judged anew: true with the answer and the reasons given to SchedulingReasons, false when the walk
    // must be made in full (the answer may differ, or the texts cannot be told apart).
    bool v0Rejudge_(cmStep* step, Node* node, V0Refusal& kept, int& rc);
    // One machine judged for the refusal as the walk judges it; false when it is not one the verdicts
    // stand for.
    bool v0Judge_(cmStep* step, Node* node, cmMachine* m, V0Refusal& kept, uint32_t slot);
    std::unordered_map<std::string, V0Refusal> v0_refusals_;
    // The last reason list of each signature in the cycle, kept over starts: the next walk of the signature
    // mostly finds the same lines.
    std::unordered_map<std::string, std::shared_ptr<const SharedMessage>> v0_last_lists_;
    V0Walk* v0_walk_ = nullptr;
    // Starts at V0 in the cycle, and by machine number how many landed on each.
    uint32_t v0_starts_ = 0;
    std::vector<uint32_t> v0_machine_starts_;
    uint64_t v0_rejudged_ = 0;
    bool v0_dispatch_ = false;
    // Of the cycle's server machines: whether every START is the machine's alone, the longest name.
    bool v0_machines_known_ = false;
    bool v0_start_alone_ = false;
    size_t v0_longest_name_ = 0;
    uint64_t v0_reused_ = 0;

    int cycle_counter_ = 0;
    // The machines and task counts of the steps started since the last adjustStartedLoads.
    Vector<cmMachine*> started_machines_{0, 5};
    Vector<int> started_tasks_{0, 5};
    uint64_t fabric_rotation_ = 0;
    bool quick_refusal_ = false;
    int quick_refused_ = 0;
    uint64_t rotation_at_begin_ = 0;
    std::vector<cmMachine*> windowed_;  // the machines given windows, each with a reference
    WindowsByReservation planned_windows_;
    TlWindowsByReservation planned_tl_windows_;
    // The window turns, sorted and each once: the setup starts where a machine's first window met
    // changes (the machine check names that one alone), a window that begins before every window ahead
    // of it on its machine. A run from V0 meets the windows that begin before its end, so steps whose ends
    // fall between the same two turns are alike to every machine check.
    std::vector<int64_t> window_turns_;
    // Each windowed machine's turns, by start, its own and in one array: those of machine number i are
    // window_turn_from_[window_turn_at_[i] .. window_turn_at_[i + 1]).
    std::vector<int64_t> window_turn_from_;
    std::vector<uint32_t> window_turn_at_;
    // While a bound step's placement was given its reservation's windows, no refusal is kept.
    bool windows_given_back_ = false;
    cmReservation* membership_ = nullptr;
};
