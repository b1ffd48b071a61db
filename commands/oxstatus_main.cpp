// oxstatus: see commands/Oxstatus.h.
#include "commands/Oxstatus.h"

int main(int argc, char** argv) {
    oxstatus::oxstatus_main(argc, argv);
}
