// Top-level windows and WM_COPYDATA through the Linux stand-in: a window is
// a listening Unix socket in the window folder, a message one connection
// with one little-endian frame and an i64 answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "desktop_test_util.h"
#include "platform/platform.h"

using desktop_test::ScopedEnv;
using desktop_test::TempDir;
using desktop_test::W;

namespace {

// The tests play the receiving window themselves: they listen on a socket named after a window
// class, then call platform::FindTopLevelWindow and platform::SendCopyData on the test thread. A
// look-up reaches the listener as a connection that closes without a byte, so a receiver must tell
// it from a message. Where an answer is needed, OneMessageWindow accepts on its own thread,
// because the test thread is busy inside SendCopyData until the reply comes. WindowsStandIn points
// NIMBO_WINDOW_DIR at a temporary folder, while WindowFolder sets the environment itself to test
// how the folder is chosen.
constexpr int kWaitMs = 10000;  // bound of every wait in these tests

// The caller owns the returned descriptor; closing it leaves the socket file on disk. A failure is
// recorded without stopping the test, and the descriptor, possibly -1, is still returned. The
// backlog lets clients connect before anyone accepts, so a test can look a window up with no
// serving thread.
int ListenAt(const std::string& path, int backlog = 16) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // std::string::copy writes no terminator; the zeroed address and the spare last byte supply
    // it.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, backlog) != 0) {
        ADD_FAILURE() << "cannot listen at " << path;
    }
    return fd;
}

// A window that serves one message: connections closed without any byte
// (look-ups) are skipped; the first frame is kept and answered with
// `answerBytes` bytes of `answer`.
class OneMessageWindow {
public:
    // The socket is already listening when the constructor returns, so a look-up made right after
    // it finds the window even if the thread has not run yet.
    OneMessageWindow(const std::string& path, std::int64_t answer, std::size_t answerBytes = 8)
        : m_listener(ListenAt(path)), m_thread([this, answer, answerBytes] { Serve(answer, answerBytes); }) {}
    // The join comes before the close because Serve still polls and accepts on m_listener.
    ~OneMessageWindow() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        close(m_listener);
    }
    // The frame as it arrived; waits for the serving thread.
    const std::vector<unsigned char>& Frame() {
        // The join also makes m_frame readable without a lock, since its writer has ended. A
        // second call finds nothing to join and returns the same frame.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_frame;
    }

private:
    // Handles one connection per pass and returns after the first that carried bytes. A failed
    // poll or accept also returns, leaving m_frame empty, so that a join does not wait for a
    // message that never comes.
    void Serve(std::int64_t answer, std::size_t answerBytes) {
        for (;;) {
            pollfd entry{m_listener, POLLIN, 0};
            if (poll(&entry, 1, kWaitMs) != 1) {
                ADD_FAILURE() << "no message arrived";
                return;
            }
            const int connection = accept(m_listener, nullptr, nullptr);
            if (connection < 0) {
                ADD_FAILURE() << "accept failed";
                return;
            }
            std::vector<unsigned char> bytes;
            // The frame's size is known from its header; read header first.
            bool ok = ReadSome(connection, &bytes, 24);
            // ReadSome gives true with no bytes when the peer closed at once; the next connection
            // may then be the message.
            if (ok && bytes.empty()) {
                close(connection);  // a look-up
                continue;
            }
            std::uint32_t size = 0;
            // The data size is the last header field, little-endian in bytes 20 to 23, so the loop
            // starts at the highest: 14 00 00 00 gives 0x14, or 20. With an incomplete header the
            // loop does not run and size stays 0.
            for (int i = 3; i >= 0 && bytes.size() >= 24; --i) {
                size = (size << 8) | bytes[20 + i];
            }
            // The target counts the header already held: for 20 data bytes it is 44. With size 0
            // it is reached at once and nothing more is read.
            ok = ok && ReadSome(connection, &bytes, 24 + size);
            m_frame = bytes;
            unsigned char reply[8];
            for (int i = 0; i < 8; ++i) {
                // The answer is shifted as unsigned, lowest byte first, so -1 becomes eight FF
                // bytes.
                reply[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(answer) >> (8 * i));
            }
            // With 0 answer bytes the sender just sees the connection close. MSG_NOSIGNAL turns a
            // vanished peer into a failed expectation instead of a SIGPIPE that ends the test
            // program.
            if (answerBytes > 0) {
                EXPECT_EQ(send(connection, reply, answerBytes, MSG_NOSIGNAL), static_cast<ssize_t>(answerBytes));
            }
            close(connection);
            // Checked after the reply and the close, so even a broken frame does not leave the
            // sender waiting.
            EXPECT_TRUE(ok) << "frame incomplete";
            return;
        }
    }

    // Reads until `want` bytes are there; true also when the peer closed
    // before the first byte (then `bytes` stays empty).
    static bool ReadSome(int fd, std::vector<unsigned char>* bytes, std::size_t want) {
        unsigned char chunk[4096];
        while (bytes->size() < want) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, kWaitMs) != 1) {
                return false;
            }
            // Asking for no more than is missing keeps data behind the header in the socket for
            // the second call.
            const std::size_t room = want - bytes->size();
            const ssize_t got = recv(fd, chunk, room < sizeof(chunk) ? room : sizeof(chunk), 0);
            // An end or error after some bytes gives false, which marks a frame cut short.
            if (got <= 0) {
                return bytes->empty();
            }
            bytes->insert(bytes->end(), chunk, chunk + got);
        }
        return true;
    }

    // Members are built in this order, so the thread must stay last: Serve uses the listener and
    // the frame as soon as it starts.
    int m_listener;
    std::vector<unsigned char> m_frame;
    std::thread m_thread;
};

