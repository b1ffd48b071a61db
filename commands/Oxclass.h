// oxclass: the job classes as the central manager reports them, with their free and maximum slots: the
// standard table or the long blocks (-l), then notes on the slot values that MAX_STARTERS or MAXJOBS hold
// down; once per -X cluster.
#pragma once

#include <cstdint>
#include <vector>

#include "client/OxQuery.h"
#include "util/String.h"

namespace oxclass {

// The query calls the command makes, so that the cluster loop can be run against a fake query layer.
struct QueryLayer {
    OxQueryBase* (*query)(int kind) = &ox_query;
    int (*set_request)(OxQueryBase*, int, char**, int) = &ox_set_request;
    OX_element* (*get_objs)(OxQueryBase*, int, const char*, int*, int*) = &ox_get_objs;
    OX_element* (*next_obj)(OxQueryBase*) = &ox_next_obj;
    int (*get_data)(OX_element*, int, void*) = &ox_get_data;
    int (*free_objs)(OxQueryBase*) = &ox_free_objs;
    int (*deallocate)(OxQueryBase*) = &ox_deallocate;
};
QueryLayer& query_layer();

// What the option scan gathered.
struct ClassArgs {
    bool verbose = false;  // -l
    bool W = false;        // -W
    bool debug = false;    // -D
    bool X = false;
    std::vector<string> classes;   // -c or plain words; empty: every class
    std::vector<string> clusters;  // -X names
};

// One row of the standard listing.
struct CLASS_STD_RECORD {
    string name;
    int64_t job_cpu = -1;
    int64_t cpu = -1;
    int free = 0;
    int maximum = 0;
    string comment;
    string restart;
};

// The column records (13 slots) for one cluster's listing.
void init_default_disp_recs();
// Type 8 widens the columns to the record (under -W), type 4 answers its row.
string FormatClassShortRecord(int type, const CLASS_STD_RECORD& record, bool W);

// The constrained-slot notes: for each class's constraint flags, in answer order.
struct Constrained {
    std::vector<string> maxByStarters, freeByStarters, freeByMaxjobs;
    void add(const string& name, int flags);
};
// Prints the notes: in answer order (named empty), or only the named classes in command-line order.
void DisplayConstrainedInfo(const Constrained& c, const std::vector<string>& named);

// One cluster: the query sent, the listing and the notes. localCluster names the cluster in the messages
// when no -X name is set. Failures store exit status 1.
void DisplayClassInformation(OxQueryBase* query, const ClassArgs& args, const string& clusterName);
// The loop over the clusters (once without -X) with the banners; failures of a cluster store status 1 and
// the next cluster is asked.
void run_clusters(const ClassArgs& args, const string& localCluster);

[[noreturn]] void oxclass_main(int argc, char** argv);

}  // namespace oxclass
