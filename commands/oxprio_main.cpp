// oxprio: see commands/JobCommandWords.h.
#include "commands/JobCommandWords.h"

int main(int argc, char** argv) {
    return oxprio_main(argc, argv);
}
