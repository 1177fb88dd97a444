// Starting a program through the Linux stand-in: no shell, the parameters
// split on blanks, the folder as working directory, nothing waited for and
// no child left behind. The started program is the stand-in Hub, which
// records its command line and working directory and reports through a
// named pipe once it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_test_util.h"
#include "platform/platform.h"

#ifndef NIMBO_HUB_PATH
#error "the stand-in Hub is needed: NIMBO_HUB_PATH"
#endif

using desktop_test::ScopedEnv;
using desktop_test::TempDir;
using desktop_test::W;

namespace {

constexpr int kWaitMs = 20000;  // bound of the wait for a started program

// Reads to the end of the stream and never asks for a size, so it also works for /proc files,
// which report a size of 0. A file that cannot be opened gives empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the list without blanks and without escaping, so {"/P", "a"} gives ["/P","a"]. The words
// must contain no double quote or backslash.
std::string JsonList(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        out += (i > 0 ? ",\"" : "\"") + words[i] + "\"";
    }
    return out + "]";
}

std::string LinkTarget(const std::string& path) {
    char target[PATH_MAX + 1];
    // readlink adds no terminator, so the string is built from the returned length. A link that
    // does not exist, such as that of a closed descriptor, gives empty text.
    const ssize_t n = readlink(path.c_str(), target, PATH_MAX);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// One Hub run: the environment it inherits, the pipe it reports on, and
// its record. The Hub is stopped when the run ends.
class HubRun {
public:
    // The environment is set here, so a HubRun has to exist before the program is started: the Hub
    // inherits its paths and its idle time.
    explicit HubRun(const char* idleSeconds = "30")
        : m_windows(m_dir.Path() + "/windows"),
          m_record(m_dir.Path() + "/record.jsonl"),
          m_readyPath(m_dir.Path() + "/ready"),
          m_windowEnv("NIMBO_WINDOW_DIR", m_windows.c_str()),
          m_recordEnv("NIMBO_HUB_RECORD", m_record.c_str()),
          m_readyEnv("NIMBO_HUB_READY", m_readyPath.c_str()),
          m_idleEnv("NIMBO_HUB_IDLE_SECONDS", idleSeconds) {
        mkdir(m_windows.c_str(), 0700);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(mkfifo(m_readyPath.c_str(), 0600), 0);
        // Without O_NONBLOCK, opening a pipe for reading would block until a writer opens it, and
        // the Hub is started only later. O_CLOEXEC keeps this end out of the started program.
        m_ready = open(m_readyPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(m_ready, 0);
    }
    ~HubRun() {
        // Still -1 if WaitReady did not get as far as opening the process; then there is no known
        // Hub to stop.
        if (m_process >= 0) {
            // Stop the Hub and wait (bounded) until it has gone, so that it
            // writes nothing into the folder while the folder is removed.
            syscall(SYS_pidfd_send_signal, m_process, SIGTERM, nullptr, 0);  // never another process
            EXPECT_TRUE(WaitGone()) << "the Hub did not stop";
            close(m_process);
        }
        close(m_ready);
    }

    // Whether the Hub has ended within the bound.
    bool WaitGone() const {
        // A process descriptor becomes readable when its process ends. While m_process is -1, poll
        // ignores the entry and waits out the whole bound, so WaitReady must have succeeded first.
        pollfd entry{m_process, POLLIN, 0};
        return poll(&entry, 1, kWaitMs) == 1;
    }

    const std::string& Dir() const { return m_dir.Path(); }

    // Waits (bounded) for the Hub's "ready <pid>" line; false on a time-out.
    bool WaitReady() {
        std::string line;
        // The line may arrive in pieces, so chunks are joined until the newline is there. The
        // bound applies to each wait, not to the whole loop.
        while (line.find('\n') == std::string::npos) {
            pollfd entry{m_ready, POLLIN, 0};
            // The wait has to come before the read: on a non-blocking pipe that has no writer yet,
            // read returns 0 at once, which below counts as a failure.
            if (poll(&entry, 1, kWaitMs) != 1) {
                return false;
            }
            char chunk[64];
            const ssize_t got = read(m_ready, chunk, sizeof(chunk));
            if (got <= 0) {
                return false;
            }
            line.append(chunk, static_cast<std::size_t>(got));
        }
        // For "ready 4711" the blank is at index 5, so the number is read from index 6, and stol
        // stops at the newline.
        m_pid = static_cast<pid_t>(std::stol(line.substr(line.find(' ') + 1)));
        // A handle on the process that tells when it has ended, whoever
        // its parent is.
        m_process = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
        return m_pid > 0 && m_process >= 0;
    }
    pid_t Pid() const { return m_pid; }
    // The first record: the Hub's start, with its argv and cwd.
    std::string StartRecord() const {
        const std::string all = ReadFile(m_record);
        return all.substr(0, all.find('\n'));
    }
    std::string LastRecord() const {
        // The final newline is dropped so that rfind finds the one before the last record. With a
        // single record rfind gives npos, and npos + 1 is 0, so the whole text is returned.
        std::string all = ReadFile(m_record);
        if (!all.empty() && all.back() == '\n') {
            all.pop_back();
        }
        return all.substr(all.rfind('\n') + 1);
    }
    // The socket of the Hub's window, inside the folder named by NIMBO_WINDOW_DIR. SendFrame
    // connects to it, and its absence shows that the window is gone.
    std::string WindowPath() const { return m_windows + "/DockhandClass"; }

private:
    // The order of the members matters: the paths are built from m_dir and the variables from the
    // paths. At the end the variables are restored first and the folder is removed last.
    TempDir m_dir;
    std::string m_windows;
    std::string m_record;
    std::string m_readyPath;
    ScopedEnv m_windowEnv;
    ScopedEnv m_recordEnv;
    ScopedEnv m_readyEnv;
    ScopedEnv m_idleEnv;
    int m_ready = -1;
    pid_t m_pid = 0;
    int m_process = -1;
};

struct ParameterCase {
    const char* name;
    const char16_t* parameters;
    // The arguments expected after argv[0], which is the program's own path.
    std::vector<std::string> words;
};

class StartedWith : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(StartedWith, ParametersSplitOnBlanksAndTheFolderAsWorkingDirectory) {
    HubRun run;
    // Blanks, a quote and shell syntax in the folder's name have to reach the program unchanged.
    // It contains nothing that JSON would escape, so the record can be searched for it as it
    // stands.
    const std::string folder = run.Dir() + "/Install Folder; $(id) 'x'";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(platform::StartProgram(W(NIMBO_HUB_PATH).c_str(), GetParam().parameters, W(folder).c_str(), 1));
    ASSERT_TRUE(run.WaitReady()) << "the program did not start";

    std::vector<std::string> argv{NIMBO_HUB_PATH};
    argv.insert(argv.end(), GetParam().words.begin(), GetParam().words.end());
    const std::string record = run.StartRecord();
    // The closing bracket belongs to the searched text, so an additional argument fails the test
    // just as a missing one does.
    EXPECT_NE(record.find("\"argv\":" + JsonList(argv) + ","), std::string::npos) << record;
    EXPECT_NE(record.find("\"cwd\":\"" + folder + "\""), std::string::npos) << record;
    // Nothing in the text ran as a command.
    EXPECT_NE(access((folder + "/pwned").c_str(), F_OK), 0);
    // The case with shell characters names pwned and out as relative files, so a shell would have
    // made them in the working directory, which is this folder.
    EXPECT_NE(access((folder + "/out").c_str(), F_OK), 0);
}

// Runs of blanks and tabs separate words without making empty ones, and a leading blank adds no
// argument. Empty and null parameters both leave argv[0] alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartedWith,
    ::testing::Values(ParameterCase{"ProductInfo", u" /P SID-1 Name", {"/P", "SID-1", "Name"}},
                      ParameterCase{"RunsOfBlanksAndTabs", u"  /P\tsid  Two   Words ", {"/P", "sid", "Two", "Words"}},
                      ParameterCase{"ShellCharactersAreText",
                                    u" /P ; touch pwned $(touch pwned) `touch pwned` | && >out",
                                    {"/P", ";", "touch", "pwned", "$(touch", "pwned)", "`touch", "pwned`", "|", "&&",
                                     ">out"}},
                      ParameterCase{"Empty", u"", {}},
                      ParameterCase{"None", nullptr, {}}),
    [](const ::testing::TestParamInfo<ParameterCase>& info) { return std::string(info.param.name); });

TEST(StartProgram, LeavesNoChildAndDetachesTheProgram) {
    HubRun run;
    const std::string leaked = run.Dir() + "/inheritable";
    // exec would keep this descriptor open, so its absence from the program below shows that
    // StartProgram does not pass it on.
    const int inheritable = open(leaked.c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
    ASSERT_GE(inheritable, 0);
    ASSERT_TRUE(platform::StartProgram(W(NIMBO_HUB_PATH).c_str(), u"", W(run.Dir()).c_str(), 1));
    ASSERT_TRUE(run.WaitReady());
    // Closed only now, because it has to be open in this process while the program is being
    // started.
    close(inheritable);

    // No child of ours is left, running or unreaped.
    int status = 0;
    // -1 with ECHILD means there is no child at all; 0 would mean one still running, and a
    // positive number one that had ended but was not yet reaped.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The program is not our child and is in a session of its own.
    const std::string stat = ReadFile("/proc/" + std::to_string(run.Pid()) + "/stat");
    // The program name in the second field may itself contain blanks or brackets, so reading
    // starts two characters after the last ')'. From "42 (hub) S 1 42 42" this gives state S,
    // parent 1, group 42 and session 42.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long parent = 0;
    long group = 0;
    long session = 0;
    fields >> state >> parent >> group >> session;
    EXPECT_NE(parent, static_cast<long>(getpid()));
    // A session has the process id of its leader, so equality means that the program leads a
    // session of its own.
    EXPECT_EQ(session, static_cast<long>(run.Pid()));
    // Standard streams on /dev/null, and none of our descriptors.
    const std::string fds = "/proc/" + std::to_string(run.Pid()) + "/fd/";
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(LinkTarget(fds + std::to_string(fd)), "/dev/null") << "fd " << fd;
    }
    // A number that is not open gives an empty target and passes; only a descriptor on the leaked
    // file fails.
    for (int fd = 3; fd < 64; ++fd) {
        EXPECT_NE(LinkTarget(fds + std::to_string(fd)), leaked) << "fd " << fd;
    }
}

TEST(StartProgram, RelativeFileIsNamedFromTheCallersFolder) {
    HubRun run;
    const std::string copy = run.Dir() + "/hub-copy";
    {
        // The block closes the stream before the start: a file that is still open for writing
        // cannot be executed.
        std::ofstream out(copy, std::ios::binary);
        out << ReadFile(NIMBO_HUB_PATH);
    }
    // A file made by ofstream has no execute permission, so it is added here.
    ASSERT_EQ(chmod(copy.c_str(), 0700), 0);
    const std::string other = run.Dir() + "/elsewhere";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(run.Dir().c_str()), 0);
    // The result is kept and checked only after the old working directory is back, so a failed
    // start does not leave later tests in a folder that is about to be removed.
    const bool started = platform::StartProgram(u"hub-copy", u"/P a b", W(other).c_str(), 1);
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(run.WaitReady());
    const std::string record = run.StartRecord();
    // argv[0] stays as the caller wrote it, although the file was found from the caller's folder
    // and the program runs in another.
    EXPECT_NE(record.find("\"argv\":[\"hub-copy\",\"/P\",\"a\",\"b\"],"), std::string::npos) << record;
    EXPECT_NE(record.find("\"cwd\":\"" + other + "\""), std::string::npos) << record;
}

