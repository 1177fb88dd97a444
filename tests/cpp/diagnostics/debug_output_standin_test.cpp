// The debugger-output stand-in: lines appended to $NIMBO_DEBUG_OUTPUT as
// UTF-8, whole even when threads write at once; nowhere when it is unset.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/utf.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Points NIMBO_DEBUG_OUTPUT at a file in a temporary folder, writes through platform::DebugOutputA
// and DebugOutputW, and compares the file with the expected UTF-8 bytes. SetUp names the file
// without creating it, so a test can start with or without earlier content. The variable belongs
// to the whole process, so TearDown removes it again. The concurrent test reads the file after
// joining its writers and rebuilds each line from the numbers in it.
class DebugOutputStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        m_file = m_dir.Path() + "/debug-output.log";
        SetEnv("NIMBO_DEBUG_OUTPUT", m_file);
    }
    void TearDown() override { UnsetEnv("NIMBO_DEBUG_OUTPUT"); }

    TempDir m_dir;
    std::string m_file;
};

}  // namespace

// The text already in the file must survive. The second line holds a valid U+FFFD, which must pass
// through unchanged.
TEST_F(DebugOutputStandIn, NarrowLinesAreAppendedAsTheyAre) {
    WriteFile(m_file, "earlier\n");
    platform::DebugOutputA("one \xC3\xA9\n");
    platform::DebugOutputA("two \xEF\xBF\xBD\n");
    EXPECT_EQ(ShowBytes(ReadFile(m_file)), ShowBytes("earlier\none \xC3\xA9\ntwo \xEF\xBF\xBD\n"));
}

TEST_F(DebugOutputStandIn, TheFileIsCreatedWhenMissing) {
    platform::DebugOutputA("first\n");
    EXPECT_EQ(ReadFile(m_file), "first\n");
}

TEST_F(DebugOutputStandIn, WideLinesAreConvertedToUtf8) {
    platform::DebugOutputW(NIMBO_W("wide \u00E9 \U0001F600\n"));
    // Neither surrogate has its partner, so each becomes one EF BF BD while the letters around
    // them stay.
    const WString lone = Units({'a', 0xD800, 'b', 0xDC00, '\n', 0});
    platform::DebugOutputW(lone.c_str());
    // The literal is split because the letter b would otherwise be read as another hex digit of
    // the escape.
    EXPECT_EQ(ShowBytes(ReadFile(m_file)), ShowBytes("wide \xC3\xA9 \xF0\x9F\x98\x80\na\xEF\xBF\xBD" "b\xEF\xBF\xBD\n"));
}

// FF and the C3 without its second byte give one replacement each; the surrogate encoded as ED A0
// 80 gives three, one per byte.
TEST_F(DebugOutputStandIn, NarrowLinesThatAreNotUtf8AreRepaired) {
    platform::DebugOutputA("bad \xFF \xC3 \xED\xA0\x80 ok \xC3\xA9\n");
    EXPECT_EQ(ShowBytes(ReadFile(m_file)),
              ShowBytes("bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok \xC3\xA9\n"));
}

TEST_F(DebugOutputStandIn, LongLinesAreWrittenWhole) {
    // Past the stack buffer of the conversion: 6000 two-byte characters.
    WString wide(6000, static_cast<WCHAR>(0xE9));
    wide += NIMBO_W("\n");
    platform::DebugOutputW(wide.c_str());
    // The bad byte sits at the very end, so the repair must work through the whole long line.
    std::string narrow(100000, 'n');
    narrow += "\xFF\n";
    platform::DebugOutputA(narrow.c_str());
    std::string expected;
    for (int i = 0; i < 6000; ++i) expected += "\xC3\xA9";
    expected += "\n" + std::string(100000, 'n') + "\xEF\xBF\xBD\n";
    EXPECT_TRUE(ReadFile(m_file) == expected);
}

// The variable changes between calls, so its value must not be kept from the first one. The null
// calls at the end need only return.
TEST_F(DebugOutputStandIn, UnsetOrEmptyMeansNowhere) {
    platform::DebugOutputA("kept\n");
    UnsetEnv("NIMBO_DEBUG_OUTPUT");
    platform::DebugOutputA("lost\n");
    platform::DebugOutputW(NIMBO_W("lost\n"));
    SetEnv("NIMBO_DEBUG_OUTPUT", "");
    platform::DebugOutputA("lost\n");
    EXPECT_EQ(ReadFile(m_file), "kept\n");
    platform::DebugOutputA(nullptr);
    platform::DebugOutputW(nullptr);
}

TEST_F(DebugOutputStandIn, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // Lines of several sizes, up to well past a page, narrow and wide.
    const auto payload = [](int thread, int line) {
        const char letter = static_cast<char>('a' + (thread * 7 + line) % 26);
        return std::string(static_cast<std::size_t>(1 + (line * 977) % 9000), letter);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " " + payload(t, i) + "\n";
                if (i % 2 == 0) {
                    platform::DebugOutputA(text.c_str());
                } else {
                    const WString wide = platform::Utf8ToUtf16(text.c_str());
                    platform::DebugOutputW(wide.c_str());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::string all = ReadFile(m_file);
    ASSERT_FALSE(all.empty());
    // With a final line feed, the search in the loop below finds an end for each line.
    ASSERT_EQ(all.back(), '\n');
    std::set<std::pair<int, int>> seen;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        const std::string line = all.substr(start, end - start);
        start = end + 1;
        int t = -1, i = -1;
        char rest = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d %c", &t, &i, &rest), 3) << line.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line.substr(0, 80);
        const std::string prefix = "t" + std::to_string(t) + " n" + std::to_string(i) + " ";
        // sscanf looks only at the start of the line; this comparison catches foreign text or a
        // cut further on.
        ASSERT_EQ(line, prefix + payload(t, i)) << "line of thread " << t << " number " << i << " is not whole";
        ASSERT_TRUE(seen.insert({t, i}).second) << "line written twice";
    }
    // Duplicates were refused above, so 3200 distinct pairs mean that no line is missing.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}
