// The frame of the handlers that are not built yet: each logs its "@@@" line and closes the connection.
#pragma once

#include "net/TransAction.h"

class cmStep;

// A handler whose work is not built yet. It runs with or without the process-wide control lock as its
// class will, logs "@@@ " and the command's name, and leaves the connection to be closed.
class cmStandInCommand : public InboundTransAction {
public:
    enum Control : int { kGivenUp = 0, kHeld = 1 };

    cmStandInCommand(OxStream& stream, Machine* machine, const char* className, Control control);

    void set_thread_control() override;
    void do_command() override;

    const char* className() const { return class_name_; }
    Control control() const { return control_; }
    // Whether the last handler run on this thread held the process-wide control lock in do_command.
    static bool lastRunHadControl();

private:
    const char* class_name_;
    Control control_;
};

// Declares a stand-in handler class Name with the lock column control (kHeld or kGivenUp).
#define OX_STAND_IN_COMMAND(Name, control)                                                      \
    class Name : public cmStandInCommand {                                                      \
    public:                                                                                     \
        Name(OxStream& stream, Machine* machine)                                                \
            : cmStandInCommand(stream, machine, #Name, cmStandInCommand::control) {}            \
    }

// The same for a job-state report, whose deferred work the negotiator thread runs on the step.
#define OX_STAND_IN_REPORT(Name, control)                                                       \
    class Name : public cmStandInCommand {                                                      \
    public:                                                                                     \
        Name(OxStream& stream, Machine* machine)                                                \
            : cmStandInCommand(stream, machine, #Name, cmStandInCommand::control) {}            \
        /* Stand-in: applying the report to the step does not do its work yet. */              \
        static void do_work(cmStep*) {}                                                         \
    }