struct FailureCase {
    const char* name;
    // Functions and not strings, because the temporary folder gets its name only when the test
    // runs. Lambdas without captures convert to these pointers.
    std::string (*file)(const std::string& dir);
    std::string (*folder)(const std::string& dir);
};

class StartFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartFails, AndSaysSo) {
    TempDir dir;
    const std::string plain = dir.Path() + "/plain";
    std::ofstream(plain) << "not a program\n";
    // No execute permission, which is what the NotExecutable case relies on.
    ASSERT_EQ(chmod(plain.c_str(), 0600), 0);
    const WString file = W(GetParam().file(dir.Path()));
    const WString folder = W(GetParam().folder(dir.Path()));
    EXPECT_FALSE(platform::StartProgram(file.c_str(), u" /P a b", folder.c_str(), 1));
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
}

// MissingFolder names a program that does start elsewhere, so the folder alone is what makes it
// fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFails,
    ::testing::Values(
        FailureCase{"MissingFile", [](const std::string& d) { return d + "/missing"; },
                    [](const std::string& d) { return d; }},
        FailureCase{"NotExecutable", [](const std::string& d) { return d + "/plain"; },
                    [](const std::string& d) { return d; }},
        FailureCase{"FolderAsFile", [](const std::string& d) { return d; }, [](const std::string& d) { return d; }},
        FailureCase{"MissingFolder", [](const std::string&) { return std::string(NIMBO_HUB_PATH); },
                    [](const std::string& d) { return d + "/no such folder"; }},
        FailureCase{"EmptyFile", [](const std::string&) { return std::string(); },
                    [](const std::string& d) { return d; }}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(StartProgram, NullFileFails) { EXPECT_FALSE(platform::StartProgram(nullptr, u"", u"/", 1)); }

}  // namespace

