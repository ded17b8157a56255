// Reads a plaintext handshake message (the ServerHello) from arbitrary server
// bytes, delivered in chunk sizes the input chooses. The first input byte is
// the number of chunk-size bytes that follow it; the rest is the stream.
// Checks that the read ends in a message of the expected type whose length
// field matches, a Tls error, or an I/O error at a cut record, and that the
// ChangeCipherSpec count never passes its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/io_error.hpp"
#include "stream_fuzz.hpp"
#include "transport/tls13_plaintext_reader.hpp"

namespace {
using namespace vesk;

void check(bool cond) {
  if (!cond) std::abort();
}

boost::asio::awaitable<void> drive(std::span<const std::uint8_t> wire, std::span<const std::uint8_t> chunks) {
  fuzz::ChunkedStream stream(wire, chunks);
  unsigned ccs = 0;
  try {
    auto message = co_await transport::tls13_read_handshake_message(stream, 2, ccs);
    if (message) {
      check(message->size() >= 4 && (*message)[0] == 2);
      const std::size_t len = (std::size_t{(*message)[1]} << 16) | (std::size_t{(*message)[2]} << 8) | (*message)[3];
      check(message->size() == 4 + len);
      check(message->size() <= transport::kTls13MaxPlaintextHandshake);
    } else {
      check(message.error().kind() == common::TransportError::Kind::Tls);
    }
  } catch (const common::IoError& e) {
    check(e.kind() == common::IoErrorKind::UnexpectedEof);
  }
  check(ccs <= transport::kTls13MaxCcsRecords + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n_chunks = std::min<std::size_t>(data[0], size - 1);
  const std::span<const std::uint8_t> chunks(data + 1, n_chunks);
  const std::span<const std::uint8_t> wire(data + 1 + n_chunks, size - 1 - n_chunks);
  fuzz::run_input(drive(wire, chunks));
  return 0;
}
