// The frame of the handlers that are not built yet.
#include "cm/orders/StandInCommand.h"

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "net/CommandTable.h"
#include "net/OxNetProcess.h"
#include "thread/Thread.h"

namespace {
// Each thread has its own copy, so handlers running at once on different threads do not overwrite
// each other's answer.
thread_local bool t_had_control = false;
}  // namespace

cmStandInCommand::cmStandInCommand(OxStream& stream, Machine* machine, const char* className, Control control)
    : InboundTransAction(stream, machine), class_name_(className), control_(control) {}

void cmStandInCommand::set_thread_control() {
    if (control_ == kHeld)
        Thread::gainControl();
    else
        Thread::loseControl();
}

void cmStandInCommand::do_command() {
    t_had_control = Thread::hasControl();
    // The low 24 bits hold the command code and the top byte holds route nibbles: 0x32000003 gives
    // 3.
    int code = routeFlag() & 0xffffff;
    const char* name = class_name_;
    OxNetProcess* process = OxNetProcess::theOxNetProcess;
    // The class name stays in use when there is no process, no table, no entry for the code, or an
    // entry without a run function.
    if (process && process->commandTable())
        if (const CommandTableEntry* e = process->commandTable()->entry(code); e && e->run) name = e->name.c_str();
    dprintfx(D_HANDLERS, "@@@ %s\n", name);
    dprintfx(D_HANDLERS, "%s: not served yet; the connection is closed.\n", class_name_);
}

bool cmStandInCommand::lastRunHadControl() { return t_had_control; }
