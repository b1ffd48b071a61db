// oxfavorjob: see commands/JobCommandWords.h.
#include "commands/JobCommandWords.h"

int main(int argc, char** argv) {
    return oxfavorjob_main(argc, argv);
}
