// oxmodify: see commands/Oxmodify.h.
#include "commands/Oxmodify.h"

int main(int argc, char** argv) {
    return oxmodify_main(argc, argv);
}
