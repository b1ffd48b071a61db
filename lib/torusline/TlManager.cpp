// Loading the bridge library and its model, and the machine load that the central manager's refresh and
// query run.
#include "torusline/TlManager.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "machine/OxCluster.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"
#include "torusline/TlRecords.h"

#define TL_BRIDGE_POINTER(name, params, args) name##_fn name##_p = nullptr;
TL_BRIDGE_CALLS(TL_BRIDGE_POINTER)
#undef TL_BRIDGE_POINTER

namespace {

constexpr uint64_t kTlTrace = 0x20000;
constexpr uint64_t kTlLoadTrace = 0x100000;

// The library loaded last; a library is never closed, so a "_p" pointer read before a reload stays good.
void* g_library = nullptr;
string g_library_path;
string g_model_path;  // the model the loaded bridge read

}  // namespace

bool TlManager::checkLibraryPath(const string& path, string& why, uid_t oxbarUid) {
    if (path.empty() || path[0] != '/') {
        why = "the path \"" + path + "\" is not absolute";
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = "cannot find " + path;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != oxbarUid) {
        why = path + " is owned by neither root nor the Oxbar user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = path + " is writable by its group or by others";
        return false;
    }
    return true;
}

TlManager::return_codes TlManager::initializeTl(const OxCluster& cluster, TlMachine* machine) {
    if (!cluster.torusline()) return kNotEnabled;
    return initializeTl(cluster.settings().tl_bridge_library, cluster.settings().tl_bridge_model, machine,
                        cluster.name());
}

TlManager::return_codes TlManager::initializeTl(const string& library, const string& model,
                                                TlMachine* machine, const string& machineName) {
    static const char* kWhere = "TlManager::return_codes TlManager::initializeTl()";
    // Several managers (tests) may load at once; the library handle and the pointers are the process's.
    // A leaf: only the bridge's own start-up runs under it.
    static Semaphore load_lock("tl_bridge_load.lock", kRankLeaf);
    struct Hold {
        Semaphore& s;
        explicit Hold(Semaphore& l) : s(l) { s.p(); }
        ~Hold() { s.v(); }
    } hold(load_lock);
    setTlActive(false);
    last_error_ = "";
    auto fail = [&](const string& why) {
        last_error_ = why;
        dprintfx(D_ALWAYS, "TL: ERROR in %s: %s\n", kWhere, why.c_str());
        return kNotLoaded;
    };
    library_ = library;
    model_ = model;
    machine_name_ = machineName;
    string why;
    if (!checkLibraryPath(library, why, oxbar_uid_)) return fail("refusing the bridge library: " + why);
    bool fresh = !g_library || library != g_library_path;
    if (fresh) {
        void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* err = ::dlerror();
            return fail("cannot load the bridge library " + library + ": " + (err ? err : "?"));
        }
        // Every call must be there before any pointer is set: a bridge is all or nothing.
#define TL_BRIDGE_LOOKUP(name, params, args)                                  \
    if (!::dlsym(lib, #name)) {                                               \
        if (lib != g_library) ::dlclose(lib);                                 \
        return fail("the bridge library " + library + " has no call " #name); \
    }
        TL_BRIDGE_CALLS(TL_BRIDGE_LOOKUP)
#undef TL_BRIDGE_LOOKUP
#define TL_BRIDGE_FILL(name, params, args) name##_p = reinterpret_cast<name##_fn>(::dlsym(lib, #name));
        TL_BRIDGE_CALLS(TL_BRIDGE_FILL)
#undef TL_BRIDGE_FILL
        // A library replaced by another stays open: a thread may still be inside one of its calls.
        g_library = lib;
        g_library_path = library;
        dprintfx(kTlTrace, "TL: %s: loaded the bridge library %s\n", kWhere, library.c_str());
    }
    // The model is read when the bridge is loaded or the model named changes: loading the bridge again
    // after a failed read must not throw away the partitions it holds.
    if (!model.empty() && (fresh || model != g_model_path)) {
        auto load = reinterpret_cast<tlsim_load_fn>(::dlsym(g_library, TL_SIM_LOAD_SYMBOL));
        if (load) {
            int rc = load(model.c_str());
            if (rc != 0) {
                auto error = reinterpret_cast<tlsim_last_error_fn>(::dlsym(g_library, TL_SIM_ERROR_SYMBOL));
                const char* text = error ? error() : nullptr;
                return fail(
                    "the bridge refused the model " + model + ": " +
                    (text && *text ? string(text) : string("rc=") + string(std::to_string(rc).c_str())));
            }
            g_model_path = model;
        } else {
            dprintfx(D_ALWAYS, "TL: %s: the bridge takes no model; TL_BRIDGE_MODEL %s is ignored\n", kWhere,
                     model.c_str());
        }
    }
    if (machine && !machineName.empty()) machine->machine_name_ = machineName;
    setTlActive(true);
    return kSuccess;
}

TlManager::return_codes TlManager::loadResources(TlMachine* machine, int mode) {
    dprintfx(kTlTrace, "TL: TlManager::loadResources() start\n");
    if (!machine) return kError;
    if (!tlActive()) {
        dprintfx(kTlTrace, "TL: TlManager::loadResources() - Torusline is not active\n");
        if (library_.empty() || initializeTl(library_, model_, machine, machine_name_) != kSuccess)
            return kNotLoaded;
        dprintfx(kTlTrace, "TL: TlManager::loadResources() - successfully loaded Torusline libraries\n");
    }
    rm_TL_t* tl = nullptr;
    int rc = rm_get_TL_p(&tl);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - rm_get_TL failed (rc=%d)\n", rc);
        // The next load reloads the libraries; nothing was handed out, so nothing is freed.
        setTlActive(false);
        return kError;
    }
    dprintfx(kTlLoadTrace, "TL: BRIDGE API - read of TL data from DB completed. Now populating CM data.\n");
    int result = kSuccess;
    if (machine->loaded_) {
        result = machine->updateResources(tl, mode);
        if (result == kMustReinit) {
            dprintfx(
                D_ALWAYS,
                "TL: TlManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
            machine->wipeResources();
            result = machine->initResources(tl, mode);
        }
    } else {
        dprintfx(kTlLoadTrace,
                 "TL: TlManager::loadResources() - resources not initialized; invoking initResources()\n");
        result = machine->initResources(tl, mode);
    }
    rc = rm_free_TL_p(tl);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "TL: ERROR - rm_free_TL failed (rc=%d)\n", rc);
        return kError;
    }
    if (result == kSuccess) dprintfx(kTlTrace, "TL: TlManager::loadResources() - end successfully\n");
    return static_cast<return_codes>(result);
}
