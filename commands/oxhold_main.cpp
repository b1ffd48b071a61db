// oxhold: see commands/JobCommandWords.h.
#include "commands/JobCommandWords.h"

int main(int argc, char** argv) {
    return oxhold_main(argc, argv);
}
