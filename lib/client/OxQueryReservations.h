// The reservation query (QueryReservations 127 to the central manager) and the data of its objects.
#pragma once

#include "client/OxQuery.h"

class Element;
class Reservation;

// Its objects are Reservations, a recurring one with its current occurrence in first_occurrence_. The answer
// is the count form (machine/Reservation.h, read_reservation_answer), not the objects-and-integer form of
// the other queries: an empty answer is status 0 with no object; a central manager that does not answer
// (one that does not serve the query closes the connection) is OX_QUERY_NO_DAEMON.
class OxQueryReservations : public OxQueryBase {
  public:
    OxQueryReservations();
    // Takes QUERY_ALL, QUERY_USER, QUERY_GROUP, QUERY_HOST, QUERY_RESERVATION_ID and QUERY_BASE_PARTITION.
    int setRequest(int flag, char** list, int filter, int commandType) override;
    Reservation* getObjs(int daemon, const char* host, int* count, int* status);
    Reservation* nextObj();

  protected:
    int readOwnAnswer(OxStream& stream, const string& target) override;
    int accept(Element* element) override;
};
