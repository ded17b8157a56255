// The DoH reply checks over arbitrary bytes: the first byte sets the size of
// the reads the rest arrives in. The gathered reply never reaches the cap; a
// body lies inside the reply; every failure has a text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/doh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::dns;
  if (size == 0) return 0;
  const std::size_t read = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  DohReply reply;
  for (std::size_t at = 0; at < input.size(); at += read) {
    auto added = reply.append(input.subspan(at, std::min(read, input.size() - at)));
    if (!added) {
      if (added.error().display().empty()) std::abort();
      return 0;
    }
  }
  if (reply.bytes().size() >= kDohMaxReply) std::abort();
  const auto bytes = reply.bytes();
  auto body = doh_reply_body(bytes);
  if (!body) {
    if (body.error().display().empty()) std::abort();
    return 0;
  }
  if (body->data() < bytes.data() || body->data() + body->size() != bytes.data() + bytes.size()) std::abort();
  Message query;
  query.header.id = 0x1234;
  query.header.rd = true;
  query.questions.push_back({*Name::parse("a.vesk.test"), RecordType::A, RecordClass::IN});
  auto checked = check_doh_reply(bytes, query);
  if (!checked && checked.error().display().empty()) std::abort();
  return 0;
}