// Appends the low `bytes` bytes of the value, lowest first: 74 in 4 bytes becomes 4A 00 00 00.
void PutLe(std::vector<unsigned char>* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

class WindowsStandIn : public ::testing::Test {
protected:
    // m_dir must be declared before m_env, because its path is read here to set the variable.
    WindowsStandIn() : m_env("NIMBO_WINDOW_DIR", m_dir.Path().c_str()) {}
    std::string PathOf(const std::string& className) const { return m_dir.Path() + "/" + className; }

    TempDir m_dir;
    ScopedEnv m_env;
};

// Nobody accepts here; the look-ups wait in the backlog. Both listeners stay open until the end,
// so the two different handles belong to windows that exist at the same time.
TEST_F(WindowsStandIn, ListeningSocketIsAWindowWithOneStableHandle) {
    const int listener = ListenAt(PathOf("DockhandClass"));
    const HWND first = platform::FindTopLevelWindow(u"DockhandClass");
    const HWND again = platform::FindTopLevelWindow(u"DockhandClass");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, again);
    const int other = ListenAt(PathOf("OtherClass"));
    const HWND second = platform::FindTopLevelWindow(u"OtherClass");
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, first);
    close(other);
    close(listener);
}

struct NoWindowCase {
    const char* name;
    // Puts the path into the state under test; a plain function pointer suffices because the
    // lambdas capture nothing.
    void (*prepare)(const std::string& path);
};

class NoWindow : public WindowsStandIn, public ::testing::WithParamInterface<NoWindowCase> {};

TEST_P(NoWindow, IsNotFound) {
    GetParam().prepare(PathOf("DockhandClass"));
    EXPECT_EQ(platform::FindTopLevelWindow(u"DockhandClass"), nullptr);
}

// The stale case leaves a socket file that refuses connections, and the regular file is no socket
// at all, so a file of the right name does not yet make a window.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoWindow,
    ::testing::Values(NoWindowCase{"NoFile", [](const std::string&) {}},
                      NoWindowCase{"StaleSocketOfAClosedWindow", [](const std::string& path) { close(ListenAt(path)); }},
                      NoWindowCase{"RegularFile",
                                   [](const std::string& path) {
                                       FILE* f = fopen(path.c_str(), "w");
                                       ASSERT_NE(f, nullptr);
                                       fclose(f);
                                   }}),
    [](const ::testing::TestParamInfo<NoWindowCase>& info) { return std::string(info.param.name); });

