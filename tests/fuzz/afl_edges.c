// Edge coverage for afl++ from g++'s own instrumentation.
//
// With -fsanitize-coverage=trace-pc, g++ calls __sanitizer_cov_trace_pc at the start of every
// basic block. afl++'s runtime (afl-compiler-rt.o: the fork server, the shared coverage map behind
// __afl_area_ptr) expects a compiler pass to write that map; this hook does it the way afl's
// classic instrumentation does: the block's address hashed to a map index, and each transition
// from the previous block counted in the cell of both indices combined, so that the map records
// edges rather than blocks. This file itself is built without the instrumentation.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

// Fits the runtime's default map of 64 KiB.
enum { kMapBits = 16 };

static __thread uintptr_t previous;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  // Fibonacci hashing spreads the aligned block addresses over the whole map.
  uintptr_t current = ((pc ^ (pc >> 17)) * (uintptr_t)0x9E3779B97F4A7C15ull) >> (64 - kMapBits);
  __afl_area_ptr[current ^ previous]++;
  previous = current >> 1;
}
