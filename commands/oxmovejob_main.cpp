// oxmovejob: see commands/Oxmovejob.h.
#include "commands/Oxmovejob.h"

int main(int argc, char** argv) {
    return oxmovejob_main(argc, argv);
}
