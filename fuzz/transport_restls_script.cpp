// Parses the input as a restls script and plans records from what parsed:
// parsing either fails with the invalid-script text or yields lines within
// the limits, and every plan fits one record and its own target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/crypto/random.hpp"
#include "transport/restls_script.hpp"

namespace {
void check(bool cond) {
  if (!cond) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::transport;
  vesk::common::crypto::SeededRandom random(size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto script = parse_restls_script(text, random);
  if (!script) {
    check(script.error().text().starts_with("restls: invalid script "));
    return 0;
  }
  for (const auto& line : *script) {
    check(line.target_len <= 32767 && line.random_range <= 32767);
    check(line.target_len + line.random_range <= 32768);
    check(!line.response || *line.response <= 254);
  }
  for (std::size_t i = 0; i <= script->size(); ++i) {
    for (const std::size_t overhead : {kRestlsOverhead13, kRestlsOverhead12}) {
      const std::size_t waiting = (i * 7919) % 40000;
      const auto plan = restls_plan_record(waiting, i, *script, overhead, random);
      check(plan.record_len <= kRestlsMaxRecordLen);
      check(plan.record_len == overhead + plan.data_len + plan.padding_len);
      check(plan.data_len <= waiting);
    }
  }
  return 0;
}
