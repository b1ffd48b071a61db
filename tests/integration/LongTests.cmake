# Tests that wait on the real clock for whole minutes (a reservation's start and end) need more than the
# default bound.
set_tests_properties(ReservationsTest.AReservationRunsItsStepsAndKeepsOthersOut PROPERTIES TIMEOUT 300)
