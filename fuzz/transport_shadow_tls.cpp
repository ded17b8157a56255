// Feeds the version-3 record handling of shadow-tls a server byte stream
// built from the input, in chunk sizes the input chooses: first through the
// handshake shim (ServerHellos with any session id and extensions, records
// tagged and masked under the key the ServerHello gave, raw bytes), then
// through the data stream (records tagged in the server direction, late
// handshake records, alerts, raw bytes). Checks that reading ends only in end
// of stream or an IoError of the kinds the read paths report, and that, while
// the data stream gets well-formed records only, it reads exactly their data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/asio_frame_warning.hpp"
#include "common/crypto/digest.hpp"
#include "common/io_error.hpp"
#include "stream_fuzz.hpp"
#include "transport/shadow_tls_shim.hpp"
#include "transport/shadow_tls_stream.hpp"

namespace {
namespace asio = boost::asio;
using namespace vesk;
using common::IoError;
using common::IoErrorKind;
using transport::ShadowTlsHmac;
using Bytes = std::vector<std::uint8_t>;

const Bytes kPassword = {'f', 'u', 'z', 'z'};

void check(bool cond) {
  if (!cond) std::abort();
}

void put_record(Bytes& out, std::uint8_t type, std::span<const std::uint8_t> body) {
  const std::size_t len = std::min<std::size_t>(body.size(), 0xffff);
  out.insert(out.end(), {type, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
}

void put_tagged(Bytes& out, ShadowTlsHmac& hmac, std::span<const std::uint8_t> data, bool feed_tag) {
  hmac.update(data);
  const auto tag = hmac.tag<4>();
  if (feed_tag) hmac.update(tag);
  Bytes body(tag.begin(), tag.end());
  body.insert(body.end(), data.begin(), data.end());
  put_record(out, 23, body);
}

// Splits the input into ops: a selector byte, a length byte and that many
// bytes of content (fewer at the end).
template <class Op>
void for_each_op(std::span<const std::uint8_t> in, Op op) {
  while (in.size() >= 2) {
    const std::uint8_t sel = in[0];
    const std::size_t len = std::min<std::size_t>(in[1] * ((sel & 0x80) ? 67 : 1), in.size() - 2);
    op(sel, in.subspan(2, len));
    in = in.subspan(2 + len);
  }
}

// The shim's input: ServerHellos, masked records under the latest key, raw.
Bytes shim_script(std::span<const std::uint8_t> in) {
  Bytes wire;
  std::optional<ShadowTlsHmac> sr;
  std::array<std::uint8_t, 32> mask{};
  for_each_op(in, [&](std::uint8_t sel, std::span<const std::uint8_t> c) {
    switch (sel & 3) {
      case 0: {  // a ServerHello: random and session id length from the content
        std::array<std::uint8_t, 32> random{};
        std::copy_n(c.begin(), std::min<std::size_t>(c.size(), 32), random.begin());
        const std::size_t sid = c.size() > 32 ? c[32] % 40 : 32;
        Bytes body = {2, 0, 0, 0, 3, 3};
        body.insert(body.end(), random.begin(), random.end());
        body.push_back(static_cast<std::uint8_t>(sid));
        body.insert(body.end(), sid, 0);
        if (c.size() > 33) body.insert(body.end(), c.begin() + 33, c.end());
        put_record(wire, 22, body);
        if (!sr) {
          sr.emplace(kPassword);
          sr->update(random);
          Bytes key = kPassword;
          key.insert(key.end(), random.begin(), random.end());
          mask = common::crypto::sha256(key);
        }
        break;
      }
      case 1: {  // a tagged, masked record (raw when not keyed yet)
        if (!sr) {
          put_record(wire, 23, c);
          break;
        }
        Bytes masked(c.begin(), c.end());
        for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask[i % 32];
        put_tagged(wire, *sr, masked, /*feed_tag=*/false);
        break;
      }
      case 2:
        if (!c.empty()) put_record(wire, c[0], c.subspan(1));
        break;
      default:
        wire.insert(wire.end(), c.begin(), c.end());
        break;
    }
  });
  return wire;
}

struct DataScript {
  Bytes wire;
  Bytes data;
  bool clean = true;  // only records the stream accepts
};

DataScript data_script(std::span<const std::uint8_t> in) {
  DataScript s;
  ShadowTlsHmac sr = transport::shadow_tls_new_hmac(kPassword);
  ShadowTlsHmac hs(kPassword);
  hs.update(std::span(kPassword).first(1));
  bool data_seen = false;
  for_each_op(in, [&](std::uint8_t sel, std::span<const std::uint8_t> c) {
    switch (sel & 3) {
      case 0:
        put_tagged(s.wire, hs, c, /*feed_tag=*/true);
        if (s.clean) s.data.insert(s.data.end(), c.begin(), c.end());
        data_seen = true;
        break;
      case 1:
        put_tagged(s.wire, sr, c, /*feed_tag=*/false);
        if (data_seen) s.clean = false;
        break;
      case 2:
        if (!c.empty()) put_record(s.wire, c[0], c.subspan(1));
        s.clean = false;
        break;
      default:
        s.wire.insert(s.wire.end(), c.begin(), c.end());
        s.clean = false;
        break;
    }
  });
  return s;
}

void check_kind(const IoError& e) {
  check(e.kind() == IoErrorKind::InvalidData || e.kind() == IoErrorKind::UnexpectedEof ||
        e.kind() == IoErrorKind::ConnectionAborted);
}

asio::awaitable<void> drive(std::span<const std::uint8_t> input) {
  if (input.size() < 3) co_return;
  const std::size_t n_chunks = input[0] % 8;
  const std::size_t split = std::min<std::size_t>(input[1] * 4, input.size() - 2);
  input = input.subspan(2);
  if (input.size() < n_chunks) co_return;
  const auto chunks = input.first(n_chunks);
  const auto body = input.subspan(n_chunks);
  const auto shim_part = body.first(std::min(split, body.size()));
  const auto data_part = body.subspan(shim_part.size());

  // The shim, read as the TLS library reads it.
  const Bytes shim_wire = shim_script(shim_part);
  transport::ShadowTlsV3State state;
  state.password = kPassword;
  state.session_id.emplace().fill(0x42);
  transport::ShadowTlsShim shim(std::make_unique<fuzz::ChunkedStream>(shim_wire, chunks), std::move(state));
  std::uint8_t buf[5000];
  for (;;) {
    try {
      if (co_await shim.read(asio::buffer(buf, 1 + shim_wire.size() % sizeof buf)) == 0) std::abort();
    } catch (const IoError& e) {
      check_kind(e);
      break;
    }
  }
  const auto& st = *shim.v3_state();
  check(!st.authenticated || st.hmac_sr.has_value());
  check(st.hmac_sr.has_value() == st.mask_key.has_value());

  // The data stream.
  const DataScript script = data_script(data_part);
  ShadowTlsHmac hs(kPassword);
  hs.update(std::span(kPassword).first(1));
  transport::ShadowTlsV3Stream stream(std::make_unique<fuzz::ChunkedStream>(script.wire, chunks),
                                      transport::shadow_tls_new_hmac(kPassword), ShadowTlsHmac(kPassword), hs);
  Bytes got;
  bool failed = false;
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await stream.read(asio::buffer(buf));
    } catch (const IoError& e) {
      check_kind(e);
      failed = true;
      break;
    }
    if (n == 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  if (script.clean) {
    check(!failed);
    check(got == script.data);
  }
  const std::uint8_t hello[] = {'h', 'i'};
  co_await stream.write(asio::buffer(hello));
  co_await stream.shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::run_input(drive({data, size}));
  return 0;
}
