// A partition's life cycle through the bridge: defined in the control-system database for a step, booted,
// freed or deleted, and its owner, users, HTC mode and boot images set.
#include <unistd.h>

#include <strings.h>
#include <cstdlib>

#include "cm/torusline/BridgeItems.h"
#include "cm/torusline/Partition.h"
#include "cm/torusline/TlFlags.h"
#include "config/HostUser.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "torusline/TlBridgeCodes.h"

using namespace tlcode;
using namespace tlbridge;

namespace {

using tlflags::kTlTrace;

constexpr uint64_t kTlDetail = 0x10000000000ULL;
// At most this many ids are offered to the bridge for one new partition.
constexpr int kIdTries = 10;

// Frees a bridge partition record on every way out.
struct RecordHold {
    // Null means there is nothing to free. A caller whose bridge call failed, or that frees the
    // record early, must set this back to null, or the destructor would free a record that was
    // never handed over or free one twice.
    rm_partition_t* record = nullptr;
    ~RecordHold() {
        if (record) rm_free_partition_p(record);
    }
};

}  // namespace

// Asks the control system itself instead of trusting the cached state_. A false return means the
// state is unknown and the output must not be used; callers treat that as "not known to be free".
bool cmTlPartition::bridgeState(int& state) const {
    rm_partition_t* record = nullptr;
    if (rm_get_partition_p(id_.c_str(), &record) != 0) return false;
    // The code is kept in rc so that the record is freed on both outcomes before the result is
    // returned.
    int rc = getInt(record, kPartitionState, state);
    rm_free_partition_p(record);
    return rc == 0;
}

