// oxmkres: see commands/ResvCommands.h.
#include "commands/ResvCommands.h"

int main(int argc, char** argv) {
    return oxmkres_main(argc, argv);
}
