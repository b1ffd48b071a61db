// Oxbar_master: the master daemon of a machine.
#include "db/ConfigDb.h"
#include "master/Master.h"

int main(int argc, char** argv) {
    install_config_database_reader();
    return master_main(argc, argv);
}