// Fills a bridge record with owner, images, base partitions and switches, offers it under up to
// ten ids, then sets the boot mode and loads this object back through loadResources. Nothing
// exists in the control system until rm_add_partition_p succeeds, so the earlier returns need only
// RecordHold, while the later failures must also take the definition out.
TlManager::return_codes cmTlPartition::addPartition(const TlStepRequest& request) {
    static const char* kWhere = "TlManager::return_codes cmTlPartition::addPartition(cmStep*)";
    RecordHold hold;
    int rc = rm_new_partition_p(&hold.record);
    if (rc != 0) {
        hold.record = nullptr;
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
        return TlManager::kError;
    }
    rm_partition_t* record = hold.record;
    OxPasswd me;
    // The owner is the effective user of this process, not the user of the step. A failed lookup
    // gives an empty name, which the next test turns into an error.
    string daemonUser = getpwuid_ox(::geteuid(), &me) == 0 ? me.name : string();
    if (daemonUser.empty()) {
        // Without the daemon's own user there is no owner to define the partition for.
        dprintfx(D_ALWAYS, "TL: ERROR in %s: cannot find the user the daemon runs as\n", kWhere);
        return TlManager::kError;
    }
    // The codes are summed so that each setter runs and one test further down covers them all. The
    // sum only answers zero or not zero; it does not tell which setter failed.
    rc = setText(record, kPartitionOwner, daemonUser) +
         setInt(record, kPartitionConnection, TlConnection_t_to_rm(connection_));
    // Request type 5 is folded into TL_HPC before the images and the boot mode are chosen, so
    // neither choice below ever sees a 5.
    int type = request.partition_type == 5 ? TL_HPC : request.partition_type;
    if (type == TL_HTC_LINUX_SMP) {
        // Linux SMP mode needs its own set of three images. If one of them is empty the method
        // stops here, before anything has been defined.
        if (linux_smp_mloader_image_.empty() || linux_smp_cnload_image_.empty() ||
            linux_smp_ioload_image_.empty()) {
            dprintfx(D_ALWAYS,
                     "TL: %s: The bridge configuration file does not contain all required parameter.\n",
                     kWhere);
            return TlManager::kError;
        }
        rc += setText(record, kPartitionMloaderImg, linux_smp_mloader_image_) +
              setText(record, kPartitionCnloadImg, linux_smp_cnload_image_) +
              setText(record, kPartitionIoloadImg, linux_smp_ioload_image_);
    } else {
        rc += setText(record, kPartitionMloaderImg, mloader_image_) +
              setText(record, kPartitionCnloadImg, cnload_image_) +
              setText(record, kPartitionIoloadImg, ioload_image_);
    }
    rc += setText(record, kPartitionDescription, string(kOwnPartitionDescription));
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s: failure setting partition data\n", kWhere);
        return TlManager::kError;
    }
    if (addPartitionBPs(record) != TlManager::kSuccess) return TlManager::kError;
    // A small partition gets base partitions but no switches; for the others both must succeed
    // before the record is offered.
    if (!small_ && addPartitionSwitches(record) != TlManager::kSuccess) return TlManager::kError;

    string id = id_;
    bool added = false;
    // Counts from 9 down to 0, which makes ten tries. With two duplicates in a row, left is 9,
    // then 8, and the add that works at 7 leaves the loop with added set. After ten duplicates the
    // loop runs out with added still false.
    for (int left = kIdTries - 1; left >= 0; --left) {
        rc = setText(record, kPartitionId, id);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to set partition ID to %s, rc=%d\n", id.c_str(), rc);
            return TlManager::kError;
        }
        rc = rm_add_partition_p(record);
        if (rc == 0) {
            added = true;
            break;
        }
        // Only a duplicate id is worth another try, since a new id cures nothing else. Other codes
        // end the method at once.
        if (rc != kRmDuplicate) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
            return TlManager::kError;
        }
        dprintfx(kTlDetail, "TL: PT: partition ID %s is a duplicate, num_retries=%d\n", id.c_str(), left);
        // The same record is offered again with just its id replaced at the top of the loop;
        // owner, images and hardware stay as set.
        id = generatePartitionID();
    }
    if (!added) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
        return TlManager::kError;
    }

    string readId, readOwner;
    getText(record, kPartitionId, readId);
    getText(record, kPartitionOwner, readOwner);
    // After a duplicate, the id that was accepted differs from id_. It has to be taken over before
    // the steps below, because the mode change, the undo and loadResources all find the partition
    // through id_.
    if (!readId.empty() && !(readId == id_)) {
        dprintfx(D_ALWAYS, "OX: TL: Step %s: partition ID: new=%s old=%s\n", request.step_id.c_str(),
                 readId.c_str(), id_.c_str());
        id_ = readId;
    }
    dprintfx(kTlTrace, "TL: PT: Partition %s owned by %s added to the database\n", id_.c_str(),
             readOwner.c_str());

    // From here on the definition is in the control system: a failure takes it out again at once, so that
    // no half-made partition waits for the cleanup.
    auto undo = [&] { rm_remove_partition_p(id_.c_str()); };
    // The mode is changed by id on the stored definition, so this can only come after the add. A
    // null letter means the type has no HTC mode to set.
    if (const char* letter = htcModeLetter(type)) {
        rc = rm_modify_partition_p(id_.c_str(), kModifyMode, letter);
        partition_type_ = static_cast<tl_partition_type_t>(type);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "TL: ERROR - Failed to set HTC boot mode to partition %s, rc=%d\n",
                     id_.c_str(), rc);
            undo();
            return TlManager::kError;
        }
    } else if (type != TL_HPC) {
        dprintfx(D_ALWAYS, "TL: ERROR - The partition type %s is invalid.\n",
                 enum_to_string(static_cast<tl_partition_type_t>(type)));
    }
    // The record has served its purpose and is freed before the load. Clearing the holder right
    // after keeps its destructor from freeing the same record again.
    rm_free_partition_p(record);
    hold.record = nullptr;
    if (loadResources() != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to load resources for new partition\n");
        undo();
        return TlManager::kError;
    }
    return TlManager::kSuccess;
}

// Boots a partition that addPartition has already defined under id_. If the boot call is refused,
// the definition is removed as well, so after a return of 1 the caller should not expect the
// partition to be usable.
int cmTlPartition::createPartition() {
    dprintfx(kTlTrace, "TL: PT: Creating partition %s.\n", id_.c_str());
    int rc = pm_create_partition_p(id_.c_str());
    if (rc == 0) return 0;
    dprintfx(D_ALWAYS, "TL: ERROR - pm_create_partition failed for partition %s, rc=%d\n", id_.c_str(), rc);
    rm_remove_partition_p(id_.c_str());
    return 1;
}

// Frees the partition but leaves its definition in the database; removePartition is the one that
// deletes it. The reusable mark is dropped first, so it stays off even when the bridge call then
// fails. Returns 0 also when there was nothing to free.
int cmTlPartition::destroyPartition() {
    reusable = false;
    int state = -1;
    bool known = bridgeState(state);
    // Both the cached state and a fresh answer from the bridge must say free before the call is
    // skipped. If state_ is free but the lookup fails or reports another state, the destroy call
    // is still made.
    if (state_ == TL_PARTITION_FREE && known && state == kBridgePartFree) {
        destroyed = true;
        dprintfx(kTlTrace, "TL: PT: Partition %s is already free, no need to be destroyed.\n", id_.c_str());
        return 0;
    }
    int rc = pm_destroy_partition_p(id_.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n", id_.c_str(),
                 rc);
        return 1;
    }
    dprintfx(kTlTrace, "TL: PT: Partition %s has been destroyed.\n", id_.c_str());
    destroyed = true;
    return 0;
}

