// The summaries of a machine's scheduling attributes that machine groups compare: built on first use by
// the machine, moved into the group that the machine founds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "cm/books/cmMcmManager.h"
#include "util/String.h"

// Resource name to initial amount, every resource but "RDMA".
using ResourceListSummary_t = std::map<string, uint64_t>;

// Adapters: the names of those that are no switch adapters (sorted) and, per network id, the switch
// adapters ready and not ready.
struct AdapterSummary {
    std::vector<string> names;
    std::map<uint64_t, std::pair<int, int>> fabrics;
    bool operator==(const AdapterSummary& o) const { return names == o.names && fabrics == o.fabrics; }
};

// Equal in cpus and, network id by network id, in attached adapters.
inline bool operator==(const OxMcmSummary& a, const OxMcmSummary& b) {
    return a.numCpus == b.numCpus && a.ports == b.ports;
}
using McmMgrSummary_t = std::vector<OxMcmSummary>;

using FeatureListSummary_t = std::vector<string>;
using PoolListSummary_t = std::vector<int>;
// Run class name to (flag word, maximum starters on the machine).
using RunclassSummary_t = std::map<string, std::pair<int, int>>;

// The six summaries, each absent until built.
struct MachineSummaries {
    std::unique_ptr<ResourceListSummary_t> resources;
    std::unique_ptr<AdapterSummary> adapters;
    std::unique_ptr<McmMgrSummary_t> mcms;
    std::unique_ptr<FeatureListSummary_t> features;
    std::unique_ptr<PoolListSummary_t> pools;
    std::unique_ptr<RunclassSummary_t> runclasses;
};

// Drops every summary, logging each one dropped (owner: "machine" or "machineGroup").
void clean_all_summaries(MachineSummaries& summaries, const char* owner, const string& name);
