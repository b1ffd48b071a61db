// The command process object and where commands find the central manager.
#include "client/ApiProcess.h"

#include "config/CmRecord.h"
#include "config/OxConfig.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

ApiProcess::ApiProcess() = default;

ApiProcess::~ApiProcess() {
    if (theApiProcess == this) theApiProcess = nullptr;
}

ApiProcess* ApiProcess::create(int readConfig) {
    // Several threads of one program may submit at once: the first call makes the object, once.
    static ApiProcess* const made = [readConfig] {
        auto* p = new ApiProcess();
        theApiProcess = p;
        if (readConfig) {
            string err;
            if (p->readConfiguration(&err) != 0)
                p->config_error_ = err.empty() ? string("no configuration") : err;
        }
        return p;
    }();
    return made;
}

string ApiProcess::centralManagerHost() const {
    const OxConfig* cfg = config();
    return cfg ? current_central_manager(*cfg) : string();
}

string ox_central_manager_host() {
    return ApiProcess::create(1)->centralManagerHost();
}
