// Oxbar_startd: the machine's startd.
#include "peers/Startd.h"
#include "db/ConfigDb.h"

int main(int argc, char** argv) {
    install_config_database_reader();
    auto* daemon = new Startd;
    // The daemon ends through its shutdown; main returns only when the start failed.
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
