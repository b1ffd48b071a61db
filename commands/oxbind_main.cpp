// oxbind: see commands/ResvCommands.h.
#include "commands/ResvCommands.h"

int main(int argc, char** argv) {
    return oxbind_main(argc, argv);
}
