// Feeds the read path of an authenticated TLS 1.3 RestlsConnection a server
// byte stream built from the input under fixed keys: server tagged records
// (any data, any response request), records under the cover keys (any inner
// type), ChangeCipherSpec records and raw bytes (bad headers, bad tags, cut
// records), delivered in chunk sizes the input chooses. The tagged-record
// opener is also run on each raw piece alone. Checks that reading ends only
// in end of stream or an IoError of the kinds the read path reports, and
// that, while the stream holds no raw bytes, the data read is a prefix of
// the tagged data sent, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/io_error.hpp"
#include "stream_fuzz.hpp"
#include "transport/restls_connection.hpp"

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

transport::RestlsKeys keys() {
  transport::RestlsKeys k;
  k.key.fill(0x4b);
  k.server_random.fill(0x52);
  return k;
}

struct Wire {
  Bytes bytes;
  Bytes data;  // tagged data, in order
  bool raw_used = false;
};

Wire build(std::span<const std::uint8_t> in) {
  Wire w;
  const auto k = keys();
  auto cover = transport::tls13_traffic_keys(kSuite, kServerSecret);
  std::uint64_t counter = 0;
  while (in.size() >= 2) {
    const std::uint8_t op = in[0];
    const std::size_t len = std::min<std::size_t>(in[1] * ((op & 0x80) ? 61 : 1), in.size() - 2);
    const auto content = in.subspan(2, len);
    in = in.subspan(2 + len);
    switch (op & 3) {
      case 0: {  // a tagged record, asking for (op >> 2) & 7 answers when bit 5 is set
        transport::RecordPlan plan{transport::kRestlsOverhead13 + content.size(), content.size(), 0,
                                   (op & 0x20) != 0, static_cast<std::uint8_t>((op >> 2) & 7)};
        if (plan.record_len > transport::kRestlsMaxRecord13) break;
        const auto r = transport::restls_seal_record(k, transport::RestlsDirection::ServerToClient, plan, counter++,
                                                     content, false, {});
        w.bytes.insert(w.bytes.end(), r.begin(), r.end());
        w.data.insert(w.data.end(), content.begin(), content.end());
        break;
      }
      case 1: {  // a cover record of inner type content[0]
        if (content.empty() || content[0] == 0) break;
        auto r = transport::tls13_seal_record(cover, content[0], content.subspan(1));
        check(r.has_value());
        w.bytes.insert(w.bytes.end(), r->begin(), r->end());
        ++counter;
        break;
      }
      case 2: {
        const std::uint8_t ccs[] = {20, 3, 3, 0, 1, 1};
        w.bytes.insert(w.bytes.end(), std::begin(ccs), std::end(ccs));
        break;
      }
      default: {
        const auto opened =
            transport::restls_open_tagged(k, transport::RestlsDirection::ServerToClient, counter, false, {}, content);
        if (opened) check(opened->data.size() + 17 <= content.size());
        w.bytes.insert(w.bytes.end(), content.begin(), content.end());
        w.raw_used = true;
        break;
      }
    }
  }
  return w;
}

asio::awaitable<void> drive(std::span<const std::uint8_t> input) {
  if (input.empty()) co_return;
  const std::size_t n_chunks = input[0] % 8;
  input = input.subspan(1);
  if (input.size() < n_chunks) co_return;
  const auto chunks = input.first(n_chunks);
  const Wire wire = build(input.subspan(n_chunks));

  transport::RestlsConnectionParams p;
  p.inner = std::make_unique<fuzz::ChunkedStream>(wire.bytes, chunks);
  p.keys = keys();
  p.authenticated = true;
  p.read_cover.emplace(transport::tls13_traffic_keys(kSuite, kServerSecret));
  p.write_cover.emplace(transport::tls13_traffic_keys(kSuite, kClientSecret));
  p.script = *transport::parse_restls_script("");
  transport::RestlsConnection conn(std::move(p));
  Bytes got;
  std::uint8_t buf[7000];
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await conn.read(asio::buffer(buf));
    } catch (const IoError& e) {
      check(e.kind() == IoErrorKind::InvalidData || e.kind() == IoErrorKind::ConnectionAborted ||
            e.kind() == IoErrorKind::UnexpectedEof);
      break;
    }
    if (n == 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  if (!wire.raw_used) {
    check(got.size() <= wire.data.size());
    check(std::equal(got.begin(), got.end(), wire.data.begin()));
  }
  const std::uint8_t hello[] = {'h', 'i'};
  co_await conn.write(asio::buffer(hello));
  co_await conn.shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::run_input(drive({data, size}));
  return 0;
}