// Deletes the definition from the database by id. It does not free the partition first and leaves
// the destroyed mark alone, so freeing is up to the caller.
int cmTlPartition::removePartition() {
    reusable = false;
    int rc = rm_remove_partition_p(id_.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - rm_remove_partition failed for partition %s, rc=%d\n", id_.c_str(),
                 rc);
        return 1;
    }
    dprintfx(kTlTrace, "TL: PT: Partition %s has been removed.\n", id_.c_str());
    return 0;
}

// True means refused, so callers can put it straight into a failure condition. It logs the reason
// itself, and they need only return 1.
bool cmTlPartition::refusedUserName(const string& user) const {
    // The names come from the job (TL_USER_LIST) and the step's owner: only a user name reaches the
    // control system.
    if (isUserName(user)) return false;
    dprintfx(D_ALWAYS, "TL: ERROR - \"%s\" is no user name; it is not added to partition %s\n", user.c_str(),
             id_.c_str());
    return true;
}

// Changes the control system only. The caller updates users_ after a return of 0, which keeps the
// local list from naming a user the bridge turned down.
int cmTlPartition::bridgeAddUser(const string& user) {
    dprintfx(kTlTrace, "TL: PT: Adding user %s to partition %s.\n", user.c_str(), id_.c_str());
    int rc = rm_add_part_user_p(id_.c_str(), user.c_str());
    if (rc == 0) return 0;
    dprintfx(D_ALWAYS, "TL: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.c_str(),
             id_.c_str(), rc);
    return 1;
}

// The counterpart of bridgeAddUser: users_ is left to the caller here too, which lets setUser and
// ClearUsers call it in a loop and clear the list once at the end.
int cmTlPartition::bridgeRemoveUser(const string& user) {
    dprintfx(kTlTrace, "TL: PT: Removing user %s from partition %s.\n", user.c_str(), id_.c_str());
    int rc = rm_remove_part_user_p(id_.c_str(), user.c_str());
    if (rc == 0) return 0;
    dprintfx(D_ALWAYS, "TL: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n",
             user.c_str(), id_.c_str(), rc);
    return 1;
}

// The bridge is asked first and owner_ follows only on success, so after a failure the object
// still shows the previous owner.
int cmTlPartition::setOwner(const string& owner) {
    int rc = rm_modify_partition_p(id_.c_str(), kModifyOwner, owner.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR in %s: failure setting partition owner\n",
                 "TlManager::return_codes cmTlPartition::setOwner(const String&)");
        return 1;
    }
    owner_ = owner;
    return 0;
}

// Answers from owner_ and users_ as held in this object, without a bridge call. The owner counts
// as a user even when absent from the list.
int cmTlPartition::userExists(const string& user) const {
    if (owner_ == user) return 1;
    // The cast is there to index the vector from a const method; the loop only reads, and i stays
    // below size().
    for (int i = 0; i < users_.size(); ++i)
        if (const_cast<Vector<string>&>(users_)[i] == user) return 1;
    return 0;
}

// A 1 does not prove that the user is listed. It is also returned when neither owner nor users are
// set and when the partition is free; only in the remaining cases is the name looked up.
int cmTlPartition::checkUser(const string& user) const {
    if (owner_.empty() && users_.size() == 0) return 1;
    if (state_ == TL_PARTITION_FREE) return 1;
    return userExists(user);
}

// Makes the given user the only one in the list, whereas addUser keeps the others. When checkUser
// already answers 1, nothing is changed and 0 is returned. The owner is not touched.
int cmTlPartition::setUser(const string& user) {
    if (checkUser(user)) return 0;
    // Checked before the users are taken off, so that a bad name leaves the partition as it is.
    if (refusedUserName(user)) return 1;
    // users_ has to stay intact while it drives this loop; it is replaced only once the new user
    // has been accepted.
    for (int i = 0; i < users_.size(); ++i) bridgeRemoveUser(users_[i]);
    if (bridgeAddUser(user) != 0) return 1;
    users_.clear();
    users_.insert(user);
    return 0;
}

int cmTlPartition::addUser(const string& user) {
    if (userExists(user)) return 0;
    // The name test comes first in the condition, so a refused name never reaches the bridge.
    if (refusedUserName(user) || bridgeAddUser(user) != 0) return 1;
    users_.insert(user);
    return 0;
}

