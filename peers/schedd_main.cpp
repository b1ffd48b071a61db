// Oxbar_schedd: the machine's schedd.
#include "peers/Schedd.h"

int main(int argc, char** argv) {
    auto* daemon = new Schedd;
    // The daemon ends through its shutdown; main returns only when the start failed.
    int rc = daemon->main(argc, argv);
    delete daemon;
    return rc;
}
