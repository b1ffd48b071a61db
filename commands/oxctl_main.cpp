// oxctl: see commands/Oxctl.h.
#include "commands/Oxctl.h"

int main(int argc, char** argv) {
    return oxctl_main(argc, argv);
}
