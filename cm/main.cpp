// Oxbar_negotiator: the central manager.
#include "cm/cm.h"

int main(int argc, char** argv) {
    cm* daemon = new cm;
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}
