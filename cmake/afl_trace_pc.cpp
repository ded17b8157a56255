// Edge-coverage hook for fuzz builds. g++ -fsanitize-coverage=trace-pc calls
// __sanitizer_cov_trace_pc at the start of every basic block; this records the
// edge from the previous block into AFL++'s shared coverage map, which the
// AFL++ runtime (afl-compiler-rt.o) maps in and hands to afl-fuzz. This file
// itself is built without coverage hooks.
#include <cstdint>

extern "C" {

// The AFL++ runtime points this at the fuzzer's shared map (at least 64 KiB)
// or, before the fork server starts, at a private dummy map.
extern std::uint8_t* __afl_area_ptr;

__attribute__((no_sanitize("address", "undefined"), hot)) void __sanitizer_cov_trace_pc() {
  constexpr std::uint64_t kMapMask = (1u << 16) - 1;
  static thread_local std::uint64_t prev = 0;
  // A multiplicative hash of the return address spreads code addresses over
  // the map; XOR with the previous block makes it an edge, as AFL does.
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uint64_t cur = (static_cast<std::uint64_t>(pc) * 0x9E3779B97F4A7C15ull) >> 48;
  ++__afl_area_ptr[(cur ^ prev) & kMapMask];
  prev = cur >> 1;
}

// g++ also emits these for floating-point comparisons (fmt's code has some);
// AFL++'s runtime only provides the integer ones, so they are no-ops here.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
