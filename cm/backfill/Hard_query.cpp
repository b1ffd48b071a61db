// The step's query data that the backfill scheduler sets: the reasons and messages of a step, and of the
// other members of its coscheduled set, under their locks.
#include "cm/backfill/Hard.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "log/DebugFlags.h"
#include "log/Log.h"

namespace {

constexpr uint64_t kLockFlag = D_LOCKS;
constexpr unsigned kQueryBitsKept = 0xE3FFD0FFu;

bool coscheduled(cmStep* step) {
    StepVars* v = step->stepVars();
    return v && (v->flags_ & StepVars::kCoschedule);
}

void release_step(cmStep* step, const char* fn, int line) {
    if (!step) {
        dprintfx(kLockFlag, "%s: Attempt to release lock on null Step at line %d\n", fn, line);
        return;
    }
    dprintfx(kLockFlag, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, line, step->id().c_str(),
             step->lock().reader_count());
    step->lock().v();
}

void write_lock_step(cmStep* step, const char* fn, int line) {
    dprintfx(kLockFlag, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, line,
             step->id().c_str(), step->lock().reader_count());
    step->lock().p();
    dprintfx(kLockFlag, "%s: Got Step write lock, value = %d\n", fn, step->lock().reader_count());
}

void promotable_lock_step(cmStep* step, const char* fn, int line) {
    dprintfx(kLockFlag, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n", fn, line,
             step->id().c_str(), step->lock().reader_count());
    step->lock().pr_promote();
    dprintfx(kLockFlag, "%s: Got promotable Step read lock, value = %d\n", fn, step->lock().reader_count());
}

// Applies change to the step, or to every member of its job's coscheduled set in the set's order. For a
// coscheduled step the caller's promotable read lock is given up while the members are changed one at a
// time under their write locks (no two step locks are held at once) and taken back afterwards.
template <class Change>
void for_query_set(cmStep* step, const char* fn, Change change) {
    if (!step) return;
    if (!coscheduled(step) || !step->job()) {
        change(step);
        return;
    }
    release_step(step, fn, __LINE__);
    JobStep::step_cursor_t cur = nullptr;
    for (Step* s = step->job()->getFirstJobStep(cur); s; s = step->job()->getNextJobStep(cur)) {
        auto* member = static_cast<cmStep*>(s);
        if (!coscheduled(member)) continue;
        write_lock_step(member, fn, __LINE__);
        change(member);
        release_step(member, fn, __LINE__);
    }
    promotable_lock_step(step, fn, __LINE__);
}

}  // namespace

void Hard::clearQueryData(cmStep* step) {
    for_query_set(step, "void Hard::clearQueryData(cmStep*)", [](cmStep* s) {
        s->flags_ = static_cast<int>(static_cast<unsigned>(s->flags_) & kQueryBitsKept);
    });
}

void Hard::addStaticReasons(cmStep* step) {
    for_query_set(step, "void Hard::addStaticReasons(cmStep*)",
                  [](cmStep* s) { s->setMessages(s->static_reasons); });
}

void Hard::setQueryMessage(cmStep* step, string& text, bool clear) {
    for_query_set(step, "void Hard::setQueryMessage(cmStep*, String&, bool)", [&](cmStep* s) {
        if (clear) s->clearMessages();
        s->messages(text);
    });
}

void Hard::setConsideredAt(cmStep* step, time_t& when) {
    for_query_set(step, "void Hard::setConsideredAt(cmStep*, time_t&)",
                  [&](cmStep* s) { s->consideredAt(when); });
}

void Hard::setQueryMessage(cmStep* step, const std::shared_ptr<const SharedMessage>& piece,
                           const string& stepId) {
    for_query_set(step, "void Hard::setQueryMessage(cmStep*, const SharedMessage&, const String&)",
                  [&](cmStep* s) { s->messages(piece, stepId); });
}
