// The WebSocket frame reader over arbitrary server bytes, delivered in chunk
// sizes the input chooses: reads hand out at most the bytes that arrived,
// never more than the caller's buffer, and every outcome is bytes, the end,
// or an IoError. The first input byte picks the chunk count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/asio_frame_warning.hpp"
#include "common/io_error.hpp"
#include "stream_fuzz.hpp"
#include "transport/ws_frame.hpp"
#include "transport/ws_stream.hpp"

namespace {
namespace asio = boost::asio;
using namespace vesk;

void check(bool cond) {
  if (!cond) std::abort();
}

asio::awaitable<void> drive(std::span<const std::uint8_t> wire, std::span<const std::uint8_t> chunks) {
  auto inner = std::make_unique<fuzz::ChunkedStream>(wire, chunks);
  transport::WsConnection ws(std::move(inner), {}, transport::WsRole::Client);
  std::vector<std::uint8_t> buf(1000);
  std::size_t total = 0;
  try {
    for (;;) {
      const std::size_t n = co_await ws.read(asio::buffer(buf));
      check(n <= buf.size());
      if (n == 0) break;
      total += n;
      check(total <= wire.size());
    }
  } catch (const common::IoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t nchunks = std::min<std::size_t>(data[0] & 7, size - 1);
  const std::span<const std::uint8_t> chunks(data + 1, nchunks);
  const std::span<const std::uint8_t> wire(data + 1 + nchunks, size - 1 - nchunks);
  // The head parser alone: a head never claims more bytes than it read.
  if (auto head = transport::parse_ws_frame_head(wire, transport::WsRole::Client); head && *head)
    check((*head)->size <= wire.size() && (*head)->size <= transport::kWsMaxFrameHead &&
          (*head)->length <= transport::kWsMaxFrameSize);
  fuzz::run_input(drive(wire, chunks));
  return 0;
}
