// The base of the central manager's user and administrator commands: the request's lists, the step scans
// that turn them into steps, and the routing of an answer to a querying tool.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "cm/queues/ScanSteps.h"
#include "net/OxUserCommand.h"
#include "util/Ref.h"
#include "util/String.h"
#include "util/Vector.h"

class CmdParms;
class Element;
class Job;
class OxMachine;
class cmStep;

// A job of a query's answer: a context element whose body is the job's fast path (no field codes), less
// than half the bytes of its full form and quicker to read; every object of an answer goes so. 1 on
// success.
int route_answer_job(OxStream& s, Job* job);

// A handler of one request. Its command driver creates it on the request stream and its peer machine;
// do_command decodes the parameter record, copies the lists, selects steps with the scans and replies.
//
// Scan results: every entry a scan appends holds one step reference (tag: the scan's signature), except
// scan_joblist's, which hold none. Whoever consumes a result gives them back: process_step_list while
// processing, release_refs for a list that is only sent.
class UserCommand : public OxUserCommand, public ScanSteps {
  public:
    // The eleven string lists, by index (lists 6-10 are the commands' own).
    enum ListIndex : int {
        kUserList = 0,
        kHostList = 1,
        kStepList = 2,
        kJobList = 3,
        kGroupList = 4,
        kClassList = 5,
        kList6 = 6,  // the job query's reservation ids
        kList7 = 7,
        kList8 = 8,
        kRoutedStepIds = 9,  // route_joblist: the ids of the steps it routes, while it routes them
        kList10 = 10,
        kListCount = 11,
    };

    UserCommand(OxStream& stream, Machine* machine);
    ~UserCommand() override;

    // Steps whose job's owner is on userList (each name tested; a name listed twice appends twice),
    // accepted by check_step.
    void scan_userlist(Vector<cmStep*>* result);
    // The steps held by the schedd of each machine on hostList (up to the first empty name), accepted by
    // check_step. Unknown hosts are passed over.
    void scan_hostlist(Vector<cmStep*>* result);
    // The steps of each job on jobList accepted by check_step; "Job %s does not exist" for a job none of
    // whose steps got past the host filter.
    void scan_cmdjoblist(Vector<cmStep*>* result);
    // Each step on stepList accepted by check_step.
    void scan_cmdsteplist(Vector<cmStep*>* result);
    // Every step of every job, unchecked and without references.
    void scan_joblist(Vector<cmStep*>* result);
    // Steps whose class (group) is on classList (groupList); no check_step.
    void scan_classlist(Vector<cmStep*>* result);
    void scan_grouplist(Vector<cmStep*>* result);

    // Routes the job of each listed step (each step under its own lock): 1 when all were sent, 0 at the
    // first failure.
    int route_steplist(Vector<cmStep*>* list);
    // Routes each distinct job of the listed steps once, in the order of its first listed step, with the
    // listed steps' ids in list 9 meanwhile (so enableRoute can send only them): 1 when all were sent, 0 at
    // the first failure. List 9 is empty afterwards.
    int route_joblist(Vector<cmStep*>* list);
    // A job of an answer as the requester may see it: its steps' environments (which may hold secrets) go
    // only to the job's owner and to administrators, as the schedds answer them.
    int route_job_to_requester(OxStream& s, Job* job);
    // "Update Queues" for read while a job is checked or routed (unless the thread holds it): a job's last
    // termination takes its step list apart under the lock for write, and both walk that list.
    class JobRouteHold {
      public:
        JobRouteHold();
        ~JobRouteHold();
        JobRouteHold(const JobRouteHold&) = delete;
        JobRouteHold& operator=(const JobRouteHold&) = delete;

      private:
        Semaphore* lock_ = nullptr;
    };
    // Whether route_joblist is routing the step of that id now (list 9, looked up in constant time).
    bool is_routed_step(const string& id) const;
    // Every step of the daemon, in the step tree's order, each held under who while the caller walks them
    // without the tree's lock.
    static std::vector<Ref<cmStep, kRunTimeTag>> copy_global_steps(const char* who);
    // Gives back every entry's reference; the list itself is left as it is.
    void release_refs(Vector<cmStep*>* list);
    // Ends a query's answer: an integer element (1 when the authenticated requester is an administrator,
    // else 0; 0 with no requester) and the end of the record.
    void send_ending_integer();

    // The host filter: with hostFilter_ 1, a step passes only when its job's host is on hostList.
    int passes_host_filter(cmStep* step);

    Vector<string>& list(int index) { return lists_[index]; }
    Vector<string>& userList() { return lists_[kUserList]; }
    Vector<string>& hostList() { return lists_[kHostList]; }
    Vector<string>& stepList() { return lists_[kStepList]; }
    Vector<string>& jobList() { return lists_[kJobList]; }
    Vector<string>& groupList() { return lists_[kGroupList]; }
    Vector<string>& classList() { return lists_[kClassList]; }

    // The requester, as do_command sets it from the authenticated peer (initialize_for_usercommand).
    string requesterName_;
    Vector<int> intList_{0, 5};
    int commandType_ = 0;   // the command's type or flag word, set by each command before it reads it
    int commandValue_ = 0;  // the command's value
    int stepFound_ = 0;     // set by check_step once a step gets past the host filter
    int hostFilter_ = 0;    // see passes_host_filter
    Vector<Element*> elementList_{0, 5};  // not deleted with the list

  protected:
    // Copies the record's requester (the authenticated one, set by initialize_for_usercommand) into
    // requesterName_.
    void take_requester();

  private:
    Vector<string> lists_[kListCount];
    std::unordered_set<std::string> routed_ids_;  // list 9 as a set
};
