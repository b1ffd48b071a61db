// oxstepnotify host:port step exit: tells a monitor listening on host:port that a step ended, in one line
// "FOOBAR <step id> <exit status>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "net/Socket.h"
#include "util/FileWrite.h"
#include "util/String.h"

namespace {

constexpr int kConnectTimeoutMs = 30000;

int usage() {
    std::fprintf(stderr, "Usage: oxstepnotify host:port step exit\n");
    return 1;
}

bool printable_word(const char* text) {
    if (!*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p <= ' ' || *p == 0x7f) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    const std::string target = argv[1];
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= target.size()) return usage();
    const std::string host = target.substr(0, colon);
    char* end = nullptr;
    const long port = std::strtol(target.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return usage();
    // The line is one record of three words: a step id or status with blanks or line ends would forge more.
    if (!printable_word(argv[2]) || !printable_word(argv[3])) return usage();
    string err;
    std::unique_ptr<Socket> socket(Socket::connectTcp(host.c_str(), static_cast<int>(port), kConnectTimeoutMs, &err));
    if (!socket) {
        std::fprintf(stderr, "oxstepnotify: cannot connect to %s: %s\n", target.c_str(), err.c_str());
        return 1;
    }
    const std::string line = std::string("FOOBAR ") + argv[2] + " " + argv[3] + "\n";
    if (!write_all(socket->fd(), line.data(), line.size())) {
        std::fprintf(stderr, "oxstepnotify: cannot write to %s: %s\n", target.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
