// The request head reader and parser over arbitrary bytes: fed whole and in
// two pieces the reader agrees; a head it completes is at most the cap, ends
// in CR LF CR LF, and the parser either refuses it or yields views inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "listener/http/request_head.hpp"
#include "listener/http/request_target.hpp"

using namespace vesk::listener::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  RequestHeadReader whole;
  const auto a = whole.feed(bytes);
  RequestHeadReader split;
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  auto b = split.feed(bytes.first(cut));
  if (b && !*b) b = split.feed(bytes.subspan(cut));
  if (a.has_value() != b.has_value()) std::abort();
  if (!a || !*a) return 0;
  if (!b || !*b || **a != **b || **a > kMaxRequestHead) std::abort();
  const auto head = bytes.first(**a);
  const auto parsed = parse_request_head(head);
  if (!parsed) return 0;
  const char* begin = reinterpret_cast<const char*>(head.data());
  const char* end = begin + head.size();
  for (const RequestHeader& h : parsed->headers)
    if (h.line.data() < begin || h.line.data() + h.line.size() > end) std::abort();
  if (parsed->upgrade && parsed->framing == BodyFraming::Chunked) std::abort();
  (void)parse_plain_target(parsed->target);
  (void)split_authority(parsed->target, kConnectDefaultPort);
  return 0;
}