// The listener at "x" gives "./x" and "/x" a live socket to reach if the name were simply joined
// to the folder. The last look-up proves that socket reachable, so the null results come from the
// names.
TEST_F(WindowsStandIn, UnusableClassNamesFindNothing) {
    // Each would otherwise name the folder itself, its parent or a sub-path.
    const int listener = ListenAt(PathOf("x"));
    for (LPCWSTR name : {static_cast<LPCWSTR>(nullptr), static_cast<LPCWSTR>(u""), static_cast<LPCWSTR>(u"."),
                         static_cast<LPCWSTR>(u".."), static_cast<LPCWSTR>(u"./x"), static_cast<LPCWSTR>(u"/x")}) {
        EXPECT_EQ(platform::FindTopLevelWindow(name), nullptr);
    }
    EXPECT_NE(platform::FindTopLevelWindow(u"x"), nullptr);
    close(listener);
}

// Says which of the two variables are set; the expected folder follows from the flags in the test
// body.
struct FolderCase {
    const char* name;
    bool windowDirSet;
    bool runtimeDirSet;
};

class WindowFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(WindowFolder, FollowsTheEnvironment) {
    TempDir windows;
    TempDir runtime;
    // The last case uses a folder in /tmp shared by all runs of this user, so the process id keeps
    // parallel runs off each other's socket.
    const std::string className = "NimboFolderTest" + std::to_string(getpid());
    std::string expected;
    if (GetParam().windowDirSet) {
        expected = windows.Path();
    } else if (GetParam().runtimeDirSet) {
        expected = runtime.Path() + "/nimbo-windows";
    } else {
        expected = "/tmp/nimbo-windows-" + std::to_string(getuid());
    }
    // The result is ignored because the folder may exist already; if it is unusable, ListenAt
    // reports it.
    mkdir(expected.c_str(), 0700);
    ScopedEnv windowDir("NIMBO_WINDOW_DIR", GetParam().windowDirSet ? windows.Path().c_str() : nullptr);
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", GetParam().runtimeDirSet ? runtime.Path().c_str() : nullptr);
    const std::string path = expected + "/" + className;
    const int listener = ListenAt(path);
    EXPECT_NE(platform::FindTopLevelWindow(W(className).c_str()), nullptr);
    close(listener);
    // Closing does not remove the socket file, and the folder in /tmp is not one of the temporary
    // folders of this test.
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowFolder,
                         ::testing::Values(FolderCase{"WindowDirFirst", true, true},
                                           FolderCase{"ThenRuntimeDir", false, true},
                                           FolderCase{"ThenTmpPerUser", false, false}),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

class CopyDataAnswer : public WindowsStandIn, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(CopyDataAnswer, OneFrameOutAndTheReceiversAnswerBack) {
    OneMessageWindow window(PathOf("DockhandClass"), GetParam());
    const HWND handle = platform::FindTopLevelWindow(u"DockhandClass");
    ASSERT_NE(handle, nullptr);
    // Seven plain units, a surrogate pair and the terminator make 10 units, so 20 data bytes and a
    // frame of 44.
    const WCHAR text[] = u"/P sid \U0001F600";
    const DWORD bytes = sizeof(text);  // terminator included
    const LRESULT result = platform::SendCopyData(handle, 0x0102030405060708u, 5, bytes, text);

