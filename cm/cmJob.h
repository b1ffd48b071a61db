// The central manager's job.
#pragma once

#include "util/RefCounted.h"
#include "util/String.h"

// Stand-in: does not do its work yet (steps, keys, filing); it carries its id for the new-jobs list.
class cmJob : public RefCounted {
public:
    explicit cmJob(const char* id = "") : id_(id ? id : "") {}

    const string& id() const { return id_; }

protected:
    const char* ref_name() const override { return id_.c_str(); }

private:
    string id_;
};

// Job tree order: by job id.
int job_id_compare(const void* key, const void* element);
