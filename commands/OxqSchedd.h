// oxq -x: the schedds are asked instead of the central manager, since only the schedd that holds a job keeps
// its extended data and (with -d) its job command file statements.
#pragma once

#include <string>
#include <vector>

#include "util/String.h"
#include "util/Vector.h"

namespace oxq {

// One schedd to ask, with the job and step identifiers that it holds (both empty: a host record).
struct ScheddRecord {
    string host;
    std::vector<string> jobs;
    std::vector<string> steps;
};

// Appends the names of the machines whose schedd is not down; the number of names in names, -1 when the
// central manager answered with no machine, 0 when it answered nothing otherwise. A failed receive from the
// central manager prints 2512-301 and ends the command (status 1).
int getActiveScheddList(Vector<string>& names);

// The schedds to ask: with identifiers, the schedd of each identifier's job as the central manager knows it
// (an identifier of a job it does not know is dropped silently); without, one record per host (the local
// host when hosts is empty).
std::vector<ScheddRecord> CreateScheddRecords(char** jobs, char** steps, const std::vector<string>& hosts);

// What one pass of the schedd path lists.
struct ScheddPass {
    char** job_ids = nullptr;
    char** step_ids = nullptr;
    bool job_list = false;
    char** hosts = nullptr;  // -h, or null
    char** users = nullptr;
    char** classes = nullptr;
    char** reservations = nullptr;
    int form = 2;  // the listing form (DisplayJobInfo's mode)
    bool standard_specs = false;  // the standard form's field codes go with each request
};

// Asks every schedd of the pass and lists their answers with one summary line. A schedd that cannot be
// reached prints 2512-301 with its host and stores status 1; the others are still asked.
void query_schedds(const ScheddPass& pass);

}  // namespace oxq
