// Lock ranks: the one documented order in which threads take locks.
#pragma once

// Lock order. A thread takes locks only in rising rank. Locks of equal rank may be held together, but
// two of them always in the same order: the first order in which any thread held a pair together is
// theirs, and a thread that takes them the other way round deadlocks against it sooner or later.
// Several machine locks or several step locks are taken together only through MultiLock
// (thread/MultiLock.h), which takes them in their records' index order (a machine's number, a step's
// id). With OX_LOCK_CHECK defined (the default build) a thread aborts, naming both locks, when it takes
// a lock whose rank is below that of a lock it holds, takes two equal-rank locks in the reverse of
// their first order, takes a lock again that it already holds for write, takes for write one it holds
// for read, or takes for read one it holds for read_to_promote (its promote would wait for itself).
//
//   rank  lock                               guards
//   ----  ---------------------------------  ------------------------------------------------------
//    50   "ApiProcess"                       a command's process object while it is made (and its
//                                             configuration read) or destroyed
//   100   configuration ("SemaphoreConfig")  the configuration; held for read around one unit of work
//                                             (a transaction, a timer action, a queue delivery, a
//                                             negotiation cycle), for write by reconfiguration
//   110   "shutting_down_lock"               the master's shutdown state (whether a shutdown began, its
//                                             exit code); taken before the master's daemon list
//   160   "daemon_list_lock"                 the master's daemon slots: read by every user of a slot,
//                                             written by those that change slots
//   170   a daemon's lock (the daemon's      one daemon of the master: whether it keeps running, its
//         name)                              restart count and the signals sent to its child
//   200   serverpath                         the machine tree and the server list
//   300   "Update Queues"                    every step queue; a step changes queues only under it;
//                                             a job query and the job start order hold it for read
//                                             while they take a sent step's machines and the step
//                                             (see below)
//   310   "Cloudserverpath"                  the cloud server list; reconfiguration takes it while it
//                                             holds "Update Queues"
//   400   a machine's lock                   one machine record (several: index order, MultiLock)
//   450   start-after-preemption collection  the starting and preempt-pending sets
//   600   new_jobs_list                      jobs that arrived and wait for the negotiator
//   640   "schedd run"                       the schedd's run table of started steps and its unsent
//                                             reports (taken before "schedd jobs")
//   650   jobpath                            the job tree; in the schedd "schedd jobs" (its job table
//                                             and spool; job and step locks are taken under it)
//   700   global_steppath                    the global step tree
//   900   a step's lock                      one step (given up before global_steppath is taken again;
//                                             several: index order, MultiLock)
//   901   "tl_machine.lock"                  the Torusline machine model; the search and the start road
//                                             take it under a step's lock
//   902   "tl_manager.lock"                  the Torusline bridge manager's job tables
//   903   "tl_part_manager.lock"             the Torusline partition manager
//   905   globalMachineGroup_lock            the machine-group table; taken inside a machine's lock
//   910   a machine group's lock             one group, inside globalMachineGroup_lock
//   920   "global_reservation_path.lock"     every live reservation by id; held only around an index
//                                             operation: a walk copies the entries (each with a
//                                             reference) and lets it go before it touches steps or
//                                             machines
//   925   "active_reservation_path.lock"     the active reservations, held like the one above
//   930   a reservation's "Reservation"      one reservation's fields; taken after a step's lock when
//                                             both are held, never over a machine's lock
//   935   a reservation's own paths          its waiting and running bound steps and its machines
//                                             (copied under the lock before their records are locked)
//   940   "classpath"                        the class records; taken inside a machine's lock (a
//                                             machine's run classes) and inside a step's lock
//   950   the fair-share table               the table; taken before a record's lock
//   960   a record's lock                    one record inside a table (fair-share, class records)
//   980   "MachineSync"                      the machine registry by name; looked up from under any
//                                             lock above (decoders find machines by name while they
//                                             hold the record they decode), and it runs the machine
//                                             allocator, whose records take leaf locks ("MachineNumber")
//  1000   leaf locks                         a few statements, nothing taken under them: a timed
//                                             queue's "interval timer" lock (its own index only), an
//                                             event's lock, "queue_dirty_flags", a step's messages
//                                             lock, the activeTransactions lock, the reconfigure-flag
//                                             lock, pending_status_update_lock, "_schedWindowListLock"
//                                             (the data-staging windows: copied under it),
//                                             "MachineNumber" (the machine count and number list),
//                                             "fair-share figures" (the processor count and shares),
//                                             the peers' "peer queues", "startd state",
//                                             "schedd state" and "spool commit" (the submissions
//                                             waiting for the schedd's next spool commit), the
//                                             startd's "startd running" (its running table and the
//                                             table's file), "startd tasks" and "startd schedd queues",
//                                             a daemon's "user connections" (each user's connections
//                                             being served)
//
// The one exception to rising rank: a machine's lock (400) may be taken while the thread holds locks
// ranked above it up to a step's (the collection, global_steppath, a step's lock: placement, the
// qualification vector, virtual assignment and the resource books work on a step's machines under the
// step's lock), but only while the thread holds "Update Queues" for write, which every such taker holds
// and so keeps all other takers of this inversion out; several machines that way only through MultiLock
// (PreemptResourcesTracker::lockMachinesOf), in machine-number order. The checker enforces both.
// The collection's lock is taken before global_steppath.
//
// A job query and the job start order send a step with the step's machines held for read (they carry parts
// that a startd's report rewrites under the machine's lock): they collect them under the step's lock, let
// that go, take the machines (MultiLock) and then the step's lock in rising rank, holding "Update Queues" for
// read throughout, which keeps out the nesting above (a step's machines under its lock) and every change of
// the step's machine lists; they let "Update Queues" go before they write anything (cm's StepMachineHold).
// A thread that holds a step's machines and waits for the step must hold "Update Queues" at least for read:
// outside it, a cycle holding that step and waiting for those machines deadlocks with it.
//
// "classpath" under a step's lock (with or without one of the step's machines' locks under it): in rank,
// but only while the thread holds "Update Queues" for write (checked). The takers are the work on one
// step's machines and classes that already runs under it (charging a machine, checking a start's
// machines, changing a waiting step's class); the rule keeps every such nesting inside "Update Queues",
// so a class record found or made there cannot change under a queue walk. A machine's lock alone (the
// run classes of a machine's report) needs nothing more. cm's ClasspathUnderStep (cm/ClassRec.h) is the
// one way to take it under a step's lock.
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
    kRankUnordered = 0,          // handshakes and counting semaphores (see above)
    kRankApiProcess = 50,        // "ApiProcess", a command's process object
    kRankConfig = 100,           // configuration lock ("SemaphoreConfig")
    kRankShuttingDown = 110,     // the master's "shutting_down_lock"
    kRankDaemonList = 160,       // the master's "daemon_list_lock"
    kRankDaemon = 170,           // one daemon's lock in the master, inside "daemon_list_lock"
    kRankServerpath = 200,       // the machine tree
    kRankUpdateQueues = 300,     // "Update Queues"
    kRankCloudserverpath = 310,  // "Cloudserverpath", under "Update Queues"
    kRankMachine = 400,          // per-machine locks (several only through MultiLock)
    kRankCollection = 450,       // start-after-preemption collection
    kRankNewJobsList = 600,      // new_jobs_list
    kRankScheddRun = 640,        // "schedd run", before "schedd jobs"
    kRankJobpath = 650,          // jobpath
    kRankGlobalSteppath = 700,   // global_steppath
    kRankStep = 900,             // per-step locks (several only through MultiLock)
    kRankTlMachine = 901,        // "tl_machine.lock", under a step's lock
    kRankTlManager = 902,        // "tl_manager.lock"
    kRankTlPartManager = 903,    // "tl_part_manager.lock"
    kRankGlobalMachineGroup = 905,  // globalMachineGroup_lock, the machine-group table
    kRankMachineGroup = 910,     // one machine group's lock, inside globalMachineGroup_lock
    kRankGlobalReservationPath = 920,  // "global_reservation_path.lock", above a step's lock
    kRankReservations = 925,           // "active_reservation_path.lock"
    kRankReservation = 930,            // a reservation's own "reservation_lock", after the reservation paths
    kRankReservationPaths = 935,       // a reservation's bound-step and machine paths
    kRankClasspath = 940,        // "classpath", inside a machine's or a step's lock
    kRankFairShareTable = 950,   // fair-share table, before a record's lock
    kRankRecord = 960,           // records inside a table (fair-share records, class records)
    kRankMachineSync = 980,      // "MachineSync", the machine registry; runs the machine allocator
    kRankClusterMembers = 990,   // "OxCluster members": walks of the multicluster's member records
    kRankLeaf = 1000,            // held a few statements, nothing taken under them
    kRankSchedWindowList = kRankLeaf,  // "_schedWindowListLock": the windows are copied under it
};

// Whether taking a lock of rank taken while holding one of rank held needs "Update Queues" held for write
// ("classpath" under a step's lock, above).
constexpr bool lock_needs_update_queues(int taken, int held) {
    return taken == kRankClasspath && held == kRankStep;
}

// Whether taking a lock of rank taken while holding one of rank held (taken < held) is the exception
// above (it still needs "Update Queues" held for write).
constexpr bool lock_order_excepted(int taken, int held) {
    return taken == kRankMachine && held > kRankMachine && held <= kRankStep;
}
