// Runs a gRPC call (GrpcLayer and GrpcStream over the HTTP/2 client) against
// a server whose response body is the fuzz input cut into DATA frames of
// sizes the input chooses, optionally ended by trailers with a status and a
// message from the input, delivered to the connection in chunks the input
// chooses too. Reads run to the end; every outcome must be bytes, end of
// stream or an IoError, and the run must finish once the bytes run out.
//
// Input: [flags] [chunk sizes: count, bytes] [frame sizes: count, bytes]
// [status] [message length] [message] [body...]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/io_error.hpp"
#include "stream_fuzz.hpp"
#include "transport/grpc_layer.hpp"

namespace {
namespace asio = boost::asio;
using namespace vesk;

// The client's initial stream window: a server may send no more DATA
// before it sees a WINDOW_UPDATE, which canned bytes cannot wait for.
constexpr std::size_t kMaxBody = 65535;
constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

void put_frame(common::ByteWriter& w, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
               std::span<const std::uint8_t> payload) {
  w.put_u24(static_cast<std::uint32_t>(payload.size()));
  w.put_u8(type);
  w.put_u8(flags);
  w.put_u32(stream);
  w.put_bytes(payload);
}

// A literal field without indexing and a new name (RFC 7541 section 6.2.2),
// lengths below 127.
void put_literal(common::ByteWriter& w, std::string_view name, std::span<const std::uint8_t> value) {
  w.put_u8(0);
  w.put_u8(static_cast<std::uint8_t>(name.size()));
  w.put_bytes(name);
  w.put_u8(static_cast<std::uint8_t>(value.size()));
  w.put_bytes(value);
}

struct Input {
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> chunks, frames, message, body;
  std::uint8_t status = 0;
};

bool parse(std::span<const std::uint8_t> data, Input& in) {
  common::ByteReader r(data);
  std::uint8_t n = 0, m = 0, len = 0;
  if (!r.read_u8(in.flags) || !r.read_u8(n) || !r.read_bytes(n % 8, in.chunks) || !r.read_u8(m) ||
      !r.read_bytes(m % 8, in.frames) || !r.read_u8(in.status) || !r.read_u8(len) ||
      !r.read_bytes(len % 100, in.message))
    return false;
  in.body = r.take_rest();
  if (in.body.size() > kMaxBody) in.body = in.body.first(kMaxBody);
  return true;
}

// server_bytes: SETTINGS, the response head (":status: 200"), the body in
// DATA frames, then END_STREAM on the last frame or trailers.
std::vector<std::uint8_t> server_bytes(const Input& in) {
  common::ByteWriter w;
  put_frame(w, kSettings, 0, 0, {});
  const std::uint8_t status_200[] = {0x88};
  put_frame(w, kHeaders, kEndHeaders, 1, status_200);
  const bool trailers = (in.flags & 1) != 0;
  std::size_t pos = 0, i = 0;
  do {
    std::size_t len = in.body.size() - pos;
    if (!in.frames.empty()) len = std::min<std::size_t>(len, in.frames[i++ % in.frames.size()] * 61 + 1);
    len = std::min<std::size_t>(len, 16384);
    const bool last = pos + len == in.body.size();
    put_frame(w, kData, last && !trailers ? kEndStream : 0, 1, in.body.subspan(pos, len));
    pos += len;
  } while (pos < in.body.size());
  if (trailers) {
    common::ByteWriter block;
    const std::string digits = std::to_string(in.status % 20);
    put_literal(block, "grpc-status", {reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()});
    if ((in.flags & 2) != 0) put_literal(block, "grpc-message", in.message);
    put_frame(w, kHeaders, kEndStream | kEndHeaders, 1, block.view());
  }
  return std::move(*w.finish());
}

asio::awaitable<void> drive(const Input& in, std::vector<std::uint8_t> bytes) {
  auto inner = std::make_unique<fuzz::ChunkedStream>(bytes, in.chunks);
  const transport::GrpcLayer layer("GunService", "fuzz.test");
  auto connecting = layer.connect(std::move(inner));
  auto stream = co_await std::move(connecting);
  if (!stream) co_return;
  std::vector<std::uint8_t> buf(1 + (in.flags >> 2) * 37);
  std::size_t total = 0;
  try {
    for (;;) {
      const std::size_t n = co_await (*stream)->read(asio::buffer(buf));
      if (n == 0) break;
      total += n;
      if (total > in.body.size()) std::abort();  // payloads come only from the body
    }
  } catch (const common::IoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (!parse({data, size}, in)) return 0;
  // Both live until the run below has ended.
  std::vector<std::uint8_t> bytes = server_bytes(in);
  static asio::io_context io;
  bool done = false;
  asio::co_spawn(io, drive(in, std::move(bytes)), [&](std::exception_ptr e) {
    if (e) std::abort();
    done = true;
  });
  io.restart();
  // Until the call and the connection's clean-up have both ended.
  io.run();
  if (!done) std::abort();
  return 0;
}
