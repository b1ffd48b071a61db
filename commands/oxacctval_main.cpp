// oxacctval: see commands/AdminCommands.h.
#include "commands/AdminCommands.h"

int main(int argc, char** argv) {
    return oxacctval_main(argc, argv);
}
