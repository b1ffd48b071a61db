// The central manager's Torusline partition: the partition record with its pointers into the scheduling
// model, the marks of its life cycle and reuse, its intake from the bridge, its definition record and its
// life cycle through the bridge (define, boot, free, delete, owner and users, HTC mode and images).
#pragma once

#include <atomic>
#include <vector>

#include "torusline/TlManager.h"
#include "torusline/TlRecords.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class cmStep;
class cmTlBP;
class cmTlWiring;

// The description of every partition this scheduler defines; it tells our own partitions from others.
inline constexpr const char* kOwnPartitionDescription = "Oxbarrow Partition";

// What defining a partition needs of the step it is defined for (filled by the start road from the step).
struct TlStepRequest {
    string step_id;
    int partition_type = TL_HPC;  // the step's requested partition type (5 is taken as HPC)
};

// Whether a step's job class may use a BP (the class rules live above this folder).
class TlClassCheck {
  public:
    virtual ~TlClassCheck() = default;
    virtual bool hasClass() const = 0;
    virtual bool canUseBP(const string& bp) const = 0;
};

class cmTlPartition;

// What the availability tests read of the step being scheduled, and where its reasons go (the step
// records and the scheduling reasons live above this folder).
class TlStepCheck : public TlClassCheck {
  public:
    // The step names a reservation.
    virtual bool namesReservation() const = 0;
    // The partition type the step asks for (TL_HPC or an HTC type).
    virtual int requestedPartitionType() const = 0;
    // The partition the step holds, or null.
    virtual const cmTlPartition* ownPartition() const = 0;
    // The step's Torusline requirements hold on the BP (true without requirements).
    virtual bool tlRequirementsSatisfied(const cmTlBP* bp) const = 0;
    // Adds text to the step's reasons unless it is there already.
    virtual void addReason(const string& text) const = 0;
    // While true the reasons are thrown away: a caller skips building the text and counts it with
    // noteMutedReason instead.
    virtual bool reasonsMuted() const { return false; }
    virtual void noteMutedReason() const {}
};

class cmTlPartition : public TlPartition {
  public:
    explicit cmTlPartition(TlMachine* machine = nullptr);
    ~cmTlPartition() override;

    const string& name() const { return id_; }
    // Non-zero while a step runs on or is started on the partition.
    int inUse() const { return step != nullptr; }
    // Booted, ours, not held by a step or an outside job, not yet freed, HPC.
    bool isReusable() const;

    // Values of a partition built by a search: owner root, FREE, the machine's default images, our
    // description, HPC, own.
    void setDefaultParameters();
    // Fills the partition from a stored record by resolving its names in the model: 1, or 0 at the first
    // name the model lacks.
    int initializeFromTlPartition(TlPartition* record);
    // 1 when a BP of the partition is drained or, with a check given, may not be used by the step's class.
    int isOnDrain(const TlClassCheck* check) const;

    // Intake from the bridge. initResources: 0, or the failed statuses' sum / a count of failures.
    // loadResources re-reads the partition of this id.
    int initResources(rm_partition_t* record);
    int loadResources();
    // Forgets the components and the loaded mark (a re-read fills them again); books, flags and step stay.
    int wipeResources();

    // The partition's own book (cmTlBooks.cpp).
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int& i) { exclusive.resetVirtual(i); }
    // 0 when the partition itself is free for the step over the range, 1 with the reason told to it.
    int test_schedule_with_requirements(bool held, const TlStepCheck& step);

    // The switch setting that routes from wire in to wire out (switch-to-switch routes only).
    void updateSwitches(TlWire* in, TlWire* out);
    // Fills the BPs, wires and switch settings of a partition that has none yet from one wiring per
    // dimension (extraSplitWires: the X wires that split the line as well).
    void setWiring(cmTlWiring& x, cmTlWiring& y, cmTlWiring& z, bool extraSplitWires);

    // Reuse weights (TlReuse.cpp). The partition's weight onto its parts; the candidate's vector of the
    // distinct weights of the parts it would take, with the partitions behind weights 1 and 2.
    void update_reuse_weights();
    void compute_reuse_weight_vector();
    void reuse_weight_vector_insert(int weight, const string& id);
    // True when cur is preferred to this partition.
    bool compare_reuse_weight_vector(const cmTlPartition* cur) const;
    string reuse_weight_vector_string() const;
    // Appends, once each, the ids of the other partitions the control system reports on this one's parts.
    void get_interfering_partitions(std::vector<string>& out) const;

    // Writing the definition record: kSuccess or kError.
    TlManager::return_codes addPartitionBPs(rm_partition_t* record);
    TlManager::return_codes addPartitionSwitches(rm_partition_t* record);

    // Life cycle: 0 on success, 1 on failure (logged).
    TlManager::return_codes addPartition(const TlStepRequest& request);
    int createPartition();
    int destroyPartition();
    int removePartition();
    int setOwner(const string& owner);
    int setUser(const string& user);
    int addUser(const string& user);
    int ClearUsers();
    int userExists(const string& user) const;
    int checkUser(const string& user) const;
    int setPartitionTypeForHTC(tl_partition_type_t type);
    TlManager::return_codes SetImageForHTC();

    cmStep* step = nullptr;
    string external_job;
    TlMachine* machine = nullptr;
    std::vector<TlBP*> bps;
    std::vector<TlWire*> wires;
    std::vector<TlNodeCard*> node_cards;
    std::vector<TlIONode*> io_nodes;
    bool loaded = false;
    bool in_control_system = false;
    bool own_partition = false;
    bool reusable = true;
    bool top_dog_interference = false;
    int reuse_weight = 0;
    std::vector<int> reuse_weight_vector;  // ascending, distinct
    std::vector<string> weight1_ids, weight2_ids;
    bool destroyed = false;
    ResourceAmount<int> exclusive{AMOUNT_USED};

  protected:
    const char* ref_kind() const override { return "TlPartition"; }
    string ref_who() const override { return id_; }

  private:
    // The partition's state as the bridge reports it now; false when it cannot be read.
    bool bridgeState(int& state) const;
    // Logs and answers true for a text that is no user name.
    bool refusedUserName(const string& user) const;
    // One user added to or taken off the partition in the bridge: 0, or 1 (logged).
    int bridgeAddUser(const string& user);
    int bridgeRemoveUser(const string& user);
};

// A new partition id: "OX", the local time as yymmddHHMMSS and a counter 01 to 99 (wrapping to 01).
string generatePartitionID();
// 1 when b is longer than a, else the comparison of b with the first length-of-b characters of a (0 when a
// begins with b).
int CmpBPID(const string& a, const string& b);
// The HTC mode letter of a partition type ("s", "d", "v", "l"), or null for HPC and other values.
const char* htcModeLetter(int type);
// True for a text that can be a user name (letters, digits, '.', '_', '-', not starting with '-').
bool isUserName(const string& name);
