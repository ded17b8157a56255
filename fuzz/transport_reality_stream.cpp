// Feeds RealityStream's read path a server byte stream built from the input
// under fixed keys: records sealed with the server's keys (any inner type,
// any data: application data, alerts, handshake messages such as KeyUpdate),
// ChangeCipherSpec and plaintext records and raw bytes (bad headers, bad
// tags, cut records), delivered in chunk sizes the input chooses; it may
// switch to raw reading midway. Checks that reading ends only in end of
// stream or an IoError of the kinds the read path reports, and that, while
// the stream is made of sealed records only, the data read is a prefix of
// the application data sealed, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/io_error.hpp"
#include "stream_fuzz.hpp"
#include "transport/reality_stream.hpp"

namespace {
namespace asio = boost::asio;
using namespace vesk;
using common::IoError;
using common::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kSuite = transport::Tls13Suite::Aes128GcmSha256;
const Bytes kServerSecret(32, 0x5e);
const Bytes kClientSecret(32, 0xc1);

void check(bool cond) {
  if (!cond) std::abort();
}

struct Script {
  Bytes wire;
  Bytes app_data;  // application data sealed, in order
  bool raw_used = false;
};

// build turns the input into records: per op, a selector byte, a length byte
// and that many bytes of content (fewer at the end of the input).
Script build(std::span<const std::uint8_t> in) {
  Script s;
  auto keys = transport::reality_traffic_keys(kSuite, kServerSecret);
  while (in.size() >= 2) {
    const std::uint8_t op = in[0];
    const std::size_t len = std::min<std::size_t>(in[1] * ((op & 0x80) ? 97 : 1), in.size() - 2);
    const auto content = in.subspan(2, len);
    in = in.subspan(2 + len);
    switch (op & 3) {
      case 0: {  // a record sealed with inner type = first content byte
        if (content.empty() || content[0] == 0) break;
        const auto data = content.subspan(1);
        auto record = transport::reality_seal_record(keys, content[0], data);
        check(record.has_value());
        s.wire.insert(s.wire.end(), record->begin(), record->end());
        if (content[0] == transport::kTlsApplicationData) s.app_data.insert(s.app_data.end(), data.begin(), data.end());
        break;
      }
      case 1: {  // handshake messages
        auto record = transport::reality_seal_record(keys, transport::kTlsHandshake, content);
        check(record.has_value());
        s.wire.insert(s.wire.end(), record->begin(), record->end());
        break;
      }
      case 2: {  // a plaintext record (ChangeCipherSpec, alert, ...)
        const std::uint8_t type = content.empty() ? 20 : content[0];
        const std::uint8_t head[] = {type, 3, 3, static_cast<std::uint8_t>(content.size() >> 8),
                                     static_cast<std::uint8_t>(content.size())};
        s.wire.insert(s.wire.end(), std::begin(head), std::end(head));
        s.wire.insert(s.wire.end(), content.begin(), content.end());
        if (type == transport::kTlsApplicationData) s.raw_used = true;
        break;
      }
      default:  // raw bytes
        s.wire.insert(s.wire.end(), content.begin(), content.end());
        s.raw_used = true;
        break;
    }
  }
  return s;
}

asio::awaitable<void> drive(std::span<const std::uint8_t> input) {
  if (input.size() < 2) co_return;
  const std::size_t n_chunks = input[0] % 8;
  const std::size_t raw_after = input[1];  // reads before switching to raw; 255: never
  input = input.subspan(2);
  if (input.size() < n_chunks) co_return;
  const auto chunks = input.first(n_chunks);
  const Script script = build(input.subspan(n_chunks));

  transport::RealityStream stream(std::make_unique<fuzz::ChunkedStream>(script.wire, chunks),
                                  transport::reality_traffic_keys(kSuite, kServerSecret),
                                  transport::reality_traffic_keys(kSuite, kClientSecret));
  Bytes got;
  bool raw = false;
  std::uint8_t buf[7000];
  for (std::size_t reads = 0;; ++reads) {
    if (reads == raw_after && raw_after != 255) {
      stream.enable_raw_read();
      raw = true;
    }
    std::size_t n = 0;
    try {
      n = co_await stream.read(asio::buffer(buf));
    } catch (const IoError& e) {
      check(e.kind() == IoErrorKind::InvalidData || e.kind() == IoErrorKind::ConnectionAborted ||
            e.kind() == IoErrorKind::UnexpectedEof || e.kind() == IoErrorKind::Other);
      break;
    }
    if (n == 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  if (!script.raw_used && !raw) {
    check(got.size() <= script.app_data.size());
    check(std::equal(got.begin(), got.end(), script.app_data.begin()));
  }
  // The write side still works.
  const std::uint8_t hello[] = {'h', 'i'};
  co_await stream.write(asio::buffer(hello));
  co_await stream.shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::run_input(drive({data, size}));
  return 0;
}
