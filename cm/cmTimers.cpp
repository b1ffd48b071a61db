// The central manager's interval timers.
#include "cm/cmTimers.h"

#include "cm/transactions/ScaleAcrossCmd.h"

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/Machine.h"
#include "machine/TransActionCounter.h"

// Adds up the transaction counters of all machines at each interval and logs the totals; a second
// timer calls pollingLocalCM between its entry and exit messages.
void ShowThreadCount::IntervalAction() {
    dprintfx(D_HANDLERS, "ShowThreadCount::IntervalAction: Entered\n");
    // Local to the call, so no sums carry over from one interval to the next.
    TransActionCounter totals;
    // Captured by reference: a copy would collect the counts and leave the totals logged below
    // untouched.
    Machine::forEachMachine([&totals](Machine* m) { totals.accumData(m->transactionCounter()); });
    using C = TransActionCounter;
    // The totals need D_THREADS, while the entry and exit lines need D_HANDLERS.
    dprintfx(D_THREADS, "Total Connections = %d.\n", totals.getData(C::kTotalConnections));
    dprintfx(D_THREADS, "Failed Connections = %d.\n", totals.getData(C::kFailedConnections));
    dprintfx(D_THREADS, "Total Out Transactions = %d.\n", totals.getData(C::kTotalOutTransactions));
    dprintfx(D_THREADS, "Failed Out Transactions = %d.\n", totals.getData(C::kFailedOutTransactions));
    dprintfx(D_THREADS, "Total In Transactions = %d.\n", totals.getData(C::kTotalInTransactions));
    dprintfx(D_THREADS, "Failed In Transactions = %d.\n", totals.getData(C::kFailedInTransactions));
    dprintfx(D_HANDLERS, "ShowThreadCount::IntervalAction: Exiting\n");
}

void MonitorLocalCMs::IntervalAction() {
    dprintfx(D_HANDLERS, "MonitorLocalCMs::IntervalAction: Entered\n");
    pollingLocalCM();
    dprintfx(D_HANDLERS, "MonitorLocalCMs::IntervalAction: Exiting\n");
}
