// The upgrade layers' response-head parser over arbitrary bytes: the head
// found ends with its blank line inside the input, every header is a view
// into it, and no more than 64 header lines come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/http1_head.hpp"

using namespace vesk::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::size_t end = find_head_terminator(bytes, 0);
  if (end > size) std::abort();
  const auto whole = parse_http1_response_head(bytes);
  if (end != 0) {
    const auto head = parse_http1_response_head(bytes.first(end));
    if (head && head->length > end) std::abort();
  }
  if (!whole) {
    if (!whole.error().partial && whole.error().text.empty()) std::abort();
    return 0;
  }
  if (whole->length == 0 || whole->length > size || whole->headers.size() > kMaxResponseHeadLines) std::abort();
  if (whole->status > 999) std::abort();
  const auto* lo = reinterpret_cast<const char*>(data);
  for (const auto& h : whole->headers) {
    if (h.name.empty() || h.name.data() < lo || h.value.data() + h.value.size() > lo + whole->length) std::abort();
  }
  return 0;
}
