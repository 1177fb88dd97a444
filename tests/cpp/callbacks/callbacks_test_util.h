// Helpers shared by the callback tests: the debug log captured through the
// debugger-output stand-in, and bounded waits that fail a test instead of
// hanging it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/DumpMsg.h"

namespace nimbo_test {

constexpr std::chrono::seconds kBound{10};

// Switches the log on through the registry stand-in and collects the lines
// written while the object lives, without their "[PyNimboWrapper] " prefix.
class LogCapture {
public:
    LogCapture() {
        char pattern[] = "/tmp/nimbo-callbacks-XXXXXX";
        const char* dir = mkdtemp(pattern);
        m_dir = dir != nullptr ? dir : "";
        const std::filesystem::path key =
            std::filesystem::path(m_dir) / "registry" / "HKEY_LOCAL_MACHINE" / "SoftWare" / "Brightfold" / "Soundmere17";
        std::filesystem::create_directories(key);
        std::ofstream(key / "DumpMsg", std::ios::binary).write("\x01\x00\x00\x00", 4);
        m_output = (std::filesystem::path(m_dir) / "debug-output.log").string();
        std::ofstream(m_output).flush();
        setenv("NIMBO_REGISTRY_ROOT", (std::filesystem::path(m_dir) / "registry").c_str(), 1);
        setenv("NIMBO_DEBUG_OUTPUT", m_output.c_str(), 1);
        LoadDumpMsgSwitch();
    }
    ~LogCapture() {
        unsetenv("NIMBO_DEBUG_OUTPUT");
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool On() const { return IsDumpMsgOn(); }

    // Forgets the lines written so far.
    void Mark() { m_offset = Text(0).size(); }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(Text(m_offset));
        std::string line;
        const std::string prefix = "[PyNimboWrapper] ";
        while (std::getline(in, line)) {
            if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::string Text(std::size_t from) const {
        std::ifstream in(m_output, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return from < all.size() ? all.substr(from) : std::string();
    }

    std::string m_dir;
    std::string m_output;
    std::size_t m_offset = 0;
};

// Runs fn on a thread of its own and reports whether it finished within
// the bound. A thread that does not finish is left behind (detached), so fn
// must own what it uses (shared pointers), and the test fails.
template <class Result>
class Bounded {
public:
    explicit Bounded(std::function<Result()> fn) {
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
        m_future = task->get_future();
        m_thread = std::thread([task] { (*task)(); });
    }
    ~Bounded() {
        if (m_thread.joinable()) m_thread.detach();
    }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

    // True when the call finished within the bound; the thread is joined.
    bool Finished(std::chrono::milliseconds bound = kBound) {
        if (m_future.wait_for(bound) != std::future_status::ready) return false;
        m_thread.join();
        return true;
    }
    Result Get() { return m_future.get(); }

private:
    std::future<Result> m_future;
    std::thread m_thread;
};

// Polls a condition until it holds, up to the bound (for states another
// thread reaches, such as a waiter having created its event).
inline bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace nimbo_test
