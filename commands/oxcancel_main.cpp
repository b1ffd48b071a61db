// oxcancel: see commands/JobCommandWords.h.
#include "commands/JobCommandWords.h"

int main(int argc, char** argv) {
    return oxcancel_main(argc, argv);
}
