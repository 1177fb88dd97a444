// The allocation counter of alloc_counter.cpp as a library preloaded into a
// child interpreter (LD_PRELOAD), where it counts every heap allocation of
// the process: the event cost figures of bench.py (event_costs.py).
#include <cstdint>

#include "bench/alloc_counter.h"

extern "C" __attribute__((visibility("default"))) void nimbo_bench_count_start() {
    nimbo_bench::StartCountingAllocations();
}

extern "C" __attribute__((visibility("default"))) std::uint64_t nimbo_bench_count_stop() {
    return nimbo_bench::StopCountingAllocations();
}
