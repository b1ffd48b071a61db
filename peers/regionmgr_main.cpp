// Oxbar_region_mgr: the region manager of this machine's region.
#include "db/ConfigDb.h"
#include "peers/RegionMgr.h"

int main(int argc, char** argv) {
    install_config_database_reader();
    auto* daemon = new RegionManager;
    // The daemon ends through its shutdown; main returns only when the start failed.
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
