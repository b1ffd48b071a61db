// The steps each class could give the preemption search as running candidates, in the step tree's key
// order: a blocked step whose rules name only classes without such steps gathers its running candidates
// without walking the step tree, and one with some walks only theirs. The candidates and their order are
// the walk's: the index only leaves out steps the walk would pass over.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class ClassRec;
class Hard;
class Step;
class cmStep;

class CandidateIndex {
  public:
    // The calling thread's index: the negotiator thread's is the one the cycle builds and keeps.
    static CandidateIndex& mine();

    // The steps, in key order, whose running-step events the search for step may make: every step of the
    // classes its rules name that is in a state the search takes (Pending, Starting, Running and Resume
    // Pending, Complete, Reject, Remove and Vacate Pending), and every co-scheduled step. False when the
    // whole tree must be walked instead: rules that match every class or a class by name only, a
    // co-scheduled step, the skip trace on (it names every step passed over), or the index turned off.
    // Steps are filed by their class's name: a rule names its class by record or, for a class that had no
    // record when the rules were read, by name.
    // Built from the tree at its first use in a cycle, then kept by the steps' state changes.
    // REQUIRES: the dispatcher's preemption hold (global_steppath for read), "Update Queues" held.
    bool stepsFor(cmStep* step, Hard* hard, std::vector<cmStep*>& out);

    // What the index tells of a search besides its running steps, when stepsFor answered true.
    // mayMatch(c): a step of the class may be matched by the rules (false only when it cannot be);
    // topDogs: a top dog may be a candidate (a class the rules name has one, or some step is
    // co-scheduled); false means the search's top-dog pass finds none.
    bool mayMatch(const ClassRec* c) const;
    bool topDogs() const { return top_dogs_; }

    // Forgets every step (the daemon's end): the next use builds the index again.
    void drop();
    // Off, every search walks the tree (a comparison of the two in the tests).
    static void setEnabled(bool on);
    // A new daemon: every thread's index is stale.
    static void newDaemon();
    // The state observer of steps (Step::state_observer).
    static void observe(Step* step, bool gone);

  private:
    struct KeyLess {
        bool operator()(const cmStep* a, const cmStep* b) const;
    };
    using Steps = std::set<cmStep*, KeyLess>;

    bool live() const;
    Steps& classSteps(cmStep* step);
    void build(Hard* hard);
    void file(cmStep* step, Steps& to);
    // step is null when the step ends.
    void update(const Step* which, cmStep* step);

    std::unordered_map<std::string, Steps> by_class_;
    // The class records the tree's steps use, by name (as a rule may name a class).
    std::unordered_map<std::string, std::vector<const ClassRec*>> records_;
    // The last search's rule names, and whether its top-dog pass may find one.
    std::vector<std::string> names_;
    bool top_dogs_ = true;
    Steps coscheduled_;
    // Where each indexed step is filed: a step that ends is only a Step by then, taken out by its place.
    struct Place {
        Steps* steps;
        Steps::iterator at;
    };
    std::unordered_map<const Step*, Place> where_;
    Hard* hard_ = nullptr;
    int cycle_ = -1;
    unsigned daemon_ = 0;
    bool built_ = false;
};
