// The central manager's job.
#include "cm/cmJob.h"

#include "cm/cm.h"

#include "util/TextHelpers.h"

// Builds the daemon's jobs as cmJob and orders two of them by their id strings, through unchecked
// casts.
cmJob::cmJob() = default;

cmJob::~cmJob() = default;

int job_id_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const cmJob*>(key)->id().c_str(), static_cast<const cmJob*>(element)->id().c_str());
}

Job* cm::allocJob() { return new cmJob; }
