// The ECH configuration walk over the HTTPS records of a DNS answer from
// arbitrary bytes: no crash, and a configuration found is non-empty and is
// the value of a key-5 parameter of one of the answer's HTTPS records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "config/ech_dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::dns;
  auto m = decode_message(std::span(data, size));
  if (!m) return 0;
  auto found = vesk::config::ech_config_in_answer(*m);
  if (!found) return 0;
  if (found->empty()) std::abort();
  const bool present = std::any_of(m->answers.begin(), m->answers.end(), [&](const Record& r) {
    if (r.rtype != RecordType::HTTPS) return false;
    auto s = parse_svcb(r.rdata);
    return s && std::any_of(s->params.begin(), s->params.end(),
                            [&](const SvcParam& p) { return p.key == 5 && p.value == *found; });
  });
  if (!present) std::abort();
  return 0;
}