    std::vector<unsigned char> expected;
    // The header is 4 + 8 + 8 + 4 = 24 bytes. The second field has a different value in each byte,
    // so a wrong byte order or a cut to 32 bits would show.
    PutLe(&expected, 74, 4);
    PutLe(&expected, 0x0102030405060708u, 8);
    PutLe(&expected, 5, 8);
    PutLe(&expected, bytes, 4);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(text);
    expected.insert(expected.end(), raw, raw + bytes);
    // Frame waits for the serving thread, so the comparison sees the finished frame.
    EXPECT_EQ(window.Frame(), expected);
    EXPECT_EQ(result, static_cast<LRESULT>(GetParam()));
}

// 0x100000000 has only zeros in its low 32 bits and would come back as 0 if the answer were
// narrowed; the negative values check the sign. An answer of 0 equals the failure result, so there
// the frame shows the delivery.
INSTANTIATE_TEST_SUITE_P(Answers, CopyDataAnswer,
                         ::testing::Values(std::int64_t{1}, std::int64_t{0}, std::int64_t{-1},
                                           std::int64_t{0x100000000}, INT64_MIN));

// A null pointer is valid as long as the size is 0: the message goes out as 24 bytes and is
// answered.
TEST_F(WindowsStandIn, MessageWithoutDataIsOnlyTheHeader) {
    OneMessageWindow window(PathOf("DockhandClass"), 7);
    const HWND handle = platform::FindTopLevelWindow(u"DockhandClass");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(platform::SendCopyData(handle, 0, 9, 0, nullptr), 7);
    std::vector<unsigned char> expected;
    PutLe(&expected, 74, 4);
    PutLe(&expected, 0, 8);
    PutLe(&expected, 9, 8);
    PutLe(&expected, 0, 4);
    EXPECT_EQ(window.Frame(), expected);
}

class ShortAnswer : public WindowsStandIn, public ::testing::WithParamInterface<std::size_t> {};

// The first four bytes of the answer already hold the 5, so a sender that accepted a partial reply
// would return 5, not 0. The frame check shows that the message did arrive and only the reply was
// short.
TEST_P(ShortAnswer, IsAFailure) {
    OneMessageWindow window(PathOf("DockhandClass"), 5, GetParam());
    const HWND handle = platform::FindTopLevelWindow(u"DockhandClass");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(platform::SendCopyData(handle, 0, 5, 2, u"x"), 0);
    EXPECT_FALSE(window.Frame().empty());
}

INSTANTIATE_TEST_SUITE_P(AnswerBytes, ShortAnswer, ::testing::Values(std::size_t{0}, std::size_t{4}));

// The handle was valid when found; the send has to cope with a connection that is now refused.
TEST_F(WindowsStandIn, WindowGoneBeforeTheSendAnswersZero) {
    const int listener = ListenAt(PathOf("DockhandClass"));
    const HWND handle = platform::FindTopLevelWindow(u"DockhandClass");
    ASSERT_NE(handle, nullptr);
    close(listener);  // the socket file stays behind
    EXPECT_EQ(platform::SendCopyData(handle, 0, 5, 2, u"x"), 0);
}

TEST_F(WindowsStandIn, HandlesThatNameNoWindowAnswerZero) {
    EXPECT_EQ(platform::SendCopyData(nullptr, 0, 5, 2, u"x"), 0);
    EXPECT_EQ(platform::SendCopyData(reinterpret_cast<HWND>(std::uintptr_t{0x7fff0000}), 0, 5, 2, u"x"), 0);
}

// A null pointer with size 4 must be turned down before connecting. The look-up's own connection
// is taken off the queue first, otherwise the final poll would report it.
TEST_F(WindowsStandIn, DataMissingForItsSizeSendsNothing) {
    const int listener = ListenAt(PathOf("DockhandClass"));
    const HWND handle = platform::FindTopLevelWindow(u"DockhandClass");
    ASSERT_NE(handle, nullptr);
    // The look-up, which must already be waiting: a bounded wait, so that a
    // look-up that never connected fails here instead of hanging in accept().
    pollfd lookUp{listener, POLLIN, 0};
    ASSERT_EQ(poll(&lookUp, 1, kWaitMs), 1) << "FindTopLevelWindow made no connection";
    const int probe = accept(listener, nullptr, nullptr);
    ASSERT_GE(probe, 0);
    close(probe);
    EXPECT_EQ(platform::SendCopyData(handle, 0, 5, 4, nullptr), 0);
    pollfd entry{listener, POLLIN, 0};
    // No wait is needed: SendCopyData has returned, and a connection it made would already be
    // queued.
    EXPECT_EQ(poll(&entry, 1, 0), 0) << "a connection was made";
    close(listener);
}

}  // namespace
