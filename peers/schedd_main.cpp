// Oxbar_schedd: the machine's schedd.
#include "machine/OxRunpolicy.h"
#include "db/ConfigDb.h"
#include "peers/Schedd.h"

int main(int argc, char** argv) {
    // JobStart carries the step's machines with their run policies: their decoders are registered by the
    // run policy's own file, linked in only when something of it is used.
    OxRunpolicy::field_table();
    install_config_database_reader();
    auto* daemon = new Schedd;
    // The daemon ends through its shutdown; main returns only when the start failed.
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
