// The orders of the central manager's step and job queues: which step a cycle looks at first, which of a
// user's steps is promoted first, which entry of a timed queue falls due first.
#pragma once

class cmStep;

// Every comparison answers -1, 0 or 1 (the first argument first, equal, the second first); it takes the
// tree's (key, element) pair, the key being an element of the same type. Distinct steps never compare
// equal under the step orders: each falls back to a key that is unique (the arrival number, the step id).

// The scheduling order: favoured job, favoured user, higher SYSPRIO in effect, earlier queue time, lower
// arrival number (unsigned).
int step_prio_compare(const void* a, const void* b);
// A user's own order of its steps in one class: favoured job, higher user priority, higher computed
// SYSPRIO, earlier queue date of the step's job, then the step id.
int step_uprio_compare(const void* a, const void* b);
// By step id.
int step_compare(const void* a, const void* b);
// qsort form of step_compare over an array of cmStep pointers.
int step_compare_qsort(const void* a, const void* b);
// By job id.
int job_compare(const void* a, const void* b);
// Timed-queue orders: the earlier due time first, then the id.
int step_date_compare(const void* a, const void* b);
int step_assigned_date_compare(const void* a, const void* b);
int step_wallclock_hard_date_compare(const void* a, const void* b);
int step_wallclock_soft_date_compare(const void* a, const void* b);
