// Feeds a server's answer to the probe's status-line buffer one byte at a
// time and judges the line. Checks that the line never grows past its
// buffer, that it is complete exactly at CR LF or at the buffer's end, that
// an accepted status lies in the expected ranges, and that a failure text
// carries no control byte from the server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "proxy/group/probe_http.hpp"

using vesk::proxy::ExpectedStatus;
using vesk::proxy::kStatusLineCapacity;
using vesk::proxy::StatusLineBuffer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the expectation: the default, or 204 alone.
  const ExpectedStatus expected = data[0] & 1 ? ExpectedStatus({{204, 204}}) : ExpectedStatus();
  auto line = std::make_unique<StatusLineBuffer>();
  bool complete = false;
  for (std::size_t i = 1; i < size && !complete; ++i) complete = line->push(data[i]);
  const auto text = line->line();
  if (text.size() > kStatusLineCapacity) std::abort();
  if (complete != (text.size() == kStatusLineCapacity || text.ends_with("\r\n"))) std::abort();
  if (!complete) return 0;
  auto judged = vesk::proxy::judge_status_line(text, expected);
  if (judged) {
    if (!expected.matches(*judged)) std::abort();
    return 0;
  }
  for (char c : judged.error())
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  return 0;
}
