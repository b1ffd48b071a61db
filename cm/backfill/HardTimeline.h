// The time side of the backfill scheduler: the operations on the time points, the top-dog search and the
// top dogs across cycles. Hard derives from it, so these are Hard's operations.
#pragma once

#include <cstdint>

class ClusterAvailabilityVSpace;
class TopDog;
class cmPlan;
class cmJob;
class cmMachine;
class cmStep;

// Every operation here runs under "Update Queues" held for write (the negotiator's backfill cycle or a
// reservation request), which is what guards the time-point table, the allocation list and the
// availability space; the book operations they trigger lock the machines themselves.
class HardTimeline {
  public:
    // ---- time points (HardTimeline_points.cpp) ----
    // Inserts a point at t after the points of equal time; its books start as the preceding point's and
    // take the events between the two times. The index, or -1 when t is before V0 (nothing changes).
    // lastSpace ends equal to the currentSpace of entry.
    static int addVirtualSpace(int64_t t);
    // Moves point i to t through the availability space; the new index, or -1 (logged) for V0, an index
    // outside the table, a point an allocation names or a time before V0.
    static int moveVirtualSpace(int i, int64_t t);
    // Removes point i, parking its slot right behind the last point; 1, or 0 (logged, nothing changed)
    // for V0, an index outside the table or a point an allocation names.
    static int removeVirtualSpace(int i);
    // 1 when 1 <= i < numSpaces and no allocation names i.
    static int isEmptyVirtualSpace(int i);
    // Last point a step started at the current point overlaps.
    static int computeLastInterferingVirtualSpace(cmStep* step);
    // The largest of those over the job's coscheduled steps; 0 without any.
    static int computeLastInterferingVirtualSpace_coschedule(cmJob* job);
    // Prepares the operation range for placing the step at the current point (nothing in mode 1).
    // Stand-in: reservations are not built, so no reservation time points are inserted.
    static void calculateInterfereTime(cmStep* step, int mode);

    // ---- top-dog search (HardTimeline_topdog.cpp) ----
    // The expected end of the space's last event (0 without events) plus the longest wall-clock limit.
    static int64_t compute_top_dog_search_interval(ClusterAvailabilityVSpace& space);
    // The step's earliest future start: placed there virtually, recorded and charged to the points its
    // run covers; the top dog of the (last coscheduled) step, or null. REQUIRES: the collection lock held
    // for write and the step's lock for promotable read (re-taken in those modes when the space is built).
    TopDog* compute_top_dog_start_time(cmStep* step);

    // ---- top dogs across cycles (HardTimeline_topdog.cpp) ----
    // Under the step's write lock: the step's top-dog data set from / cleared of the top dog.
    static void setTopDogData(TopDog* td);
    static void clearTopDogData(TopDog* td);
    // Under the step's read lock: the top-dog report line.
    static void printTopDogData(TopDog* td);
    static void formerTopDog(TopDog* td);
    // Gives a top dog's demand and time point back for a step that scale-across takes over.
    static void removeTopDogConsumer(TopDog* td);
    // Start of a cycle: restores the persistent top dogs whose start can still be kept.
    static void initializePersistentTopDogs();
    // End of a cycle, after the cycle's report: the top dogs of the cycle become the former top dogs,
    // the persistent ones are kept for the next cycle, the former ones of the last cycle are destroyed.
    static void retireTopDogsOfCycle();

    // ---- machine grouping (HardTimeline_groups.cpp) ----
    // After a startd report: keeps the machine in its group while its attributes still match, else moves
    // it to a group that accepts it, its emptied old group or a new one, and frees its summaries. A
    // machine without a run policy (or a detached record) ends in no group.
    // REQUIRES: none of the machine's lock, globalMachineGroup_lock or a group's lock held.
    static void groupMachine(cmMachine* machine);
    // Releases the sample evaluations of every group in the table and gives each size entries.
    // REQUIRES: no group's lock held (globalMachineGroup_lock is taken for read).
    static void resetGroupSamples(int size, const char* tag);
    // The daemon's end: every group is emptied and the table lets go of it.
    static void dissolveMachineGroups(cmPlan& plan);

  protected:
    HardTimeline() = default;
    ~HardTimeline() = default;
};
