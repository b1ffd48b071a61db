// Oxbar_master: the master daemon of a machine.
#include "master/Master.h"

int main(int argc, char** argv) { return master_main(argc, argv); }