namespace {

// Sends one raw message frame to the window at `path`; the answer, or
// false when there was none.
bool SendFrame(const std::string& path, std::uint32_t number, std::int64_t* answer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array holds, so the zero already there still ends the path.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    // The message number goes into the first four bytes, lowest byte first, and the other 20 stay
    // zero: 0x0010 is sent as 10 00 00 00.
    unsigned char frame[24] = {};
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<unsigned char>(number >> (8 * i));
    }
    unsigned char reply[8];
    std::size_t got = 0;
    // MSG_NOSIGNAL turns a connection closed by the Hub into an error result; otherwise SIGPIPE
    // could end the whole test program.
    bool ok = send(fd, frame, sizeof(frame), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(frame));
    while (ok && got < sizeof(reply)) {
        pollfd entry{fd, POLLIN, 0};
        // The eight bytes may come in parts, so each read continues after the last. A time-out, an
        // error or a closed connection gives a value of 0 or less and ends the loop as a failure.
        const ssize_t n = poll(&entry, 1, kWaitMs) == 1 ? recv(fd, reply + got, sizeof(reply) - got, 0) : -1;
        ok = n > 0;
        got += ok ? static_cast<std::size_t>(n) : 0;
    }
    close(fd);
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | reply[i];
    }
    *answer = static_cast<std::int64_t>(value);
    return ok;
}

