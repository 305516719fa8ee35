// Counts the heap allocations of a benchmark program. It replaces the global operator new, so
// exactly one file of a program includes it; the code under measurement is bracketed by
// bench::Allocations().
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<long> gAllocations{0};
inline long Allocations() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace bench

// The replaced pair below matches malloc with free; the compiler cannot see that across the
// inlined standard containers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
