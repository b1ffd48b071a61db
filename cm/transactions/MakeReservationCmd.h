// MakeReservation 123: a schedd forwards a user's request for a new reservation. The central manager
// checks it in a chain of result codes, books every existing reservation into the plan's time points,
// chooses the machines over the new reservation's window, files the reservation and answers the code.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cm/reservations/ReservationSelect.h"
#include "cm/torusline/Partition.h"  // the held partition's destructor
#include "machine/RecurringSchedule.h"
#include "net/TransAction.h"
#include "util/Ref.h"
#include "util/String.h"
#include "util/Vector.h"

class GroupRec;
class UserRec;
class cmMachine;
class cmReservation;
class cmStep;

inline constexpr char kSelectedPartitionTag[] = "selected_partition";

// The user the step belongs to: its job's credential, else the user record it was filed under.
string reservation_step_owner(cmStep* s);
// The checks of a job step a reservation is asked for: found (*found then holds a reference for the
// caller), the requester's unless an administrator asks, not coscheduled, not across clusters, no soft
// binding (mode) of a recurring step. 0 when it may be reserved for, else the result code.
int check_reservation_job_step(const string& id, const string& requester, bool administrator, int mode,
                               cmStep** found);
// The machines the step's node selection chooses at the window's time point, each a candidate of the
// window; null when none. REQUIRES: the step's lock held as a promotable read lock.
std::vector<cmMachine*>* select_machines_for_step(cmStep* step, const ReservationCandidates& candidates);

// How a make or change request waits between looks for the job step it names (a job just submitted for the
// request may not have been filed yet): Timer::selectDelay unless a test installs another. Called holding
// no lock.
using ReservationStepWait = void (*)(long ms);
extern ReservationStepWait reservation_step_wait;
constexpr int kReservationStepLooks = 10;
constexpr long kReservationStepLookMs = 1000;
// Looks the step up at once and, while it is unknown, again after each of up to kReservationStepLooks waits,
// with the control lock and the configuration given up for each wait. who names the request in the log.
// REQUIRES: no lock held but the configuration (for read) and the control lock.
void await_reservation_job_step(const string& id, const char* who);

class MakeReservationInboundTransaction : public InboundTransAction {
  public:
    MakeReservationInboundTransaction(OxStream& stream, Machine* machine);
    ~MakeReservationInboundTransaction() override;

    void do_command() override;

    // The steps of the chain; each sets rc and returns it (0: go on).
    int receiveRequestfromSchedd();
    int checkRequest();
    int checkLimits();
    int prepareResourceSpaceForSelectResources();
    int selectMachines();
    // The partition of a Torusline request (by job step or c-node count): 0, or -13 when none is free.
    int selectToruslineResources();
    int makeReservation();

    // The request.
    int64_t start_time = 0;
    int duration = 0;
    int data_type = 0;
    int number_of_nodes = 0;
    int number_of_tl_cnodes = 0;
    Vector<string> node_list{0, 5};
    string job_step;
    int mode = 0;
    Vector<string> users{0, 5}, groups{0, 5};
    string group;
    string owner;
    bool is_administrator = false;
    string schedd_host;
    string submit_host;
    int reservation_number = 0;
    int64_t expiration = 0;
    bool recurring = false;
    RecurringSchedule recurring_schedule;
    bool provision_flag = false;
    string machine_type;

    // The working members.
    string reservation_id;
    int rc = 0;
    bool already_created = false;
    bool tl_request = false;
    UserRec* user_record = nullptr;
    GroupRec* group_record = nullptr;
    std::unique_ptr<std::vector<cmMachine*>> selected_machines;
    int first_space = -1;
    cmStep* step_ = nullptr;  // the job step of a reservation by job step, with a reference
    Ref<cmTlPartition, kSelectedPartitionTag> selected_partition_;  // the chosen Torusline partition

  private:
    // Only the daemons of a configured schedd machine forward reservation requests.
    bool fromScheddMachine();
    void answer(int code);
    // Whether an occurrence of the new schedule (with its setup) meets [from, to).
    bool interruptsSchedule(int64_t from, int64_t to) const;
    // Whether an occurrence of the recurring reservation r may meet one of the new schedule's.
    bool mayMeet(cmReservation* r) const;
    // The job step's checks (found, the requester's, not coscheduled, not across clusters, no soft
    // binding of a recurring step); 0 when it may be reserved for.
    int checkJobStep();
    // The machines the step's node selection chooses at the window's time point, each a candidate of the
    // window; null when none. REQUIRES: the step's lock held as a promotable read lock.
    std::vector<cmMachine*>* selectMachinesForStep();

    ReservationCandidates candidates_;
    // The cluster's settings, read once.
    int setup_time_ = 60;
    int min_advance_ = 0;  // minutes
    int max_reservations_ = -1;
    bool torusline_ = false;
    bool made_ = false;
};
