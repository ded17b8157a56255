// No-op coverage hooks for the programs of a fuzz build that are not fuzz
// targets (tests, benchmarks, the executable): they link the same
// instrumented libraries. Weak, so that the fuzz targets' real hooks win.
#include <cstdint>

#define VESK_WEAK extern "C" __attribute__((weak))

VESK_WEAK void __sanitizer_cov_trace_pc() {}
VESK_WEAK void __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
VESK_WEAK void __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
VESK_WEAK void __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
VESK_WEAK void __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
VESK_WEAK void __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
VESK_WEAK void __sanitizer_cov_trace_const_cmp2(std::uint16_t, std::uint16_t) {}
VESK_WEAK void __sanitizer_cov_trace_const_cmp4(std::uint32_t, std::uint32_t) {}
VESK_WEAK void __sanitizer_cov_trace_const_cmp8(std::uint64_t, std::uint64_t) {}
VESK_WEAK void __sanitizer_cov_trace_cmpf(float, float) {}
VESK_WEAK void __sanitizer_cov_trace_cmpd(double, double) {}
VESK_WEAK void __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}
