// A class's starters on one machine as the resource books move: the machine's run-class count takes or
// gives back a step's requirement, and the class's cluster-wide totals (machines with a free starter,
// free starters) follow what changed on this machine.
#include <algorithm>
#include <vector>

#include "cm/records/ClassRec.h"
#include "log/OxExcept.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr const char* kSource = "cm/ClassRec";

// Free starters of the class in one book, bounded by the machine's free task slots there. A class at or
// past its starters (drained, or overcommitted) has none: the totals never counted less than none, so
// going further past changes nothing.
int bounded(int classFree, int machineFree) { return std::max(std::min(classFree, machineFree), 0); }

void checkSize(const std::vector<int>& v, size_t n, const string& cls) {
    if (v.size() < n)
        OXEXCEPT(kSource, "Class %s: %d task-slot bounds given for %d books.", cls.c_str(), static_cast<int>(v.size()),
                 static_cast<int>(n));
}

}  // namespace

void RunClassRec::decreaseRealResourcesByRequirements(std::vector<int>& B, std::vector<int>& A) {
    const int last = virtual_spaces()->lastSpace;
    // Book 0 is the real one, book j > 0 the time point j - 1.
    const size_t books = static_cast<size_t>(last) + 2;
    checkSize(B, books, name_);
    checkSize(A, books, name_);
    auto freeIn = [this](size_t j) { return j == 0 ? freeReal() : freeAt(static_cast<int>(j) - 1); };
    std::vector<int> before(books);
    for (size_t j = 0; j < books; ++j) before[j] = freeIn(j);
    count.decreaseRealResourcesByRequirements();
    for (size_t j = 0; j < books; ++j) {
        const int x = bounded(before[j], B[j]);
        const int y = bounded(freeIn(j), A[j]);
        const int d = std::max(x - y, 0);
        const bool lastFreeGone = x > 0 && y <= 0;
        if (j == 0) {
            // The real amounts only: the time points follow below, each by its own change.
            if (lastFreeGone) cls_->num_node_avail.decreaseReal(1, -1);
            cls_->numInitAvail.decreaseReal(d, -1);
        } else {
            const int p = static_cast<int>(j) - 1;
            if (lastFreeGone) cls_->num_node_avail.decreaseVirtual(1, p, p);
            cls_->numInitAvail.decreaseVirtual(d, p, p);
        }
    }
}

void RunClassRec::increaseVirtualResourcesByRequirements(std::vector<int>& B, std::vector<int>& A) {
    moveVirtual_(B, A, true);
}

void RunClassRec::decreaseVirtualResourcesByRequirements(std::vector<int>& B, std::vector<int>& A) {
    moveVirtual_(B, A, false);
}

void RunClassRec::moveVirtual_(std::vector<int>& B, std::vector<int>& A, bool giveBack) {
    const VirtualSpaces* vs = virtual_spaces();
    const int first = vs->currentSpace;
    const int last = vs->lastSpace;
    if (last < first) return;
    const size_t points = static_cast<size_t>(last - first) + 1;
    checkSize(B, points, name_);
    checkSize(A, points, name_);
    std::vector<int> before(points);
    for (size_t k = 0; k < points; ++k) before[k] = freeAt(first + static_cast<int>(k));
    if (giveBack)
        count.increaseVirtualResourcesByRequirements();
    else
        count.decreaseVirtualResourcesByRequirements();
    for (size_t k = 0; k < points; ++k) {
        const int p = first + static_cast<int>(k);
        const int x = bounded(before[k], B[k]);
        const int y = bounded(freeAt(p), A[k]);
        if (giveBack) {
            // The machine has a free starter for the class again at this point.
            if (x <= 0 && y > 0) cls_->num_node_avail.increaseVirtual(1, p, p);
            cls_->numInitAvail.increaseVirtual(std::max(y - x, 0), p, p);
        } else {
            if (x > 0 && y <= 0) cls_->num_node_avail.decreaseVirtual(1, p, p);
            cls_->numInitAvail.decreaseVirtual(std::max(x - y, 0), p, p);
        }
    }
}
