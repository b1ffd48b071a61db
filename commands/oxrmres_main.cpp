// oxrmres: see commands/ResvCommands.h.
#include "commands/ResvCommands.h"

int main(int argc, char** argv) {
    return oxrmres_main(argc, argv);
}
