// JobKeys: the pool of job keys.
#include "job/JobKeys.h"

#include "thread/LockRanks.h"

JobKeys::JobKeys() : lock_("JobKeys", kRankLeaf) {}

JobKeys::~JobKeys() = default;

unsigned JobKeys::createJobKey() {
    lock_.p();
    int size = in_use_.size();
    int key = 0;
    while (key < size && in_use_[key]) ++key;
    if (key >= size) in_use_.resize(size < 64 ? 64 : size * 2);
    in_use_ += key;
    lock_.v();
    return static_cast<unsigned>(key);
}

void JobKeys::returnJobKey(const Step* step, unsigned key) {
    if (key > 0x7fffffffu) return;
    lock_.p();
    int k = static_cast<int>(key);
    auto own = duplicates_.end();
    auto other = duplicates_.end();
    for (auto it = duplicates_.begin(); it != duplicates_.end(); ++it) {
        if (it->key != key) continue;
        if (it->step == step) {
            own = it;
            break;
        }
        if (other == duplicates_.end()) other = it;
    }
    if (own != duplicates_.end()) {
        duplicates_.erase(own);
    } else if (other != duplicates_.end()) {
        duplicates_.erase(other);  // that step now holds the key alone
    } else if (k < in_use_.size()) {
        in_use_ -= k;
    }
    lock_.v();
}

void JobKeys::recordJobKey(const Step* step, unsigned key) {
    if (key > 0x7fffffffu) return;
    lock_.p();
    int k = static_cast<int>(key);
    if (k >= in_use_.size()) {
        int size = in_use_.size() < 64 ? 64 : in_use_.size();
        while (size <= k) size *= 2;
        in_use_.resize(size);
    }
    if (in_use_[k])
        duplicates_.push_back({step, key});
    else
        in_use_ += k;
    lock_.v();
}

bool JobKeys::inUse(unsigned key) {
    if (key > 0x7fffffffu) return false;
    lock_.pr();
    bool on = static_cast<int>(key) < in_use_.size() && in_use_[static_cast<int>(key)];
    lock_.v();
    return on;
}

int JobKeys::duplicateCount() {
    lock_.pr();
    int n = static_cast<int>(duplicates_.size());
    lock_.v();
    return n;
}
