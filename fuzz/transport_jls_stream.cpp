// Feeds JlsStream's read path a server byte stream built from the input under
// fixed keys: records sealed with the server's keys (any inner type, any
// data: application data, alerts, handshake messages such as KeyUpdate),
// ChangeCipherSpec records and raw bytes (bad headers, bad tags, cut
// records), delivered in chunk sizes the input chooses. Checks that reading
// ends only in end of stream or an IoError of the kinds the read path
// reports, and that, while the stream is made of sealed records only, the
// data read is a prefix of the application data sealed, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include "common/io_error.hpp"
#include "transport/jls_stream.hpp"
#include "stream_fuzz.hpp"

namespace {
namespace asio = boost::asio;
using namespace vesk;
using common::IoError;
using common::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kSuite = transport::Tls13Suite::Chacha20Poly1305Sha256;
const Bytes kServerSecret(32, 0x5e);
const Bytes kClientSecret(32, 0xc1);

void check(bool cond) {
  if (!cond) std::abort();
}

// The server's byte stream and what an honest reading of it yields.
struct Script {
  Bytes wire;
  Bytes app_data;       // application data sealed, in order
  bool raw_used = false;
};

// build turns the input into records: per op, a selector byte, a length byte
// and that many bytes of content (fewer at the end of the input).
Script build(std::span<const std::uint8_t> in) {
  Script s;
  auto keys = transport::tls13_traffic_keys(kSuite, kServerSecret);
  while (in.size() >= 2) {
    const std::uint8_t op = in[0];
    const std::size_t len = std::min<std::size_t>(in[1] * ((op & 0x80) ? 97 : 1), in.size() - 2);
    const auto content = in.subspan(2, len);
    in = in.subspan(2 + len);
    switch (op & 3) {
      case 0: {  // a record sealed with inner type = first content byte
        if (content.empty()) break;
        const std::uint8_t type = content[0];
        // Inner type 0 would make the data's last non-zero byte the type.
        if (type == 0) break;
        const auto data = content.subspan(1);
        auto record = transport::tls13_seal_record(keys, type, data);
        check(record.has_value());
        s.wire.insert(s.wire.end(), record->begin(), record->end());
        if (type == transport::kTlsApplicationData) s.app_data.insert(s.app_data.end(), data.begin(), data.end());
        break;
      }
      case 1: {  // handshake messages
        auto record = transport::tls13_seal_record(keys, transport::kTlsHandshake, content);
        check(record.has_value());
        s.wire.insert(s.wire.end(), record->begin(), record->end());
        break;
      }
      case 2: {  // ChangeCipherSpec
        const std::uint8_t ccs[] = {20, 3, 3, 0, 1, 1};
        s.wire.insert(s.wire.end(), std::begin(ccs), std::end(ccs));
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
  if (input.empty()) co_return;
  const std::size_t n_chunks = input[0] % 8;
  input = input.subspan(1);
  if (input.size() < n_chunks) co_return;
  const auto chunks = input.first(n_chunks);
  const Script script = build(input.subspan(n_chunks));

  transport::JlsStream stream(std::make_unique<fuzz::ChunkedStream>(script.wire, chunks),
                              transport::tls13_traffic_keys(kSuite, kServerSecret),
                              transport::tls13_traffic_keys(kSuite, kClientSecret));
  Bytes got;
  std::uint8_t buf[7000];
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await stream.read(asio::buffer(buf));
    } catch (const IoError& e) {
      check(e.kind() == IoErrorKind::InvalidData || e.kind() == IoErrorKind::ConnectionAborted ||
            e.kind() == IoErrorKind::UnexpectedEof);
      break;
    }
    if (n == 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  if (!script.raw_used) {
    check(got.size() <= script.app_data.size());
    check(std::equal(got.begin(), got.end(), script.app_data.begin()));
  }
  // The write side still works, or reports the close it was asked for.
  const std::uint8_t hello[] = {'h', 'i'};
  co_await stream.write(asio::buffer(hello));
  co_await stream.shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::run_input(drive({data, size}));
  return 0;
}
