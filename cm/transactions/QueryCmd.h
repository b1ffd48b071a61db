// The query transactions: QueryJobs 31 (and its schedd form 147), QueryMachines 32, QueryClusters 18.
#pragma once

#include <memory>

#include "cm/transactions/UserCommand.h"

class Job;
class MachineRouter;
class QueryParms;
class cmMachine;

// The job query. It gives up the process-wide control lock: the step index is held only while step
// pointers are copied with references; checks and routing run on the copy.
class QueryJobs : public UserCommand {
  public:
    QueryJobs(OxStream& stream, Machine* machine);
    ~QueryJobs() override;

    int enableRoute(Element* element) override;
    void set_thread_control() override;
    void* specificationVector() override;
    void do_command() override;
    int validateFailure() override;

    // Refreshes the step's preemption wait list (and, when asked, its class-limit mark); always 1.
    int check_step(cmStep* step) override;
    // 1 when check_step accepts every step of the job, else 0 at the first it refuses.
    int check_job(Job* job);

  private:
    // The selections: every job (QUERY_ALL), the last cycle's top dogs, and the filtered walk; send_result
    // routes a result list, ends the answer and gives its references back.
    void send_all(bool scheddForm);
    void send_top_dogs(Vector<cmStep*>* result);
    void send_filtered(Vector<cmStep*>* result);
    void send_result(Vector<cmStep*>* result);

    QueryParms* queryParms_ = nullptr;  // the decoded record while do_command runs
};

// The machine query. It gives up the process-wide control lock.
class QueryMachines : public UserCommand {
  public:
    QueryMachines(OxStream& stream, Machine* machine);
    ~QueryMachines() override;

    int enableRoute(Element* element) override;
    void set_thread_control() override;
    void do_command() override;

  private:
    std::unique_ptr<MachineRouter> router_;
};

// The cluster query. It holds the process-wide control lock.
class QueryClusters : public UserCommand {
  public:
    QueryClusters(OxStream& stream, Machine* machine);
    ~QueryClusters() override;

    void do_command() override;
    // Routes the cluster record on the command's stream; 1 sent, 0 not.
    static int send_status_all(cmMachine* machine, void* command);
};
