// oxfs: see commands/Oxfs.h.
#include "commands/Oxfs.h"

int main(int argc, char** argv) { return oxfs_main(argc, argv); }
