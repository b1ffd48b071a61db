// oxconfig: see commands/AdminCommands.h.
#include "commands/AdminCommands.h"

int main(int argc, char** argv) {
    return oxconfig_main(argc, argv);
}
