// The command process object and where commands find the central manager.
#include "client/ApiProcess.h"

#include "config/CmRecord.h"
#include "config/OxConfig.h"
#include "thread/LockRanks.h"
#include "thread/Semaphore.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

ApiProcess::ApiProcess() = default;

ApiProcess::~ApiProcess() {
    if (theApiProcess == this) theApiProcess = nullptr;
}

namespace {

// "ApiProcess": several threads of one program may submit at once, and the first of them makes the object.
Semaphore& process_lock() {
    static Semaphore lock("ApiProcess", kRankApiProcess);
    return lock;
}

}  // namespace

ApiProcess* ApiProcess::create(int readConfig) {
    Semaphore& lock = process_lock();
    lock.p();
    ApiProcess* p = theApiProcess;
    if (!p) {
        p = new ApiProcess();
        theApiProcess = p;
        if (readConfig) {
            string err;
            if (p->readConfiguration(&err) != 0) p->config_error_ = err.empty() ? string("no configuration") : err;
        }
    }
    lock.v();
    return p;
}

void ApiProcess::destroy() {
    Semaphore& lock = process_lock();
    lock.p();
    ApiProcess* p = theApiProcess;
    theApiProcess = nullptr;
    lock.v();
    delete p;
}

string ApiProcess::centralManagerHost() const {
    const OxConfig* cfg = config();
    return cfg ? current_central_manager(*cfg) : string();
}

string ox_central_manager_host() {
    return ApiProcess::create(1)->centralManagerHost();
}
