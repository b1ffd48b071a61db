// Lock ranks: the one documented order in which threads take locks.
#pragma once

// Lock order. A thread takes locks only in rising rank; equal ranks may be held together (several
// machine locks, several step locks: those are taken through one helper, in index order). With
// OX_LOCK_CHECK defined (the default build) a thread aborts, naming both locks, when it takes a lock
// whose rank is below that of a lock it holds, or takes a lock again that it already holds for write
// (or takes for write one it holds for read): each of those deadlocks sooner or later.
//
//   rank  lock                               guards
//   ----  ---------------------------------  ------------------------------------------------------
//   100   configuration ("SemaphoreConfig")  the configuration; held for read around one unit of work
//                                             (a transaction, a timer action, a queue delivery, a
//                                             negotiation cycle), for write by reconfiguration
//   200   serverpath                         the machine tree and the server list
//   300   "Update Queues"                    every step queue; a step changes queues only under it
//   350   "classpath"                        the class records
//   400   a machine's lock                   one machine record (several: index order, one helper)
//   450   start-after-preemption collection  the starting and preempt-pending sets
//   500   "active_reservation_path.lock"     the active reservations
//   510   "tl_machine.lock"                  the Torusline machine model
//   520   "tl_part_manager.lock"             the Torusline partition manager
//   600   new_jobs_list                      jobs that arrived and wait for the negotiator
//   650   jobpath                            the job tree
//   700   global_steppath                    the global step tree
//   900   a step's lock                      one step (given up before global_steppath is taken again)
//   950   the fair-share table               the table; taken before a record's lock
//   960   a record's lock                    one record inside a table (fair-share, class records)
//  1000   leaf locks                         a few statements, nothing taken under them: a timed
//                                             queue's "interval timer" lock (its own index only), an
//                                             event's lock, "queue_dirty_flags", a step's messages,
//                                             "waitingqueue" and activeTransactions locks, the
//                                             reconfigure-flag lock, pending_status_update_lock
//
// Outside the order:
// - kRankUnordered (0): handshakes that one thread takes and another may release (an interval
//   timer's "interval timer synch" gate, semaphores created already held, counting semaphores).
//   They are never checked against other locks, though taking one twice for write still aborts.
// - The process-wide control lock (Thread::gainControl/loseControl) is not a Semaphore: threads give
//   it up around blocking calls and take it back while holding other locks.
//
// Exempt: the locks of an object that no other thread can reach yet (a step being initialised before
// it is filed in any tree) may be taken in any order, since nobody can wait for them. Mark such a lock
// with Semaphore::set_rank_exempt(true) until the object is published; while exempt it is neither
// checked nor recorded.
enum LockRank : int {
    kRankUnordered = 0,         // handshakes and counting semaphores (see above)
    kRankConfig = 100,          // configuration lock ("SemaphoreConfig")
    kRankServerpath = 200,      // the machine tree
    kRankUpdateQueues = 300,    // "Update Queues"
    kRankClasspath = 350,       // "classpath"
    kRankMachine = 400,         // per-machine locks (several only through the machine-index helper)
    kRankCollection = 450,      // start-after-preemption collection
    kRankReservations = 500,    // "active_reservation_path.lock"
    kRankTlMachine = 510,       // "tl_machine.lock"
    kRankTlPartManager = 520,   // "tl_part_manager.lock"
    kRankNewJobsList = 600,     // new_jobs_list
    kRankJobpath = 650,         // jobpath
    kRankGlobalSteppath = 700,  // global_steppath
    kRankStep = 900,            // per-step locks (given up before global_steppath is taken again)
    kRankFairShareTable = 950,  // fair-share table, before a record's lock
    kRankRecord = 960,          // records inside a table (fair-share records, class records)
    kRankLeaf = 1000,           // held a few statements, nothing taken under them
};
