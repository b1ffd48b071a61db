// oxqres: see commands/ResvCommands.h.
#include "commands/ResvCommands.h"

int main(int argc, char** argv) {
    return oxqres_main(argc, argv);
}
