// The request body tracker over arbitrary bytes: fed byte by byte and whole
// it agrees on the error, and on the body length when there is none, and
// never takes more than it is offered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "listener/http/body_tracker.hpp"

using namespace vesk::listener::http;

namespace {

struct Outcome {
  std::size_t body = 0;
  std::optional<ForwardError> error;
};

Outcome run(std::span<const std::uint8_t> bytes, std::size_t step) {
  BodyTracker t(BodyFraming::Chunked, 0);
  Outcome out;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    const auto piece = bytes.subspan(i, std::min(step, bytes.size() - i));
    const auto r = t.feed(piece);
    if (!r) {
      out.error = r.error();
      break;
    }
    if (*r > piece.size()) std::abort();
    out.body += *r;
    // Short only at the end of the body; bytes after it are not the body's.
    if (*r < piece.size() && !t.done()) std::abort();
    if (t.done()) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Outcome whole = run(bytes, size == 0 ? 1 : size);
  const Outcome single = run(bytes, 1);
  // A failed feed reports no count, so the bodies compare only without error.
  if (whole.error != single.error || (!whole.error && whole.body != single.body)) std::abort();
  return 0;
}
