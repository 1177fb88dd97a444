// The physical limit of a synchronous call handed to another thread: a
// request/answer ping-pong between the caller and one persistent server
// thread, on one mutex and two condition variables. Each round trip is one
// wake of the server and one wake of the caller, which is what any
// blocking call over an asynchronous answer must pay at the least.
//
// Header-only: the native benchmarks and the Python limits extension both
// use it, so the figure is the same mechanism in both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace nimbo_bench {

class PingPong {
public:
    PingPong() : m_server([this] { Serve(); }) {}

    ~PingPong() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cvRequest.notify_one();
        m_server.join();
    }

    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    // One request, answered by the server thread.
    void RoundTrip() {
        std::uint64_t ticket;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ticket = ++m_requested;
        }
        m_cvRequest.notify_one();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cvAnswer.wait(lock, [&] { return m_answered >= ticket; });
    }

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cvRequest.wait(lock, [&] { return m_stop || m_requested != m_answered; });
            if (m_stop) return;
            m_answered = m_requested;
            lock.unlock();
            m_cvAnswer.notify_one();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cvRequest;
    std::condition_variable m_cvAnswer;
    std::uint64_t m_requested = 0;
    std::uint64_t m_answered = 0;
    bool m_stop = false;
    std::thread m_server;  // last: starts once the members above exist
};

}  // namespace nimbo_bench
