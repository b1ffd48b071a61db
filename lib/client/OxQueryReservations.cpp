// The reservation query and the data of its objects.
#include "client/OxQueryReservations.h"

#include <vector>

#include "machine/Reservation.h"
#include "net/AllCommands.h"
#include "stream/OxStream.h"

namespace {

// Narrows the general query to reservations. setRequest lets six flags through to the base and
// answers -1 to the others, and readOwnAnswer turns the central manager's reply into entries of
// objects_ plus their count. getObjs and nextObj then hand out the objects through the base, cast
// back to the type that readOwnAnswer stored.
constexpr char kObjectTag[] = "OxQueryBase";

}  // namespace

OxQueryReservations::OxQueryReservations() : OxQueryBase(OX_QUERY_RESERVATIONS, QUERY_RESERVATIONS) {}

int OxQueryReservations::setRequest(int flag, char** list, int filter, int commandType) {
    switch (flag) {
        case QUERY_ALL:
        case QUERY_USER:
        case QUERY_GROUP:
        case QUERY_HOST:
        case QUERY_RESERVATION_ID:
        case QUERY_BASE_PARTITION:
            return OxQueryBase::setRequest(flag, list, filter, commandType);
        default:
            return -1;
    }
}

Reservation* OxQueryReservations::getObjs(int daemon, const char* host, int* count, int* status) {
    return static_cast<Reservation*>(OxQueryBase::getObjs(daemon, host, count, status));
}

Reservation* OxQueryReservations::nextObj() {
    return static_cast<Reservation*>(OxQueryBase::nextObj());
}

// The null test has to come first, since e is dereferenced right after it. Both the type and the
// subtype must match: OX_CONTEXT alone does not yet mean a reservation.
int OxQueryReservations::accept(Element* e) {
    return e && e->type() == OX_CONTEXT && e->sub_type() == kTypeReservation ? 1 : 0;
}

int OxQueryReservations::readOwnAnswer(OxStream& s, const string& target) {
    std::vector<Reservation*> got;
    if (!read_reservation_answer(s, &got, kObjectTag)) {
        ox_set_last_error(
            new OxError(1, "The central manager on %s sent no reservation answer.\n", target.c_str()));
        return OX_QUERY_NO_DAEMON;
    }
    for (Reservation* r : got) objects_.push_back(r);
    setCount(static_cast<int>(got.size()));
    ox_set_last_error(nullptr);
    return OX_QUERY_OK;
}
