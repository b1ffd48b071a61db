// Oxbar_resd: the resource manager.
#include "db/ConfigDb.h"
#include "peers/ResourceMgr.h"

int main(int argc, char** argv) {
    install_config_database_reader();
    auto* daemon = new ResourceManager;
    // The daemon ends through its shutdown; main returns only when the start failed.
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
