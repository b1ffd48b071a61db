// The Torusline bridge manager's platform part: loading the control-system bridge (TL_BRIDGE_LIBRARY) and
// its model (TL_BRIDGE_MODEL), one "_p" pointer per bridge call, and the Torusline-active indicator. The
// central manager derives its bridge manager from it.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "torusline/TlBridgeApi.h"
#include "util/String.h"

class OxCluster;
class TlMachine;

// The bridge's calls, filled by TlManager::initializeTl; null until a bridge is loaded.
#define TL_BRIDGE_POINTER(name, params, args) extern name##_fn name##_p;
TL_BRIDGE_CALLS(TL_BRIDGE_POINTER)
#undef TL_BRIDGE_POINTER

class TlManager {
  public:
    // The results of the bridge manager's operations.
    enum return_codes : int {
        kSuccess = 0,
        kError = 1,
        kNotEnabled = 2,  // Torusline support is not configured
        kNotLoaded = 3,   // the bridge library could not be loaded
        kMustReinit = 5,  // the bridge describes another machine: wipe the model and build it again
    };

    TlManager() = default;
    virtual ~TlManager() = default;
    TlManager(const TlManager&) = delete;
    TlManager& operator=(const TlManager&) = delete;

    // Loads the bridge that the cluster's TL_BRIDGE_LIBRARY names (a later call with the same path reuses
    // the library loaded; another path loads that library in its place), fills every "_p" pointer, hands
    // TL_BRIDGE_MODEL to the bridge's tlsim_load when the bridge has one and a model is configured, and
    // switches the active indicator on. The machine (may be null) gets the cluster's name as its machine
    // name. The library path is the administrator's: it must be absolute and name a regular file owned by
    // root, the daemon's user or the Oxbar user and writable by no one else. kNotEnabled when TORUSLINE is
    // off, kNotLoaded (logged, indicator off) on any failure.
    return_codes initializeTl(const OxCluster& cluster, TlMachine* machine);
    // The same with the settings given.
    return_codes initializeTl(const string& library, const string& model, TlMachine* machine,
                              const string& machineName = string());

    // On once a bridge is loaded; switched off by a caller that finds the bridge unable to read the machine,
    // so that the next load reloads it.
    bool tlActive() const { return active_.load(); }
    void setTlActive(bool on) { active_.store(on); }

    // Reads the machine from the bridge into machine (loading the bridge again first, with the settings of
    // the last initializeTl, while Torusline is not active): built the first time, refreshed after, wiped and
    // built again when the bridge describes another machine. mode 1 (scheduling model) keeps the node cards
    // as read while their BP stays free; mode 2 (query model) reads every BP's node cards each time.
    // REQUIRES: the model's lock held by the caller.
    return_codes loadResources(TlMachine* machine, int mode);

    // Why the last initializeTl failed (empty after a success).
    const string& lastError() const { return last_error_; }

    // The Oxbar user, when the daemon runs as another (root): its files are trusted as the daemon's own.
    void setOxbarUid(uid_t uid) { oxbar_uid_ = uid; }

    // Refuses a bridge library path that is not absolute, not a regular file, owned by someone other than
    // root, the effective user and oxbarUid, or writable by group or others; why says which.
    static bool checkLibraryPath(const string& path, string& why, uid_t oxbarUid = 0);

  private:
    std::atomic<bool> active_{false};
    string last_error_;
    // The settings of the last initializeTl, which a load repeats while Torusline is not active.
    string library_, model_, machine_name_;
    uid_t oxbar_uid_ = 0;
};
