// The query objects and the C-style query calls over them.
#include "client/OxQuery.h"

#include <cstdlib>
#include <cstring>

#include "client/QueryParms.h"
#include "job/Element.h"
#include "job/Job.h"
#include "machine/ClusterRecord.h"
#include "machine/OxMachine.h"

namespace {

// Transaction codes of the query kinds.
constexpr int kQueryJobsCode = 31;
constexpr int kQueryJobScheddCode = 147;
constexpr int kQueryMachinesCode = 32;
constexpr int kQueryClustersCode = 18;

void setList(Vector<string>& out, char** list) {
    out.clear();
    if (!list) return;
    for (char** p = list; *p; ++p) out.insert(string(*p));
}

}  // namespace

OxQueryBase::OxQueryBase(int kind, int transaction)
    : kind_(kind), transaction_(transaction), parms_(std::make_unique<QueryParms>(0)) {
    ApiProcess::create(1);
}

OxQueryBase::~OxQueryBase() { freeObjs(); }

Vector<int>& OxQueryBase::specifications() { return parms_->specifications_; }

int OxQueryBase::setRequest(int flag, char** list, int filter, int commandType) {
    QueryParms& p = *parms_;
    p.command_type_ = commandType;
    p.data_filter_ = filter;
    if (flag == QUERY_ALL) {
        p.query_flags_ = QUERY_ALL;
        return 0;
    }
    Vector<string>* target = nullptr;
    switch (flag) {
        case QUERY_JOBID: target = &p.jobs_; break;
        case QUERY_STEPID: target = &p.steps_; break;
        case QUERY_USER: target = &p.users_; break;
        case QUERY_GROUP: target = &p.groups_; break;
        case QUERY_CLASS: target = &p.classes_; break;
        case QUERY_HOST: target = &p.hosts_; break;
        case QUERY_RESERVATION_ID: target = &p.reservations_; break;
        case QUERY_BASE_PARTITION: target = &p.base_partitions_; break;
        case QUERY_PARTITION: target = &p.partitions_; break;
        case QUERY_DIAGNOSE:
        case QUERY_TL_STEPS:
        case QUERY_TOP_DOG: break;
        default: return -1;
    }
    if (target) {
        if (!list) return -1;
        setList(*target, list);
    }
    p.query_flags_ = (p.query_flags_ & ~QUERY_ALL) | flag;
    return 0;
}

OX_element* OxQueryBase::getObjs(int daemon, const char* host, int* count, int* status) {
    freeObjs();
    (void)daemon;
    daemon_host_ = host ? string(host) : string();
    if (count) *count = 0;
    if (status) *status = OX_QUERY_NO_DAEMON;
    return nullptr;
}

OX_element* OxQueryBase::nextObj() {
    if (next_ >= objects_.size()) return nullptr;
    return objects_[next_++];
}

void OxQueryBase::freeObjs() {
    for (Element* e : objects_) e->rel_ref("OxQueryBase");
    objects_.clear();
    next_ = 0;
    count_ = 0;
}

int OxQueryBase::accept(Element*) { return 0; }

OxQueryJobs::OxQueryJobs() : OxQueryBase(OX_QUERY_JOBS, kQueryJobsCode) {}

void OxQueryJobs::setScheddForm(bool) {}

Job* OxQueryJobs::getObjs(int daemon, const char* host, int* count, int* status) {
    return static_cast<Job*>(OxQueryBase::getObjs(daemon, host, count, status));
}

Job* OxQueryJobs::nextObj() { return static_cast<Job*>(OxQueryBase::nextObj()); }

int OxQueryJobs::accept(Element* element) { return dynamic_cast<Job*>(element) != nullptr; }

OxQueryMachines::OxQueryMachines() : OxQueryBase(OX_QUERY_MACHINES, kQueryMachinesCode) {}

OxMachine* OxQueryMachines::getObjs(int daemon, const char* host, int* count, int* status) {
    return static_cast<OxMachine*>(OxQueryBase::getObjs(daemon, host, count, status));
}

OxMachine* OxQueryMachines::nextObj() { return static_cast<OxMachine*>(OxQueryBase::nextObj()); }

int OxQueryMachines::accept(Element* element) { return dynamic_cast<OxMachine*>(element) != nullptr; }

OxQueryClusters::OxQueryClusters() : OxQueryBase(OX_QUERY_CLUSTERS, kQueryClustersCode) {}

ClusterRecord* OxQueryClusters::getObjs(int daemon, const char* host, int* count, int* status) {
    return static_cast<ClusterRecord*>(OxQueryBase::getObjs(daemon, host, count, status));
}

ClusterRecord* OxQueryClusters::nextObj() { return static_cast<ClusterRecord*>(OxQueryBase::nextObj()); }

int OxQueryClusters::accept(Element* element) { return dynamic_cast<ClusterRecord*>(element) != nullptr; }

OxQueryBase* ox_query(int kind) {
    switch (kind) {
        case OX_QUERY_JOBS: return new OxQueryJobs();
        case OX_QUERY_MACHINES: return new OxQueryMachines();
        case OX_QUERY_CLUSTERS: return new OxQueryClusters();
        default: return nullptr;
    }
}

int ox_set_request(OxQueryBase* query, int flag, char** list, int filter) {
    if (!query) return -1;
    return query->setRequest(flag, list, filter, 0);
}

OX_element* ox_get_objs(OxQueryBase* query, int daemon, const char* host, int* count, int* status) {
    if (!query) {
        if (count) *count = 0;
        if (status) *status = OX_QUERY_NOT_VALID;
        return nullptr;
    }
    return query->getObjs(daemon, host, count, status);
}

OX_element* ox_next_obj(OxQueryBase* query) { return query ? query->nextObj() : nullptr; }

int ox_get_data(OX_element*, int, void*) { return -1; }

int ox_free_objs(OxQueryBase* query) {
    if (!query) return -1;
    query->freeObjs();
    return 0;
}

int ox_deallocate(OxQueryBase* query) {
    if (!query) return -1;
    delete query;
    return 0;
}

void free_strings(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) std::free(*p);
    std::free(list);
}
