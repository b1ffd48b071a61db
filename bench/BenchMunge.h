// A private munged for the benches whose messages cross TCP, unless the caller gives one
// (OX_TEST_MUNGE_SOCKET). The target defines OX_BINARY_DIR and OX_SOURCE_DIR.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

struct Munge {
    Munge() {
        if (const char* s = std::getenv("OX_TEST_MUNGE_SOCKET"); s && *s) return;
        dir = std::string(OX_BINARY_DIR) + "/bench-munge";
        const std::string cmd = std::string(OX_SOURCE_DIR) + "/scripts/test-munged start " + dir;
        if (std::system(cmd.c_str()) != 0) return;
        ::setenv("OX_TEST_MUNGE_SOCKET", (dir + "/munge.socket").c_str(), 1);
    }
    ~Munge() {
        if (!dir.empty())
            std::system((std::string(OX_SOURCE_DIR) + "/scripts/test-munged stop " + dir).c_str());
    }
    std::string dir;
};
