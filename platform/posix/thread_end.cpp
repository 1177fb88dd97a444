// The end of a thread on POSIX systems: the destructor of a thread_local
// object, which the C library runs as the thread ends, after its start
// function has returned and before the thread-specific data goes (so that
// every library's own thread-specific values are still there), with no lock
// of the dynamic loader held.
#include <atomic>

#include "platform/platform.h"

namespace platform {
namespace {

std::atomic<ThreadEndHook> g_hook{nullptr};

struct ThreadEnd {
    void* value = nullptr;
    // Not noexcept: a hook in which the interpreter ends the thread (by
    // unwinding it) passes through this frame.
    ~ThreadEnd() noexcept(false) {
        void* pending = value;
        value = nullptr;
        ThreadEndHook hook = g_hook.load(std::memory_order_acquire);
        if (hook != nullptr && pending != nullptr) hook(pending);
    }
};

thread_local ThreadEnd t_end;

}  // namespace

bool CallAtThreadEnd(ThreadEndHook hook, void* value) {
    g_hook.store(hook, std::memory_order_release);
    t_end.value = value;
    return true;
}

}  // namespace platform
