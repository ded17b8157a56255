// The entry of vesk_fuzz_all, the one executable that holds every fuzz
// target (see fuzz/CMakeLists.txt): picks the target once, from
// VESK_FUZZ_TARGET or else from the program's name (vesk_fuzz_<name>, a
// link to this executable), and passes each input to it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define VESK_FUZZ_TARGET(name) extern "C" int vesk_fuzz_##name(const std::uint8_t*, std::size_t);
#include "fuzz_targets.inc"
#undef VESK_FUZZ_TARGET

namespace {

using FuzzEntry = int (*)(const std::uint8_t*, std::size_t);

struct FuzzTarget {
  std::string_view name;
  FuzzEntry entry;
};

constexpr FuzzTarget kFuzzTargets[] = {
#define VESK_FUZZ_TARGET(name) {#name, &vesk_fuzz_##name},
#include "fuzz_targets.inc"
#undef VESK_FUZZ_TARGET
};

FuzzEntry g_fuzz_entry = nullptr;

std::string_view fuzz_target_name(const char* program) {
  if (const char* env = std::getenv("VESK_FUZZ_TARGET"); env != nullptr && *env != '\0') return env;
  std::string_view name = program != nullptr ? program : "";
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "vesk_fuzz_";
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return name;
}

}  // namespace

// AFL++'s driver calls this once, before the fork server and the persistent
// loop start, and for a replay of one input file too.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string_view name = fuzz_target_name(*argc > 0 ? (*argv)[0] : nullptr);
  for (const auto& t : kFuzzTargets) {
    if (t.name == name) {
      g_fuzz_entry = t.entry;
      return 0;
    }
  }
  std::fprintf(stderr,
               "vesk_fuzz_all: no fuzz target named \"%.*s\"; set VESK_FUZZ_TARGET or run it as "
               "vesk_fuzz_<name>. The targets:\n",
               static_cast<int>(name.size()), name.data());
  for (const auto& t : kFuzzTargets)
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(t.name.size()), t.name.data());
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return g_fuzz_entry(data, size);
}
