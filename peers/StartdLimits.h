// The startd's watch over the wall-clock limits of the steps it runs: a step that passed its limit is
// reported to the central manager (StepLimitCmd 90), whose step-limit order then ends it here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/TransAction.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "util/String.h"

// Under the external-scheduler policy the central manager keeps no wall-clock queues and the startd
// reports a limit at once; otherwise the central manager's own queues end the step, and the startd's
// report comes kBackstopSeconds late, for a step the central manager lost track of.
class StartdLimitWatch : public IntervalTimer {
  public:
    static constexpr int64_t kBackstopSeconds = 60;
    // A hard limit passed is reported again this often while the step still runs here.
    static constexpr int64_t kRepeatSeconds = 60;
    static constexpr int kCheckMs = 1000;

    // One due report: the step and its limit type (2 hard, 3 soft).
    struct Due {
        string stepId;
        int limitType;
    };
    // still: of the step ids given, those that still run here. send: hands one report on.
    using StillRunning = std::function<std::vector<string>(const std::vector<string>&)>;
    using Send = std::function<void(const Due&)>;

    StartdLimitWatch(int64_t lateSeconds, StillRunning still, Send send);
    ~StartdLimitWatch() override { stop(); }

    // A step started here at start (seconds) with its hard and soft limits in seconds (-1: none).
    void add(const string& stepId, int64_t start, int64_t hard, int64_t soft);
    // The step was suspended for seconds: its limits come that much later (stopped time is not run time).
    void shift(const string& stepId, int64_t seconds);
    // Sends the reports due at now (seconds): a soft limit once, a hard one again every kRepeatSeconds while
    // the step runs; forgets the steps that no longer run.
    void check(int64_t now);
    int watched();

    void IntervalAction() override;

  private:
    struct Limits {
        int64_t hardDue = -1;
        int64_t softDue = -1;
    };
    int64_t late_;
    StillRunning still_;
    Send send_;
    // "startd limits" (a leaf): the steps watched.
    Semaphore lock_;
    std::map<std::string, Limits> steps_;
};

// StepLimitCmd 90 to the central manager: step id, limit type; answer one XDR int (1 known, 0 not). Tried a
// few times while the central manager cannot be reached.
class StepLimitReport : public OutboundTransAction {
  public:
    StepLimitReport(string stepId, int limitType);
    void do_command() override;
    int reInit(int failures) override;

  private:
    string step_id_;
    int limit_type_;
};