// Takes the names from the bridge's record instead of users_, so users that this object does not
// know of are removed too. The local list is emptied only at the end; a removal that fails returns
// 1 and leaves it as it was.
int cmTlPartition::ClearUsers() {
    RecordHold hold;
    int rc = rm_get_partition_p(id_.c_str(), &hold.record);
    if (rc != 0) {
        // Users that cannot be read cannot be taken off: the partition is not cleared.
        hold.record = nullptr;
        dprintfx(
            D_ALWAYS,
            "TL: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
            "TlManager::return_codes cmTlPartition::ClearUsers()", id_.c_str(), rc);
        return 1;
    }
    int count = 0;
    if (getInt(hold.record, kPartitionUserCount, count) != 0) count = 0;
    // The names come from the record fetched once above, which is not read again after a removal.
    // An entry that cannot be read ends the loop.
    for (int i = 0; i < count; ++i) {
        string name;
        if (getText(hold.record, listCode(kPartitionFirstUser, i), name) != 0) break;
        if (bridgeRemoveUser(name) != 0) return 1;
    }
    users_.clear();
    return 0;
}

// Changes the HTC boot mode of an existing partition, which is allowed only while it is free both
// in this object and in the control system. A failed state lookup counts as not free.
int cmTlPartition::setPartitionTypeForHTC(tl_partition_type_t type) {
    int state = -1;
    bool known = bridgeState(state);
    if (state_ != TL_PARTITION_FREE || !known || state != kBridgePartFree) {
        dprintfx(D_ALWAYS, "TL: ERROR - Partition %s is not in FREE state\n", id_.c_str());
        return 1;
    }
    // The letter doubles as the check of the type: a type without one is refused before the bridge
    // is called.
    const char* letter = htcModeLetter(type);
    if (!letter) {
        dprintfx(D_ALWAYS, "TL: ERROR - The partition type value is invalid\n");
        return 1;
    }
    int rc = rm_modify_partition_p(id_.c_str(), kModifyMode, letter);
    partition_type_ = type;
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - Failed to set partition type for partition %s\n", id_.c_str());
        return 1;
    }
    dprintfx(D_ALWAYS, "TL: Set partition type for partition %s successfully\n", id_.c_str());
    return 0;
}

// Picks the images by the mode stored in the control system, not by partition_type_. A mode meant
// to count here must therefore have been set beforehand, for example through
// setPartitionTypeForHTC.
TlManager::return_codes cmTlPartition::SetImageForHTC() {
    static const char* kWhere = "TlManager::return_codes cmTlPartition::SetImageForHTC()";
    RecordHold hold;
    string option;
    if (rm_get_partition_p(id_.c_str(), &hold.record) != 0) hold.record = nullptr;
    // The null test comes first so that getText is only called on a record that was fetched.
    if (!hold.record || getText(hold.record, kPartitionMode, option) != 0) {
        dprintfx(D_ALWAYS, "TL: %s: The rm_get_data_p can not get the partition boot option.\n", kWhere);
        return TlManager::kError;
    }
    if (!machine) return TlManager::kError;
    // The comparison ignores case, so "l" and "L" both select the Linux SMP images; other values
    // take the default ones.
    bool linuxSmp = ::strcasecmp(option.c_str(), "l") == 0;
    // These are references into machine, not copies, so its image settings must not change before
    // the assignments at the end of the method.
    const string& ml = linuxSmp ? machine->linux_smp_mloader_image_ : machine->mloader_image_;
    const string& cn = linuxSmp ? machine->linux_smp_cnload_image_ : machine->cnload_image_;
    const string& io = linuxSmp ? machine->linux_smp_ioload_image_ : machine->ioload_image_;
    if (linuxSmp && (ml.empty() || cn.empty() || io.empty())) {
        dprintfx(D_ALWAYS, "TL: %s: The bridge configuration file does not contain all required parameter.\n",
                 kWhere);
        return TlManager::kError;
    }
    // All three calls are made even if one fails, and since they are operands of a sum, C++ does
    // not fix the order in which they run. None may depend on another.
    int rc = rm_modify_partition_p(id_.c_str(), kModifyMloaderImg, ml.c_str()) +
             rm_modify_partition_p(id_.c_str(), kModifyCnloadImg, cn.c_str()) +
             rm_modify_partition_p(id_.c_str(), kModifyIoloadImg, io.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 linuxSmp ? "TL: ERROR in %s: failure setting partition boot images for LINUX_SMP mode.\n"
                          : "TL: ERROR in %s: failure setting partition boot images for HTC mode\n",
                 kWhere);
        return TlManager::kError;
    }
    // Reached only when the sum was zero, so the members take the new images together or not at
    // all.
    mloader_image_ = ml;
    cnload_image_ = cn;
    ioload_image_ = io;
    return TlManager::kSuccess;
}
