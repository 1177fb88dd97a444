// Counts the allocations of the test program through operator new, and can
// make one of them fail.
#pragma once

#include <cstddef>

namespace testsupport {

// Allocations through operator new since the program started.
std::size_t AllocationCount();
// Makes the n-th allocation from now (1 = the next) throw std::bad_alloc,
// once; 0 disarms.
void FailAllocation(std::size_t n);

}  // namespace testsupport
