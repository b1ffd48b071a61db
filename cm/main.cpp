// Oxbar_negotiator: the central manager.
#include "cm/cm.h"
#include "db/ConfigDb.h"

int main(int argc, char** argv) {
    install_config_database_reader();
    cm* daemon = new cm;
    // The daemon ends through cm::shutdown (status 0); main returns only when the start failed.
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
