// What the records of cm/records ask of the daemon that keeps them, so that they need not know it.
#pragma once

#include <cstdint>

#include "cm/records/ClassRec.h"
#include "cm/records/EndedJobs.h"
#include "thread/BTreeManager.h"
#include "util/Installed.h"

class cmJob;
class cmMachine;
class cmStep;

// The daemon object installs itself while it exists (the central manager's constructor and destructor);
// the()'s null means a record made outside a daemon, and each caller then does what its comment says.
class RecordHost : public Installed<RecordHost> {
  public:
    // The daemon's trees: classes by name (under "classpath"), jobs by id, every known step, orphans.
    virtual ClassTree& classTree() = 0;
    virtual BTreeManager<cmJob, cmJob>& jobTree() = 0;
    // The jobs that left the job tree while a schedd's job list was on its way.
    virtual EndedJobs& endedJobs() = 0;
    // The known step of that id with a reference (tag null) for the caller, or null; searched under the
    // step tree's read lock.
    virtual cmStep* findStep(const char* id) = 0;
    // The user and group records by name, made on first use. REQUIRES: as cm::do_get_user.
    virtual UserRec* userRecord(const char* name) = 0;
    virtual GroupRec* groupRecord(const char* name) = 0;
    // A job whose steps have all completed waits in the inactive queue: false when it is there already.
    virtual bool enqueueInactive(cmJob* job) = 0;
    virtual void dequeueInactive(cmJob* job) = 0;
    // Seconds since the epoch when the daemon object was built; microseconds since then.
    virtual int64_t baseTime() const = 0;
    virtual double get_based_time() = 0;
    // The policy in force is the backfill scheduler.
    virtual bool backfillPolicy() const = 0;
    // The daemon's job-key pool.
    virtual unsigned createJobKey() = 0;
    virtual void returnJobKey(cmStep* step, unsigned key) = 0;
    virtual void recordJobKey(cmStep* step, unsigned key) = 0;
    // A new registry record's number, and the numbered record handed to the scheduler.
    virtual int numberMachine(cmMachine* machine) = 0;
    virtual void incMachineIndex(cmMachine* machine) = 0;

protected:
  ~RecordHost() = default;
};
