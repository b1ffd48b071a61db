// oxsummary: see commands/AdminCommands.h.
#include "commands/AdminCommands.h"

int main(int argc, char** argv) {
    return oxsummary_main(argc, argv);
}
