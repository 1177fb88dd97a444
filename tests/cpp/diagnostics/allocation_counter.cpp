// Replaces the global operator new and delete of the test program.
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Sends the plain and array forms of operator new through one malloc-based path that numbers each
// request, so the deletes need only call free.
std::atomic<std::size_t> g_count{0};
std::atomic<std::size_t> g_failAt{0};  // value of g_count at which to fail; 0: never

void* Allocate(std::size_t size) {
    const std::size_t index = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t failAt = g_failAt.load(std::memory_order_relaxed);
    // The exchange disarms before the throw, so one request fails. After 10 allocations,
    // FailAllocation(2) stores 12 and the second request from then throws.
    if (failAt != 0 && index == failAt && g_failAt.compare_exchange_strong(failAt, 0)) throw std::bad_alloc();
    // malloc(0) may return null, which would look like a failure.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

namespace testsupport {
std::size_t AllocationCount() { return g_count.load(std::memory_order_relaxed); }
void FailAllocation(std::size_t n) {
    g_failAt.store(n == 0 ? 0 : g_count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace testsupport

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
