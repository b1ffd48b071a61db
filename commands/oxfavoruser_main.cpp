// oxfavoruser: see commands/JobCommandWords.h.
#include "commands/JobCommandWords.h"

int main(int argc, char** argv) {
    return oxfavoruser_main(argc, argv);
}
