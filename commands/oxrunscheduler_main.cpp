// oxrunscheduler: see commands/Oxrunscheduler.h.
#include "commands/Oxrunscheduler.h"

int main(int argc, char** argv) {
    return oxrunscheduler_main(argc, argv);
}
