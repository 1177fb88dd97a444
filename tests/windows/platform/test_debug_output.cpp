// The debugger output, captured inside this process.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/DebugCapture.h"
#include "support/Watchdog.h"

namespace {

// Sends lines through platform::DebugOutputA and DebugOutputW and compares what a DebugCapture in
// the same process collected. The capture has to exist before the first output. Lines() keeps the
// narrow bytes and a wide flag, while Texts() gives both kinds as wide text, which lets the
// threaded test mix them.
TEST(Win32DebugOutput, NarrowLinePassesBytesUnchanged) {
    wintest::DebugCapture capture;
    const std::string utf8 = "narrow \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n";
    platform::DebugOutputA("plain line\n");
    platform::DebugOutputA(utf8.c_str());
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[0].wide);
    EXPECT_EQ(lines[0].narrow, "plain line\n");
    EXPECT_EQ(lines[1].narrow, utf8);
}

TEST(Win32DebugOutput, WideLineArrivesAsOneLine) {
    wintest::DebugCapture capture;
    platform::DebugOutputW(L"[PyNimboWrapper] wide line\n");
    const auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 1u);
    // ASCII only: where the system passes the line on in the ANSI code page
    // (Wine does), other characters do not survive.
    EXPECT_EQ(texts[0], L"[PyNimboWrapper] wide line\n");
}

TEST(Win32DebugOutput, NullLinesAreIgnored) {
    wintest::DebugCapture capture;
    platform::DebugOutputA(nullptr);
    platform::DebugOutputW(nullptr);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(Win32DebugOutput, LinesFromManyThreadsStayWhole) {
    wintest::DebugCapture capture;
    constexpr int kThreads = 6;
    constexpr int kLines = 50;
    std::vector<std::future<void>> writers;
    // Each writer alternates between the two functions, wide for even numbers and narrow for odd,
    // so both compete at once. The text is ASCII, so widening it character by character is exact.
    for (int t = 0; t < kThreads; ++t)
        writers.push_back(std::async(std::launch::async, [t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
                if (i % 2)
                    platform::DebugOutputA(line.c_str());
                else
                    platform::DebugOutputW(std::wstring(line.begin(), line.end()).c_str());
            }
        }));
    // All writers must be done before the capture is read, or the count of 6 * 50 = 300 would be
    // short.
    for (auto& writer : writers) wintest::Await(writer, "a writer thread");
    const auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kLines));
    // next[t] is the line number expected from thread t; threads may interleave, but each must
    // count 0 to 49 without gaps.
    std::vector<int> next(kThreads, 0);
    for (const std::wstring& text : texts) {
        int t = -1, i = -1;
        ASSERT_EQ(swscanf(text.c_str(), L"thread %d line %d\n", &t, &i), 2) << "torn line";
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
        // swscanf ignores whatever follows the second number, so the line is rebuilt and compared
        // in full.
        EXPECT_EQ(text, L"thread " + std::to_wstring(t) + L" line " + std::to_wstring(i) + L"\n");
    }
}

}  // namespace
