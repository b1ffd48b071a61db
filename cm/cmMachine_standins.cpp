// Stand-ins for members of cmMachine that other concerns build (run classes, server list, schedd state):
// the least the intake and the configuration passes need. The file goes when the real ones are merged.
#include "cm/cmMachine.h"
#include "stream/OxStream.h"

// Stand-in: the run-class records are not built here yet; the starter totals follow the run policy.
void cmMachine::set_initiators() {
    OxRunpolicy* policy = runpolicy();
    maxStarters = policy ? policy->maxStarters() : 0;
}

// Stand-in: initiators are not counted yet, so every machine counts as accounted for.
void cmMachine::check_initiators() {
    setStatus(kNotVerified | kInitiatorsUnaccounted | kVerifyAtMonitor | kVerifySent, false);
}

// Stand-in: there are no run-class defer marks to clear yet.
void cmMachine::rescan_machine() {}

// Stand-in: the server list is not kept here yet.
void cmMachine::update_serverpath() {}

// Stand-in: the schedd state is not kept here yet; the report is read into the record.
int cmMachine::scheddInfo(OxStream& stream) {
    lock().p();
    Element* target = this;
    stream.decode();
    int rc = Element::route_decode(stream, target);
    lock().v();
    return rc;
}

// Stand-in: bringing the machine down does not requeue its steps yet; its schedd goes down.
void cmMachine::machine_down() { schedd_down(); }

// Stand-in: a schedd going down does not move its steps yet; only the mark is cleared.
void cmMachine::schedd_down() { setStatus(kScheddUp, false); }
