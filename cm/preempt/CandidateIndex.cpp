// The running-candidate index of the preemption search, kept by the steps' state changes within a cycle.
#include "cm/preempt/CandidateIndex.h"

#include <algorithm>
#include <atomic>

#include "cm/backfill/Hard.h"
#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "job/StepVars.h"
#include "log/Log.h"
#include "util/TextHelpers.h"

namespace {

constexpr uint64_t kSkipFlag = 0x20000;

constexpr char kEveryClass[] = "avuzoduzes";

std::atomic<bool> g_enabled{true};
std::atomic<unsigned> g_daemon{1};

bool coscheduled(const cmStep* s) {
    StepVars* v = const_cast<cmStep*>(s)->stepVars();
    return v && (v->flags_ & StepVars::kCoschedule);
}

// The states in which the search may make a running-step event of a step.
bool searched(int state) {
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::RESUME_PENDING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool CandidateIndex::KeyLess::operator()(const cmStep* a, const cmStep* b) const {
    return step_id_compare(a, b) < 0;
}

CandidateIndex& CandidateIndex::mine() {
    thread_local CandidateIndex index;
    return index;
}

void CandidateIndex::setEnabled(bool on) {
    g_enabled = on;
}

void CandidateIndex::newDaemon() {
    g_daemon.fetch_add(1);
}

void CandidateIndex::drop() {
    by_class_.clear();
    records_.clear();
    coscheduled_.clear();
    where_.clear();
    hard_ = nullptr;
    built_ = false;
}

bool CandidateIndex::live() const {
    return built_ && daemon_ == g_daemon.load(std::memory_order_relaxed) && hard_ &&
           cycle_ == hard_->cycleCounter();
}

CandidateIndex::Steps& CandidateIndex::classSteps(cmStep* step) {
    ClassRec* c = step->classRec();
    return by_class_[c ? std::string(c->name().c_str()) : std::string()];
}

void CandidateIndex::build(Hard* hard) {
    drop();
    BTreeManager<cmStep, cmStep>& tree = cmQueues::the()->global_steppath;
    BT_Path::Stack stack;
    const ClassRec* last = nullptr;
    for (void* p = tree.path().BT_Path::locate_first(stack); p; p = tree.path().BT_Path::locate_next(stack)) {
        auto* x = static_cast<cmStep*>(p);
        if (const ClassRec* c = x->classRec(); c && c != last) {
            std::vector<const ClassRec*>& named = records_[std::string(c->name().c_str())];
            if (std::find(named.begin(), named.end(), c) == named.end()) named.push_back(c);
            last = c;
        }
        if (coscheduled(x))
            file(x, coscheduled_);
        else if (searched(x->state()))
            file(x, classSteps(x));
    }
    stack.clear();
    hard_ = hard;
    cycle_ = hard->cycleCounter();
    daemon_ = g_daemon.load();
    built_ = true;
}

void CandidateIndex::file(cmStep* step, Steps& to) {
    // The end is the place of each step of the tree's walk (key order); elsewhere only a hint.
    auto at = to.insert(to.end(), step);
    // Another step of the same id keeps its place (the tree holds one step per id).
    if (*at == step) where_.emplace(step, Place{&to, at});
}

void CandidateIndex::update(const Step* which, cmStep* step) {
    auto at = where_.find(which);
    if (at != where_.end()) {
        // A co-scheduled step stays whatever its state: its job's group is met where its first step lies.
        if (step && at->second.steps == &coscheduled_) return;
        at->second.steps->erase(at->second.at);
        where_.erase(at);
    }
    if (!step || !searched(step->state())) return;
    file(step, coscheduled(step) ? coscheduled_ : classSteps(step));
}

void CandidateIndex::observe(Step* step, bool gone) {
    CandidateIndex& index = mine();
    if (!index.live()) return;
    if (gone)
        index.update(step, nullptr);
    else if (auto* s = dynamic_cast<cmStep*>(step))
        index.update(step, s);
}

bool CandidateIndex::stepsFor(cmStep* step, Hard* hard, std::vector<cmStep*>& out) {
    out.clear();
    names_.clear();
    top_dogs_ = true;
    if (!g_enabled || !hard || dprintf_flag_is_set(kSkipFlag) || coscheduled(step)) return false;
    ClassRec* own = step->classRec();
    PreemptClassRec* rules = own ? own->preemptClass() : nullptr;
    if (!rules) return false;
    for (const string& name : rules->names)
        if (strcmpx(name.c_str(), kEveryClass) == 0) return false;
    if (!live() || hard_ != hard) build(hard);
    // Top dogs are steps of the tree: a class no step uses has none.
    top_dogs_ = !coscheduled_.empty();
    for (const string& name : rules->names) {
        names_.emplace_back(name.c_str());
        auto named = records_.find(names_.back());
        if (named == records_.end()) continue;
        for (const ClassRec* c : named->second)
            if (c != own && c->top_dog_count > 0) top_dogs_ = true;
    }
    std::vector<const Steps*> sets;
    for (size_t i = 0; i < rules->names.size(); ++i) {
        // A class never preempts its own steps.
        if (rules->classes[i] == own) continue;
        auto it = by_class_.find(std::string(rules->names[i].c_str()));
        if (it == by_class_.end() || it->second.empty()) continue;
        if (std::find(sets.begin(), sets.end(), &it->second) == sets.end()) sets.push_back(&it->second);
    }
    if (!coscheduled_.empty()) sets.push_back(&coscheduled_);
    if (sets.size() == 1) {
        out.assign(sets.front()->begin(), sets.front()->end());
        return true;
    }
    // The sets in one key order: they are disjoint, and few.
    std::vector<std::pair<Steps::const_iterator, Steps::const_iterator>> heads;
    for (const Steps* s : sets) heads.emplace_back(s->begin(), s->end());
    KeyLess less;
    for (;;) {
        int best = -1;
        for (size_t i = 0; i < heads.size(); ++i) {
            if (heads[i].first == heads[i].second) continue;
            if (best < 0 || less(*heads[i].first, *heads[static_cast<size_t>(best)].first))
                best = static_cast<int>(i);
        }
        if (best < 0) break;
        out.push_back(*heads[static_cast<size_t>(best)].first++);
    }
    return true;
}

bool CandidateIndex::mayMatch(const ClassRec* c) const {
    if (!c) return false;
    for (const std::string& name : names_)
        if (strcmpx(name.c_str(), c->name().c_str()) == 0) return true;
    return false;
}
