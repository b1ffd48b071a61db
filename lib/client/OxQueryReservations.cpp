// The reservation query and the data of its objects.
#include "client/OxQueryReservations.h"

#include <cstdlib>
#include <vector>

#include "machine/Reservation.h"
#include "net/AllCommands.h"
#include "stream/OxStream.h"
#include "util/TextHelpers.h"

namespace {

constexpr char kObjectTag[] = "OxQueryBase";
constexpr int kStored = 0;
constexpr int kUnknown = -1;
// The occurrences to come that 3829 lists at most.
constexpr int kListedOccurrences = 100;

int put(void* out, int v) {
    *static_cast<int*>(out) = v;
    return kStored;
}
int put64(void* out, int64_t v) {
    *static_cast<int64_t*>(out) = v;
    return kStored;
}
int put_text(void* out, const string& s) {
    char* copy = strdupx(s.c_str());
    if (!copy) return kUnknown;
    *static_cast<char**>(out) = copy;
    return kStored;
}
int put_texts(void* out, const Vector<string>& v) {
    auto** list = static_cast<char**>(std::calloc(static_cast<size_t>(v.size()) + 1, sizeof(char*)));
    if (!list) return kUnknown;
    for (int i = 0; i < v.size(); ++i) list[i] = strdupx(v[i].c_str());
    *static_cast<char***>(out) = list;
    return kStored;
}
int put_ints(void* out, const std::vector<int>& v) {
    auto* a = static_cast<int*>(std::calloc(v.size() + 1, sizeof(int)));
    if (!a) return kUnknown;
    for (size_t i = 0; i < v.size(); ++i) a[i] = v[i];
    *static_cast<int**>(out) = a;
    return kStored;
}
std::vector<int> ints(const Vector<int>& v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}
bool cancelled(const Reservation& r, int n) {
    for (int i = 0; i < r.cancelled_occurrences_.size(); ++i)
        if (r.cancelled_occurrences_[i] == n) return true;
    return false;
}

std::vector<int> oids_to_come(Reservation* r) {
    std::vector<int> out;
    if (r->isRecurring()) {
        const RecurringSchedule& s = r->recurringSchedule();
        Reservation* cur = r->current();
        int n = cur != r && cur->occurrence_id_ >= 0 ? cur->occurrence_id_ : 0;
        int64_t t = s.timeAtIndex(n);
        while (t != RecurringSchedule::kNone && static_cast<int>(out.size()) < kListedOccurrences &&
               (r->expiration_ == -1 || t <= r->expiration_)) {
            if (!cancelled(*r, n)) out.push_back(n);
            t = s.nextOccurrence(t + 1);
            ++n;
        }
    }
    out.push_back(-1);
    return out;
}

}  // namespace

int reservation_data(Reservation* r, int code, void* out) {
    switch (code) {
        case OX_ReservationId:
            return put_text(out, r->reservation_id_);
        case OX_ReservationStartTime:
            return put64(out, r->start_time_);
        case OX_ReservationDuration:
            return put(out, r->duration_ / 60);
        case OX_ReservationMachines:
            return put_texts(out, r->reserved_nodes_);
        case OX_ReservationJobs:
            return put_texts(out, r->bound_step_ids_);
        case OX_ReservationModeShared:
            return put(out, (r->mode_ & RESERVATION_SHARED) ? 1 : 0);
        case OX_ReservationModeRemoveOnIdle:
            return put(out, (r->mode_ & RESERVATION_REMOVE_ON_IDLE) ? 1 : 0);
        case OX_ReservationStatus:
            return put(out, r->state_);
        case OX_ReservationOwner:
            return put_text(out, r->owner_);
        case OX_ReservationGroup:
            return put_text(out, r->group_);
        case OX_ReservationCreateTime:
            return put64(out, r->creation_time_);
        case OX_ReservationModifiedBy:
            return put_text(out, r->last_modified_by_);
        case OX_ReservationModifyTime:
            return put64(out, r->modification_time_);
        case OX_ReservationUsers:
            return put_texts(out, r->users_);
        case OX_ReservationGroups:
            return put_texts(out, r->groups_);
        case OX_ReservationTlCnodes:
            return put(out, r->tl_cnodes_);
        case OX_ReservationTlConnection:
            return put(out, r->tl_connection_);
        case OX_ReservationTlShape: {
            std::vector<int> shape = ints(r->tl_shape_);
            shape.resize(3, 0);
            return put_ints(out, shape);
        }
        case OX_ReservationTlBasePartitions:
            return put_texts(out, r->tl_base_partitions_);
        case OX_ReservationTlPartition:
            return put_text(out, r->tl_partition_);
        case OX_ReservationExpiration:
            return put64(out, r->expiration_);
        case OX_ReservationCancelledOids:
            return put_ints(out, ints(r->cancelled_occurrences_));
        case OX_ReservationCancelledOidCount:
            return put(out, r->cancelled_occurrences_.size());
        case OX_ReservationRecurrence:
            return put_text(out, r->recurringSchedule().text());
        case OX_ReservationRecurrenceZone:
            return put_text(out, r->recurringSchedule().zone());
        case OX_ReservationBindingMethod:
            return put(out, r->mode_ & (RESERVATION_FIRM_BINDING | RESERVATION_SOFT_BINDING));
        case OX_ReservationOids:
            return put_ints(out, oids_to_come(r));
        case OX_ReservationJobOids:
            return put_ints(out, ints(r->bound_step_occurrences_));
        case OX_ReservationProvision:
            return put(out, r->provision_flag_ ? 1 : 0);
        default:
            return kUnknown;
    }
}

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
