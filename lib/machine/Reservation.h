// Reservation ids: a reservation is "host.number.r", an occurrence of a recurring one "host.number.r.n".
#pragma once

#include "util/String.h"

// The reservation id of an occurrence id ("node1.12.r.3" gives "node1.12.r"); any other id unchanged.
string cut_occurrence_id(const string& id);
