// Coverage feedback for a GCC fuzzing build. GCC reports each basic block
// through __sanitizer_cov_trace_pc, which libFuzzer's runtime no longer
// takes (fuzz_flags.cmake links a copy of the runtime with its own version
// made weak); here the caller's address is hashed into a table of 8-bit
// counters registered with libFuzzer, the form it reads.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {
constexpr std::size_t kShimCounters = 1 << 16;
alignas(64) std::uint8_t shimCounters[kShimCounters];

__attribute__((constructor)) void shimRegisterCounters() {
  __sanitizer_cov_8bit_counters_init(shimCounters, shimCounters + kShimCounters);
}
}  // namespace

extern "C" {
__attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++shimCounters[(pc ^ (pc >> 16)) & (kShimCounters - 1)];
}

// Floating-point comparisons, which the runtime does not take either, carry
// no useful feedback for a parser.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
