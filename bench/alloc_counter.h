// Heap allocations made by the benchmark program between a start and a stop.
#pragma once

#include <cstdint>

namespace nimbo_bench {

// Sets the count to 0 and starts counting, on every thread.
void StartCountingAllocations();
// Stops counting; returns the allocations made since the start.
std::uint64_t StopCountingAllocations();

}  // namespace nimbo_bench