TEST(StandInHub, ClosesOnWmCloseAndTakesItsWindowAway) {
    HubRun run;
    ASSERT_TRUE(platform::StartProgram(W(NIMBO_HUB_PATH).c_str(), u"", W(run.Dir()).c_str(), 1));
    ASSERT_TRUE(run.WaitReady());
    std::int64_t answer = -1;
    ASSERT_TRUE(SendFrame(run.WindowPath(), 0x0010, &answer));
    EXPECT_EQ(answer, 0);
    ASSERT_TRUE(run.WaitGone()) << "the Hub did not close";
    // Read after WaitGone, since the record is sure to be complete only once the Hub has ended.
    EXPECT_EQ(run.LastRecord(), "{\"event\":\"stop\",\"reason\":\"closed\"}");
    EXPECT_NE(access(run.WindowPath().c_str(), F_OK), 0) << "the window's socket was left behind";
}

TEST(StandInHub, EndsAfterItsIdleTime) {
    // An idle time of one second lies well within the 20 seconds that WaitGone allows.
    HubRun run("1");
    ASSERT_TRUE(platform::StartProgram(W(NIMBO_HUB_PATH).c_str(), u"", W(run.Dir()).c_str(), 1));
    ASSERT_TRUE(run.WaitReady());
    ASSERT_TRUE(run.WaitGone()) << "the Hub outlived its idle time";
    EXPECT_EQ(run.LastRecord(), "{\"event\":\"stop\",\"reason\":\"idle\"}");
    EXPECT_NE(access(run.WindowPath().c_str(), F_OK), 0);
}

TEST(StandInHub, SecondHubFindsTheWindowTakenAndEnds) {
    HubRun run;
    ASSERT_TRUE(platform::StartProgram(W(NIMBO_HUB_PATH).c_str(), u"", W(run.Dir()).c_str(), 1));
    ASSERT_TRUE(run.WaitReady());
    // Forked here and not started with StartProgram, which leaves no child: the exit status can be
    // had only from a child of this process. It inherits the same environment and so meets the
    // first Hub's window.
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 2);
        execl(NIMBO_HUB_PATH, NIMBO_HUB_PATH, static_cast<char*>(nullptr));
        // Reached only if execl fails. It keeps the copied test process from running on, and 127
        // cannot be taken for the expected 3.
        _exit(127);
    }
    // Works even if the second Hub has already ended, because an unreaped child keeps its process
    // id until waitpid.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, second, 0));
    ASSERT_GE(process, 0);
    pollfd entry{process, POLLIN, 0};
    const bool ended = poll(&entry, 1, kWaitMs) == 1;
    close(process);
    // waitpid has no time limit of its own, so a Hub that keeps running is killed first. The
    // verdict comes after the reaping, so that no child is left for other tests.
    if (!ended) {
        kill(second, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    ASSERT_TRUE(ended) << "the second Hub kept running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    std::int64_t answer = 0;
    // The value of the answer is not checked: getting one at all shows that the second Hub did not
    // take over or remove the first one's socket.
    EXPECT_TRUE(SendFrame(run.WindowPath(), 0x004A, &answer)) << "the first Hub lost its window";
}

}  // namespace
