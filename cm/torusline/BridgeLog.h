// Copying the bridge's own messages from the read end of a pipe into the daemon's log, one log line per
// message line.
#pragma once

#include <cstdio>

class FileDesc;

namespace tlbridgelog {

// The process's bridge message pipe (read end, write end), the stream on its write end, and the write
// end's descriptor once the log thread runs (-1 before). The write end stays open for the life of the
// process; the bridge keeps the stream.
struct State {
    FileDesc* pipe[2] = {nullptr, nullptr};
    FILE* stream = nullptr;
    int fd = -1;
};
State& state();

// The bridge's message level for the debug flags on now: 4 with the Torusline detail flag, 3 with the
// Torusline trace flag, else 0.
int bridgeMessageLevel();

// Copies readEnd into the log until a read fails or the pipe ends; answers the errno of the failed read
// (0 at the end of the pipe).
int copyToLog(FileDesc* readEnd);

// After the copying ended nobody drains the pipe: the bridge is told to write nothing more and the write
// end stops blocking, so that a bridge call never waits on a full pipe (with the model's lock held).
void quietBridge(FILE* stream, int writeFd);

}  // namespace tlbridgelog
