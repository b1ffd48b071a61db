// The messages that central managers of a multicluster exchange about scale-across steps and their
// dispatch cycles: orders from the MAIN to a LOCAL, responses back, and the per-cluster shares of a step
// that travel inside them. They cross the network only in the fast-path form, as the elements of a
// ContextList<MetaData>; their tagged encoders refuse. Every message counts references and releases what
// it holds when the last one goes.
#pragma once

#include <cstdint>
#include <vector>

#include "job/Context.h"
#include "job/ContextList.h"
#include "util/RefCounted.h"
#include "util/String.h"
#include "util/Vector.h"

class OxMCluster;

// Context sub-types of the task allocations and the messages (159 is unused).
enum MetaType : int {
    kTypeTaskAllocation = 156,
    kTypeTaskNodeAllocation = 157,
    kTypeMetaResourceAllocation = 158,
    kTypeMetaData = 160,
    kTypeMetaOrder = 161,
    kTypeMetaOrderForScheduling = 162,
    kTypeMetaOrderUnassignResources = 163,
    kTypeMetaOrderAssignResources = 164,
    kTypeMetaOrderStartStep = 165,
    kTypeMetaOrderScheduleMaxSubStep = 166,
    kTypeMetaOrderSynchronize = 167,
    kTypeMetaOrderUnSynchronize = 168,
    kTypeMetaOrderSchedulingAid = 169,
    kTypeMetaResponse = 170,
    kTypeMetaResponseForScheduling = 171,
    kTypeMetaResponseStepArrived = 172,
    kTypeMetaResponseMaxSubStep = 173,
    kTypeMetaResponseSchedulingAid = 174,
    kTypeMetaResponseSynchronize = 175,
};

// The class name of a task-allocation or message sub-type; "unknown" for any other.
const char* meta_type_name(int subType);

// The routable base of the task allocations. It has no data of its own, never matches another by key and
// is routed only in the fast-path form.
class TaskAllocation : public Context {
  public:
    static constexpr int kSubType = kTypeTaskAllocation;
    static Element* createNew();

    OX_Type sub_type() const override { return OX_Type(kSubType); }
    Element* key() override;
    int matches(Element*) override { return 0; }
    int enableRoute() override { return 1; }
    int encode(OxStream&) override { return 0; }
    int routeFastPath(OxStream&) override { return 1; }
};

// One part of a cluster's share: nodeCount nodes that each run tasksPerNode tasks, of the node group
// nodeSetId. The machine allocations behind it stay with the cluster that built it (a reference each).
class TaskNodeAllocation : public TaskAllocation {
  public:
    static Element* createNew();
    TaskNodeAllocation() = default;
    ~TaskNodeAllocation() override;

    OX_Type sub_type() const override { return OX_Type(kTypeTaskNodeAllocation); }
    int routeFastPath(OxStream& s) override;

    // Takes a reference on a (the cluster's own machine allocation); the part releases it when it goes.
    void addMachineAllocation(RefCounted* a);
    const std::vector<RefCounted*>& machineAllocations() const { return _machine_allocations; }
    // Takes the first machine allocation out of the part, its reference handed to the caller; null when
    // the part holds none.
    RefCounted* takeFirstMachineAllocation();

    int _node_count = 0;
    int _tasks_per_node = 0;
    int _node_set_id = 0;

  private:
    std::vector<RefCounted*> _machine_allocations;  // not routed
};

// One cluster's share of a step: the start found and the proposal it answers (seconds after the MAIN's
// T_NOW), and its parts.
class MetaResourceAllocation : public Context {
  public:
    static Element* createNew();
    MetaResourceAllocation() = default;
    ~MetaResourceAllocation() override;

    OX_Type sub_type() const override { return OX_Type(kTypeMetaResourceAllocation); }
    int encode(OxStream&) override { return 0; }
    int routeFastPath(OxStream& s) override;
    Element* key() override;
    int matches(Element*) override { return 0; }
    int enableRoute() override { return 1; }

    // Sums over the parts (TaskNodeAllocation elements; others are passed over) of their nodes, and of
    // their nodes times tasks per node.
    int getNodeCount() const;
    int computeTotalTasks() const;

    int _start_time_delta = 0;
    int _index_start_time_delta = 0;
    string _cluster_name;  // not routed
    ContextList<TaskAllocation> _task_allocations;
};

// Every message: the step it concerns (empty: the dispatch cycle) and, on the receiving side, the cluster
// that sent it.
class MetaData : public Context {
  public:
    static Element* createNew();
    MetaData() = default;
    ~MetaData() override;

