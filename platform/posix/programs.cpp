// Starting a program on Linux, as ShellExecuteExW does with the default verb.
//
// The file is executed directly, never through a shell: the parameter text
// is split on blanks (spaces and tabs) into the program's arguments, after
// the file itself as argv[0], and no character in it is interpreted. The
// directory becomes the program's working directory; a relative file is
// taken relative to the caller's working directory, as it is named.
//
// Nothing waits for the program and no zombie is left behind: a short-lived
// intermediate child starts the program and exits at once, so the program is
// adopted by the system; the caller only reaps the intermediate child. The
// program runs in a session of its own with standard input, output and error
// on /dev/null, its signal mask cleared and SIGPIPE and SIGXFSZ back at their
// default action (an embedding interpreter ignores them), and it inherits no
// descriptor beyond the standard three. The caller's signal handling is not
// touched. Whether the start succeeded comes back through a pipe that closes
// on exec: a start is reported successful once the program runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/utf.h"

namespace platform {
namespace {

std::vector<std::string> SplitOnBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

std::string AbsoluteFrom(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    std::vector<char> cwd(PATH_MAX);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) {
            return path;
        }
        cwd.resize(cwd.size() * 2);
    }
    return std::string(cwd.data()) + "/" + path;
}

// Only async-signal-safe calls from here on: these run in forked children
// of a process that may have other threads.
[[noreturn]] void ReportAndExit(int pipeFd, int error) {
    const ssize_t ignored = write(pipeFd, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

void MarkDescriptorsCloseOnExec(int highest) {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (int fd = 3; fd <= highest; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

[[noreturn]] void RunProgram(int pipeFd, const char* file, char* const* argv, const char* directory,
                             int highestFd) {
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, nullptr);
    sigaction(SIGXFSZ, &standard, nullptr);

    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) {
        ReportAndExit(pipeFd, errno);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (devNull != fd && dup2(devNull, fd) < 0) {
            ReportAndExit(pipeFd, errno);
        }
    }
    if (devNull > 2) {
        close(devNull);
    }
    MarkDescriptorsCloseOnExec(highestFd);

    if (directory != nullptr && chdir(directory) != 0) {
        ReportAndExit(pipeFd, errno);
    }
    execv(file, argv);
    ReportAndExit(pipeFd, errno);
}

}  // namespace

bool StartProgram(LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int showCommand) {
    (void)showCommand;  // no window state to choose on this system
    if (file == nullptr || *file == 0) {
        return false;
    }
    // Everything the children need is prepared here, before forking.
    const std::string named = Utf16ToUtf8(file);
    const std::string executable = AbsoluteFrom(named);
    std::vector<std::string> words;
    words.push_back(named);
    if (parameters != nullptr) {
        for (std::string& word : SplitOnBlanks(Utf16ToUtf8(parameters))) {
            words.push_back(std::move(word));
        }
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    std::string folder;
    if (directory != nullptr && *directory != 0) {
        folder = Utf16ToUtf8(directory);
    }
    const char* folderArg = folder.empty() ? nullptr : folder.c_str();
    rlimit limit{};
    int highestFd = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        highestFd = limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
    }

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t intermediate = fork();
    if (intermediate < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (intermediate == 0) {
        close(report[0]);
        const pid_t program = fork();
        if (program == 0) {
            RunProgram(report[1], executable.c_str(), argv.data(), folderArg, highestFd);
        }
        if (program < 0) {
            ReportAndExit(report[1], errno);
        }
        _exit(0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without data when the program runs; otherwise it
    // carries the error of the failed step.
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    return got == 0;
}

}  // namespace platform
