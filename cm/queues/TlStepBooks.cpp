/*
 * Applies a step's Torusline partition to the daemon's machine model: its requirement marks and
 * its virtual and real resources. Each entry point fetches the model, does nothing when there is
 * none, and works under the model's write lock. The two that take a step also do nothing unless
 * its partition belongs to that model. Marks come first, since the resource moves go by the
 * requirements.
 */
#include "cm/queues/TlStepBooks.h"

#include "cm/records/cmStep.h"
#include "cm/torusline/cmTorusline.h"

namespace {

// The model's lock for the extent, unless the thread has it already (the search and the refresh do).
class ModelHold {
  public:
    explicit ModelHold(cmTlMachine* m) : m_(m) {
        // Only a write hold counts as having the lock; taken_ then stays false and the destructor
        // leaves the outer hold in place.
        if (m_->lock().held_by_me(HeldFor::kWrite)) return;
        m_->lock().p();
        taken_ = true;
    }
    ~ModelHold() {
        if (taken_) m_->lock().v();
    }
    ModelHold(const ModelHold&) = delete;
    ModelHold& operator=(const ModelHold&) = delete;

  private:
    cmTlMachine* m_;
    bool taken_ = false;
};

// The step's partition in the daemon's model, or null (another step, no partition, no model).
cmTlPartition* partitionInModel(cmStep* step, cmTlMachine* m) {
    if (!step || !m || step->job_type_ != Step::kJobTorusline) return nullptr;
    cmTlPartition* p = step->tlPartition();
    // A partition that points to another machine object is treated as none.
    return p && p->machine == m ? p : nullptr;
}

}  // namespace

void tlStepBooks(cmStep* step, TlStepBook op) {
    cmTlMachine* m = cmTlMachine::the();
    cmTlPartition* p = partitionInModel(step, m);
    if (!p) return;
    ModelHold hold(m);
    switch (op) {
        case TlStepBook::InitializeMarks:
            m->initializeRequirementsOnResources(p);
            break;
        case TlStepBook::IncreaseMarks:
            m->increaseRequirementsOnResourcesBy(p);
            break;
        case TlStepBook::DecreaseMarks:
            m->decreaseRequirementsOnResourcesBy(p);
            break;
        case TlStepBook::TakeVirtual:
            m->decreaseVirtualResourcesByRequirements(p);
            break;
        case TlStepBook::GiveVirtual:
            m->increaseVirtualResourcesByRequirements(p);
            break;
        case TlStepBook::TakeReal:
            m->decreaseRealResourcesByRequirements(step, p);
            break;
    }
}

void tlStepMoveVirtual(cmStep* step, bool giveBack) {
    cmTlMachine* m = cmTlMachine::the();
    cmTlPartition* p = partitionInModel(step, m);
    if (!p) return;
    // One hold spans all three calls, so no other thread can alter the marks between their making
    // and the move that uses them.
    ModelHold hold(m);
    m->initializeRequirementsOnResources(p);
    m->increaseRequirementsOnResourcesBy(p);
    giveBack ? m->increaseVirtualResourcesByRequirements(p) : m->decreaseVirtualResourcesByRequirements(p);
}

void tlInitializeVirtualFromSpace(int v) {
    cmTlMachine* m = cmTlMachine::the();
    if (!m) return;
    ModelHold hold(m);
    m->initializeVirtualResourcesFromVirtualSpace(v);
}