    OX_Type sub_type() const override { return OX_Type(kTypeMetaData); }
    int encode(OxStream&) override { return 0; }
    int routeFastPath(OxStream& s) override;
    Element* key() override;
    int matches(Element*) override { return 0; }
    int enableRoute() override { return 1; }

    OxMCluster* cluster() const { return _cluster; }
    // Holds a reference on c (none for null) in place of the cluster held before.
    void setCluster(OxMCluster* c);

    string _step_id;

  private:
    OxMCluster* _cluster = nullptr;  // not routed
};

class MetaOrder : public MetaData {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaOrder); }
};

class MetaResponse : public MetaData {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaResponse); }
};

// The wrapper of an order or a response about one step: the inner message is filed under the wrapper's
// step id. Inner and Type are the wrapper's own sub-type and its trace id.
template <class Base, int Type, long Id>
class MetaForScheduling : public Base {
  public:
    ~MetaForScheduling() override { setMetaData(nullptr); }

    OX_Type sub_type() const override { return OX_Type(Type); }
    int routeFastPath(OxStream& s) override;

    MetaData* metaData() const { return _meta_data; }
    // Holds a reference on m (none for null) in place of the inner message held before.
    void setMetaData(MetaData* m);

  private:
    MetaData* _meta_data = nullptr;
};

class MetaOrderForScheduling : public MetaForScheduling<MetaOrder, kTypeMetaOrderForScheduling, 124001> {
  public:
    static Element* createNew();
};

class MetaResponseForScheduling
    : public MetaForScheduling<MetaResponse, kTypeMetaResponseForScheduling, 125001> {
  public:
    static Element* createNew();
};

// Decodable for older peers; nothing builds it.
class MetaOrderUnassignResources : public MetaOrder {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaOrderUnassignResources); }
};

class MetaOrderAssignResources : public MetaOrder {
  public:
    static Element* createNew();
    ~MetaOrderAssignResources() override;
    OX_Type sub_type() const override { return OX_Type(kTypeMetaOrderAssignResources); }
    int routeFastPath(OxStream& s) override;

    MetaResourceAllocation* allocation() const { return _meta_resource_allocation; }
    // Holds a reference on a in place of the allocation held before.
    void setAllocation(MetaResourceAllocation* a);

  private:
    MetaResourceAllocation* _meta_resource_allocation = nullptr;
};

class MetaOrderStartStep : public MetaOrder {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaOrderStartStep); }
    int routeFastPath(OxStream& s) override;

    int64_t _dispatch_time = 0;  // travels as 32 bits, narrowed saturating
};

class MetaOrderScheduleMaxSubStep : public MetaOrder {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaOrderScheduleMaxSubStep); }
    int routeFastPath(OxStream& s) override;

    Vector<int> _proposed_start_time_deltas{0, 5};
};

class MetaOrderSynchronize : public MetaOrder {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaOrderSynchronize); }
};

class MetaOrderUnSynchronize : public MetaOrder {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaOrderUnSynchronize); }
};

class MetaOrderSchedulingAid : public MetaOrder {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaOrderSchedulingAid); }
    int routeFastPath(OxStream& s) override;

    int _time_delta_to_prior_T_NOW = 0;
};

class MetaResponseStepArrived : public MetaResponse {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaResponseStepArrived); }
};

class MetaResponseMaxSubStep : public MetaResponse {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaResponseMaxSubStep); }
    int routeFastPath(OxStream& s) override;

    ContextList<MetaResourceAllocation> _max_sub_steps;
};

class MetaResponseSchedulingAid : public MetaResponse {
  public:
    // Bit 0 of _flags: the LOCAL cannot take another top dog.
    static constexpr int kNoMoreTopDogs = 0x1;

    static Element* createNew();
    MetaResponseSchedulingAid() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeMetaResponseSchedulingAid); }
    int routeFastPath(OxStream& s) override;

    Vector<int> _resource_consume_time_deltas{0, 5};
    Vector<int> _resource_release_time_deltas{0, 5};
    int _flags = 0;  // sent to and read from peers of version 181 and later only
};

class MetaResponseSynchronize : public MetaResponse {
  public:
    static Element* createNew();
    OX_Type sub_type() const override { return OX_Type(kTypeMetaResponseSynchronize); }
};

// The peer version that a message form depends on: the stream's, or the current one when unknown.
int meta_peer_version(const OxStream& s);
