// The Torusline query and the reading of its answer: an XDR int (1 when a machine follows) in a record of
// its own, then the machine's fast path in the next record.
#include "client/OxQueryTorusline.h"

#include "client/QueryParms.h"
#include "log/OxError.h"
#include "net/AllCommands.h"
#include "stream/OxStream.h"
#include "torusline/TlRecords.h"

namespace {

constexpr char kObjectTag[] = "OxQueryBase";

int broke_off(const string& target) {
    ox_set_last_error(
        new OxError(1, "Oxbar_negotiator on %s broke off its Torus Line answer.\n", target.c_str()));
    return OX_QUERY_NO_DAEMON;
}

}  // namespace

OxQueryTorusline::OxQueryTorusline() : OxQueryBase(OX_QUERY_TORUSLINE, QUERY_TORUSLINE) {}

int OxQueryTorusline::setRequest(int flag, char** list, int filter, int commandType) {
    if (flag != QUERY_ALL && flag != QUERY_BASE_PARTITION && flag != QUERY_PARTITION) return -1;
    if (flag != QUERY_ALL && (!list || !*list)) return -1;
    // The central manager serves one kind per query: a new kind replaces the one asked before.
    QueryParms& p = parms();
    p.query_flags_ = 0;
    p.base_partitions_.clear();
    p.partitions_.clear();
    return OxQueryBase::setRequest(flag, list, filter, commandType);
}

TlMachine* OxQueryTorusline::getObjs(int daemon, const char* host, int* count, int* status) {
    return static_cast<TlMachine*>(OxQueryBase::getObjs(daemon, host, count, status));
}

TlMachine* OxQueryTorusline::nextObj() {
    return static_cast<TlMachine*>(OxQueryBase::nextObj());
}

int OxQueryTorusline::readOwnAnswer(OxStream& s, const string& target) {
    int follows = 0;
    if (!s.route(follows) || !s.skiprecord()) return broke_off(target);
    // A negative first integer is the central manager's refusal code (-17: not authorized).
    if (follows < 0) {
        ox_set_last_error(new OxError(1, "Oxbar_negotiator on %s refused the Torus Line query (%d).\n",
                                      target.c_str(), follows));
        return follows;
    }
    if (follows != 1) {
        ox_set_last_error(
            new OxError(1, "Oxbar_negotiator on %s has no Torus Line machine to report.\n", target.c_str()));
        return OX_QUERY_NO_OBJECTS;
    }
    auto* machine = new TlMachine;
    machine->get_ref(kObjectTag);
    if (!machine->routeFastPath(s)) {
        machine->rel_ref(kObjectTag);
        return broke_off(target);
    }
    objects_.push_back(machine);
    setCount(1);
    ox_set_last_error(nullptr);
    return OX_QUERY_OK;
}
