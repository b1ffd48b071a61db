// The data model's reading of the time: one hook, so tests can set the time the model stamps.
#pragma once

#include <ctime>

// Seconds since the epoch, through the installed hook (the system time unless one is installed).
time_t job_now();

using JobTimeHook = time_t (*)();
// Installs hook (null: the system time again); answers the hook it replaces.
JobTimeHook set_job_time_hook(JobTimeHook hook);
