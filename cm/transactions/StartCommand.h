// The external scheduler's Start command (84): the checks of the request, the usages it carries, and the
// start of the step on the machines it names (or the resume of a preempted step on its own machines).
#pragma once

#include <cstdint>

#include "cm/transactions/JobCmd.h"
#include "util/String.h"
#include "util/Vector.h"

struct OxNetworkUsage;
class StartParms;
class cmMachine;
class cmStep;

// Start 84, from an administrator under SCHEDULER_TYPE API. Answers one integer: 0 started (or resumed,
// or a step without nodes left alone), else the refusal's negative code. Every refusal leaves the step,
// its queues and the machines' counts as they were.
class StartCommand : public JobCmdBase {
  public:
    using JobCmdBase::JobCmdBase;
    void do_command() override;

    // One machine-list entry: 0 after appending machine to accepted, else -10, -11 or -12. The entries
    // accepted before for the same machine count as starters in use, so a machine named for several tasks
    // is never given more than it has free. REQUIRES: "Update Queues" and the step's lock held for writing,
    // the machine's lock held for writing; takes "classpath".
    int check_mach(cmStep* step, cmMachine* machine, Vector<cmMachine*>* accepted);
    // The machine list against the step's nodes, tasks and blocking, and the adapter-usage form's
    // devices, protocols and subsystems: 0 or -1, -13, -15, -21 to -26.
    static int verifyUsage(cmStep* step, Vector<cmMachine*>* accepted, Vector<string>& devices,
                           Vector<string>& protocols, Vector<string>& subsystems);
    // The start: books every accepted machine through the ordinary start (cm::start_step) with the
    // usages (the caller keeps owning them; the step gets copies). 0 or -45, -46, -47, -12, -5.
    int start_step_ext2(cmStep* step, Vector<cmMachine*>* machines, Vector<OxNetworkUsage*>& usages);
    // The usages given (or, when none, the network the step's machines can serve) against the step's
    // network requirements: 0, -45, -46, -47 or -12; networkId receives the network chosen (0 none).
    static int verifyNetworkUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<OxNetworkUsage*>& usages,
                                  unsigned long& networkId);
    // A preempted step back on its own machines: checks first (the system-preempted queue, -5; the
    // adapters, -12) and changes nothing when a check fails; then lowers the machines' preempted
    // initiators, takes the step off the queue, makes it Resume Pending and books its machines. 0, -5 or -12.
    static int reassign_step(cmStep* step);
    // Lowers, on every machine of every node, the preempted-initiator count (the data-staging one for a
    // data-staging step) by the node's tasks there. Takes each machine's lock in turn.
    static void decrement_preempted_initiators(cmStep* step);

  private:
    // The network-usage form's entries as usages (appended to usages, owned by the caller): 0, -48 or -26.
    static int convert_network_usages(StartParms& parms, Vector<OxNetworkUsage*>& usages);
    // The network id of the step's sn_single (or InfiniBand) requirement from the adapter-usage form: 0
    // with *id set (0 when no requirement takes part), or -20.
    static int pick_single_network(cmStep* step, Vector<cmMachine*>* accepted, Vector<string>& devices,
                                   Vector<string>& protocols, Vector<string>& subsystems, unsigned long* id);
};
