// oxsubmit: see commands/Submit_cmd.h.
#include "commands/Submit_cmd.h"

int main(int argc, char** argv) {
    return oxsubmit_main(argc, argv);
}
