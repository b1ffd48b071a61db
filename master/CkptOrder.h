// Checkpoint orders: the local startd asks the master (CkptOrder 94) to run the checkpoint program of a step
// as the step's owner; the master tells the startd at once that it began, runs the program on a thread of its
// own and reports the outcome (CkptUpdate 93). An abort order interrupts a running checkpoint of the step.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/TransAction.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class NetStream;

// The order record of 94.
struct CkptOrderParms {
    // Actions: 6 aborts a running checkpoint; 0 and 1 run the program plainly; any other adds " -k".
    static constexpr int kAbort = 6;

    string stepId;
    string requestingMachine;  // the startd's host (the updates go to the connection's peer all the same)
    int action = 0;
    string vantrelJobId;
    string ckptDir;
    int softLimit = 0;  // the abort is due to a soft limit being exceeded
    string limitName;
    int64_t softValue = 0;
    int64_t hardValue = 0;
    // The step owner's credential the program runs under (never root).
    int uid = -1;
    int gid = -1;

    // One routine for both directions. 1 on success.
    int route(NetStream& s);
};

// The update record of 93.
struct CkptUpdateData {
    enum Event : int { kBegun = 1, kEnded = 3, kFailed = 4 };
    int event = kBegun;
    string stepId;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int returnCode = 0;
    string errorText;

    int route(NetStream& s);
    static const char* eventName(int event);
};

// The checkpoint work without the network: validation, the program's argument vector, running it as the
// requester, the user-process list for aborts and the updates it hands to send.
class CkptRunner {
  public:
    using Send = std::function<void(const CkptUpdateData&)>;

    // program: the checkpoint program (CKPT_PROGRAM, else the starter's directory + "/ox_vtcr-checkpoint").
    CkptRunner(string program, string programName, Send send);
    ~CkptRunner();

    // The order: an abort signals a running checkpoint of the step (no update); any other action is checked,
    // answered with event 1 and run on a thread of its own (event 3 at its end), or refused with event 4.
    // Answers the event sent (0 for an abort).
    int order(const CkptOrderParms& parms);
    // Why an order that is no abort cannot be run (null when it can), with the line of the check.
    static const char* refusal(const CkptOrderParms& parms, int* line);
    void setProgram(const string& program);
    // Waits until no checkpoint runs (tests, shutdown).
    void waitIdle();
    // SIGTERM to every running checkpoint program (the master's shutdown, as for its other user programs).
    void terminateAll();

    // The checkpoint file the next checkpoint of dir writes: ckpt_1 when the tag is 0, else ckpt_0.
    static string checkpointFile(const string& dir);
    // 1 when ckpt_1 of dir is the newer checkpoint, else 0.
    static int vantrelCkptTag(const string& dir);
    // The program's words: program, job id, checkpoint file, and "-k" for actions other than 0 and 1.
    static std::vector<string> arguments(const string& program, const CkptOrderParms& parms,
                                         const string& file);

    // Runs one checkpoint on the calling thread; the final update.
    CkptUpdateData run(const CkptOrderParms& parms, int64_t accepted);

  private:
    struct Running {
        string stepId;
        pid_t pid;
        bool abortMark;
        // The limit the soft-limit abort named (the order that started the checkpoint knows none).
        string limitName;
        int64_t softValue;
        int64_t hardValue;
    };

    string program_;
    string program_name_;
    Send send_;
    // "ckpt processes": the running checkpoints (a leaf).
    Semaphore lock_;
    std::vector<std::shared_ptr<Running>> running_;
    // The checkpoints' threads are detached (the master's runner is never destroyed, so nothing would join
    // them); each counts itself out as its last step, which waitIdle waits for.
    void threadEnded();
    std::mutex idle_mutex_;
    std::condition_variable idle_cv_;
    int threads_running_ = 0;
};

// The master's shutdown: ends the checkpoint programs it runs.
void master_terminate_checkpoints();

// CkptOrder 94, accepted only from the startd of this machine.
class MasterCkptOrderInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// CkptUpdate 93 on the startd queue.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
  public:
    explicit CkptUpdateOutboundTransaction(const CkptUpdateData& data);
    void do_command() override;
    int reInit(int failures) override { return failures < 4 ? 1 : 0; }

  private:
    CkptUpdateData data_;
};
