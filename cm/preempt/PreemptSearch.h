// The two passes of the preemption decision over the ordered candidates, apart from the space and the
// books they act on: the search for the shortest prefix with which the blocked step fits, and the pass
// that leaves running victims of that prefix out where the step fits without preempting them.
#pragma once

// Binary search for the shortest prefix 0..k with which the step fits: a lower bound over 0..n-2 whose
// default is n-1 (known to fit). fitsAt(i) moves the space to index i and tests the step there; the
// space keeps the solution of the smallest index that fitted, whose index bestIndex() gives (-1 for
// none). k is that kept solution's index, not the last one tried, so a search that is not monotonic
// never starts the step with one prefix's victims and another prefix's solution. Returns n when no
// solution was kept.
template <class FitsAt, class BestIndex>
int shortestFittingPrefix(int n, FitsAt&& fitsAt, BestIndex&& bestIndex) {
    int lo = 0;
    int len = n - 1;
    while (len > 0) {
        const int half = len / 2;
        const int mid = lo + half;
        if (fitsAt(mid)) {
            len = half;
            if (half == 0) break;
        } else {
            lo = mid + 1;
            len = len - half - 1;
        }
    }
    // Nothing before n-1 fitted: the search made no test there, so the solution is taken there now.
    if (bestIndex() < 0 && lo == n - 1) fitsAt(n - 1);
    const int best = bestIndex();
    return best < 0 ? n : best;
}

// The minimization over the prefix 0..k, in order. pass.running(i): a running step's or co-scheduled
// job's event (any other goes to pass.other(i)); pass.mayLeaveOut(i): its rule lets the step do without
// it (ENOUGH, or ALL on none of the step's machines); pass.fitsWithout(i): the step still fits with it
// left running. It is tried only while more than one prefix event is still a victim; one that fits is
// pass.leftOut(i), any other pass.kept(i). Returns the victims that remain (starting steps and top dogs
// count and are never left out).
template <class Pass>
int minimizePrefix(int k, Pass& pass) {
    int remaining = k + 1;
    for (int i = 0; i <= k; ++i) {
        if (!pass.running(i)) {
            pass.other(i);
            continue;
        }
        if (pass.mayLeaveOut(i) && remaining > 1 && pass.fitsWithout(i)) {
            pass.leftOut(i);
            --remaining;
            continue;
        }
        pass.kept(i);
    }
    return remaining;
}
