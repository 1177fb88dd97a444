// The network check through the Linux stand-in: a missing connection
// (last error 0) told apart from a failed query (last error not 0).
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "desktop_test_util.h"
#include "platform/platform.h"

using desktop_test::ScopedEnv;

namespace {

TEST(NetworkStandIn, FailedQuerySetsTheLastError) {
    ScopedEnv fail("NIMBO_NETWORK_FAIL", "1");
    DWORD flags = 0xFFFFFFFF;
    EXPECT_FALSE(platform::IsNetworkAlive(&flags));
    EXPECT_NE(platform::LastErrorCode(), 0u);
    EXPECT_EQ(flags, 0u);
}

TEST(NetworkStandIn, OnlyTheValueOneRequestsAFailure) {
    {
        ScopedEnv failing("NIMBO_NETWORK_FAIL", "1");
        ASSERT_FALSE(platform::IsNetworkAlive(nullptr));
    }
    // The query that follows succeeds and clears the failure's last error.
    ScopedEnv fail("NIMBO_NETWORK_FAIL", "0");
    platform::IsNetworkAlive(nullptr);
    EXPECT_EQ(platform::LastErrorCode(), 0u);
}

TEST(NetworkStandIn, LastErrorBelongsToTheThread) {
    ScopedEnv fail("NIMBO_NETWORK_FAIL", "1");
    ASSERT_FALSE(platform::IsNetworkAlive(nullptr));
    ASSERT_NE(platform::LastErrorCode(), 0u);
    DWORD seenElsewhere = 1;
    std::thread other([&seenElsewhere] { seenElsewhere = platform::LastErrorCode(); });
    other.join();
    EXPECT_EQ(seenElsewhere, 0u);
    EXPECT_NE(platform::LastErrorCode(), 0u);
}

// Brings the loopback interface up (with its addresses), as on any
// machine; in a fresh network namespace it starts down.
bool BringLoopbackUp() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return up;
}

// In a network namespace of its own a process has only a loopback
// interface, up and running: no connection, and the query itself succeeds.
TEST(NetworkStandIn, FreshNetworkNamespaceHasNoConnection) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        int answer[2] = {-1, -1};
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            answer[0] = -2;  // not permitted here
        } else if (!BringLoopbackUp()) {
            answer[0] = -3;
        } else {
            DWORD flags = 0;
            answer[0] = platform::IsNetworkAlive(&flags) ? 1 : 0;
            answer[1] = static_cast<int>(platform::LastErrorCode());
        }
        const ssize_t written = write(report[1], answer, sizeof(answer));
        _exit(written == sizeof(answer) ? 0 : 1);
    }
    close(report[1]);
    int answer[2] = {-1, -1};
    pollfd entry{report[0], POLLIN, 0};
    const bool arrived = poll(&entry, 1, 10000) == 1 && read(report[0], answer, sizeof(answer)) == sizeof(answer);
    close(report[0]);
    if (!arrived) {
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(arrived) << "no answer from the child";
    ASSERT_NE(answer[0], -3) << "the loopback interface could not be brought up";
    if (answer[0] == -2) {
        GTEST_SKIP() << "no new network namespace may be made here (unshare refused)";
    }
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[1], 0);
}

}  // namespace
