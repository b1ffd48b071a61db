// oxpreempt: see commands/Oxpreempt.h.
#include "commands/Oxpreempt.h"

int main(int argc, char** argv) {
    return oxpreempt_main(argc, argv);
}
