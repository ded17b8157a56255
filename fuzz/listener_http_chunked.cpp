// The request body tracker over arbitrary bytes: fed byte by byte and whole
// it agrees on the body length and the error, and never takes more than it
// is offered.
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
    if (*r < piece.size()) {
      if (!t.done()) std::abort();
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Outcome whole = run(bytes, size == 0 ? 1 : size);
  const Outcome single = run(bytes, 1);
  if (whole.body != single.body || whole.error != single.error) std::abort();
  return 0;
}
