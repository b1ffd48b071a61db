// oxclass: see commands/Oxclass.h.
#include "commands/Oxclass.h"

int main(int argc, char** argv) {
    oxclass::oxclass_main(argc, argv);
}
