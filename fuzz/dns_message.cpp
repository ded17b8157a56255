// Decodes the input as a DNS message. A message that decodes must encode,
// decode again to an equal message, and encode to the same bytes a second
// time; SVCB and HTTPS data that parses must encode back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::dns;
  auto m = decode_message(std::span(data, size));
  if (!m) return 0;
  auto bytes = encode_message(*m);
  if (!bytes) std::abort();
  auto again = decode_message(*bytes);
  if (!again || !(*again == *m)) std::abort();
  auto bytes2 = encode_message(*again);
  if (!bytes2 || *bytes2 != *bytes) std::abort();
  for (const auto* section : {&m->answers, &m->authorities, &m->additionals}) {
    for (const Record& r : *section) {
      if (r.rtype != RecordType::SVCB && r.rtype != RecordType::HTTPS) continue;
      auto s = parse_svcb(r.rdata);
      if (!s) continue;
      auto back = encode_svcb(*s);
      if (!back || *back != r.rdata) std::abort();
    }
  }
  return 0;
}
