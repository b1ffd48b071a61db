// oxchres: see commands/ResvCommands.h.
#include "commands/ResvCommands.h"

int main(int argc, char** argv) {
    return oxchres_main(argc, argv);
}
