// The bridge message log: what arrives on the pipe becomes log lines, one per message line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "TlPartFixture.h"
#include "cm/torusline/BridgeLog.h"
#include "thread/FileDesc.h"

namespace {

// The log lines of the bridge's messages, without their line ends.
std::vector<std::string> messageLines(LogCapture& log) {
    std::vector<std::string> out;
    for (std::string l : log.lines()) {
        if (!l.empty() && l.back() == '\n') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// Writes each chunk to the pipe in its own write, then closes it; answers the lines logged.
std::vector<std::string> copied(const std::vector<std::string>& chunks) {
    FileDesc* ends[2] = {nullptr, nullptr};
    EXPECT_EQ(FileDesc::pipe(ends), 0);
    LogCapture log(0x20002);
    int rc = -1;
    std::thread reader([&] { rc = tlbridgelog::copyToLog(ends[0]); });
    for (const std::string& c : chunks)
        EXPECT_EQ(ends[1]->write(c.data(), c.size()), static_cast<ssize_t>(c.size()));
    ends[1]->close();
    reader.join();
    EXPECT_EQ(rc, 0);
    delete ends[0];
    delete ends[1];
    return messageLines(log);
}

}  // namespace

TEST(TlBridgeLog, MessagesBecomeLines) {
    std::string big(5000, 'm');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {"several in one read", {"one\ntwo\nthree\n"}, {"one", "two", "three"}},
        {"one split over reads", {"hal", "f and ", "half\n"}, {"half and half"}},
        {"an empty line", {"a\n\nb\n"}, {"a", "", "b"}},
        {"a message longer than the buffer",
         {big + "\n"},
         {std::string(4095, 'm'), std::string(5000 - 4095, 'm')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(copied(c.chunks), c.lines);
    }
}

TEST(TlBridgeLog, AQuietBridgeNeverBlocksOnAFullPipe) {
    FileDesc* ends[2] = {nullptr, nullptr};
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    tlbridgelog::quietBridge(nullptr, ends[1]->fd());
    // Nobody reads: the pipe fills, and a write answers EAGAIN instead of waiting for ever.
    std::string chunk(65536, 'x');
    ssize_t n = 0;
    int tries = 0;
    while ((n = ends[1]->write(chunk.data(), chunk.size())) > 0 && ++tries < 1000) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EAGAIN);
    delete ends[0];
    delete ends[1];
}

TEST(TlBridgeLog, TheLevelFollowsTheDebugFlags) {
    struct Case {
        uint64_t flags;
        int level;
    } cases[] = {
        {0x1, 0}, {0x1 | 0x20000, 3}, {0x1 | 0x10000000000ULL, 4}, {0x1 | 0x20000 | 0x10000000000ULL, 4}};
    for (const Case& c : cases) {
        LogCapture log(c.flags);
        EXPECT_EQ(tlbridgelog::bridgeMessageLevel(), c.level) << std::hex << c.flags;
    }
}

// The bridge's own lines reach the log through the pipe, as many as its level lets it write.
TEST_F(TlPartTest, TheBridgesLinesAtItsLevelReachTheLog) {
    loadMachine("");
    struct Case {
        int level;
        bool machineReadLogged;  // level 3 and above: every machine read
    } cases[] = {{3, true}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        FileDesc* ends[2] = {nullptr, nullptr};
        ASSERT_EQ(FileDesc::pipe(ends), 0);
        FILE* stream = ::fdopen(ends[1]->release(), "w");
        ASSERT_NE(stream, nullptr);
        std::setvbuf(stream, nullptr, _IOLBF, 0);
        LogCapture log(0x1 | 0x20000);
        std::thread reader([&] { tlbridgelog::copyToLog(ends[0]); });
        setSayMessageParams_p(stream, c.level);
        rm_TL_t* tl = nullptr;
        ASSERT_EQ(rm_get_TL_p(&tl), 0);
        rm_free_TL_p(tl);
        setSayMessageParams_p(stream, 0);
        std::fclose(stream);
        reader.join();
        delete ends[0];
        delete ends[1];
        EXPECT_EQ(log.has("tlsim: rm_get_TL"), c.machineReadLogged);
    }
}
