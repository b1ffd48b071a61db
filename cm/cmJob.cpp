// The central manager's job.
#include "cm/cmJob.h"

#include "util/TextHelpers.h"

int job_id_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const cmJob*>(key)->id().c_str(), static_cast<const cmJob*>(element)->id().c_str());
}
