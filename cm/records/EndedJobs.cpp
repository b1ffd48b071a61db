// EndedJobs: the jobs ended while a send-all was answered.
#include "cm/records/EndedJobs.h"

#include <iterator>

#include "thread/LockRanks.h"

EndedJobs::EndedJobs() : lock_("ended_jobs", kRankLeaf) {}

EndedJobs::Mark EndedJobs::open() {
    lock_.p();
    const Mark mark = last_;
    open_.insert(mark);
    lock_.v();
    return mark;
}

void EndedJobs::close(Mark mark) {
    lock_.p();
    if (auto it = open_.find(mark); it != open_.end()) open_.erase(it);
    if (open_.empty()) {
        ended_.clear();
    } else {
        // Only the oldest open window can still ask about an end at or before its mark.
        const Mark oldest = *open_.begin();
        for (auto it = ended_.begin(); it != ended_.end();)
            it = it->second <= oldest ? ended_.erase(it) : std::next(it);
    }
    lock_.v();
}

void EndedJobs::jobEnded(const std::string& id) {
    lock_.p();
    if (!open_.empty()) ended_[id] = ++last_;
    lock_.v();
}

bool EndedJobs::endedSince(const std::string& id, Mark mark) {
    lock_.pr();
    auto it = ended_.find(id);
    const bool since = it != ended_.end() && it->second > mark;
    lock_.v();
    return since;
}

size_t EndedJobs::remembered() {
    lock_.pr();
    const size_t n = ended_.size();
    lock_.v();
    return n;
}
