// The bridge message log: the copy loop of the log thread.
#include "cm/torusline/BridgeLog.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "cm/torusline/TlFlags.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "thread/FileDesc.h"
#include "torusline/TlManager.h"

namespace {

using tlflags::kTlTrace;

constexpr uint64_t kTlDetail = 0x10000000000ULL;
// The message lines go to the log under the Torusline trace flag (and bit 1).
constexpr uint64_t kBridgeMessages = 0x20002;
constexpr size_t kBuffer = 4096;

}  // namespace

namespace tlbridgelog {

State& state() {
    static State s;
    return s;
}

int bridgeMessageLevel() {
    if (dprintf_flag_is_set(kTlDetail)) return 4;
    if (dprintf_flag_is_set(kTlTrace)) return 3;
    return 0;
}

int copyToLog(FileDesc* readEnd) {
    char buf[kBuffer];
    size_t fill = 0;
    for (;;) {
        ssize_t n = readEnd->read(buf + fill, kBuffer - 1 - fill);
        if (n < 0) return errno ? errno : EIO;
        // The write end is the daemon's for its whole life; an end of the pipe means nobody writes again.
        if (n == 0) return 0;
        fill += static_cast<size_t>(n);
        buf[fill] = '\0';
        while (char* nl = static_cast<char*>(std::memchr(buf, '\n', fill))) {
            *nl = '\0';
            dprintfx(kBridgeMessages, "%s\n", buf);
            size_t used = static_cast<size_t>(nl - buf) + 1;
            fill -= used;
            std::memmove(buf, nl + 1, fill + 1);
        }
        if (fill == kBuffer - 1) {
            dprintfx(kBridgeMessages, "%s\n", buf);
            fill = 0;
        }
    }
}

void quietBridge(FILE* stream, int writeFd) {
    if (stream && setSayMessageParams_p) setSayMessageParams_p(stream, 0);
    if (writeFd >= 0) {
        int flags = ::fcntl(writeFd, F_GETFL);
        if (flags >= 0) ::fcntl(writeFd, F_SETFL, flags | O_NONBLOCK);
    }
}

}  // namespace tlbridgelog
