// oxq: see commands/Oxq.h.
#include "commands/Oxq.h"

int main(int argc, char** argv) {
    oxq::oxq_main(argc, argv);
}
