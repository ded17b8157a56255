// ByteReader against hand-written index code on a typical frame-header parse:
// version, command, u16 length, u32 stream id, u8-prefixed host, u16 port,
// then `length` bytes of payload. The buffer holds many frames back to back;
// both parsers check every bound, so they do the same work.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"

namespace {

using vesk::common::ByteReader;
using vesk::common::ByteWriter;

struct Frame {
  std::uint8_t version;
  std::uint8_t command;
  std::uint16_t length;
  std::uint32_t stream_id;
  std::string_view host;
  std::uint16_t port;
  std::span<const std::uint8_t> payload;
};

constexpr int kFrames = 1024;
constexpr std::size_t kMaxHost = 255;

std::vector<std::uint8_t> make_frames() {
  ByteWriter w;
  for (int i = 0; i < kFrames; ++i) {
    const std::uint16_t payload = static_cast<std::uint16_t>(i % 64);
    w.put_u8(1);
    w.put_u8(static_cast<std::uint8_t>(i & 3));
    w.put_u16(payload);
    w.put_u32(static_cast<std::uint32_t>(i));
    w.put_u8_prefixed([](ByteWriter& w) { w.put_bytes(std::string_view("www.example.com")); });
    w.put_u16(443);
    w.put_zeros(payload);
  }
  return *w.finish();
}

bool parse_reader(ByteReader& r, Frame& f) {
  ByteReader host;
  if (!r.read_u8(f.version) || !r.read_u8(f.command) || !r.read_u16(f.length) ||
      !r.read_u32(f.stream_id) || !r.read_u8_prefixed(host, kMaxHost) || !r.read_u16(f.port) ||
      !r.read_bytes(f.length, f.payload))
    return false;
  f.host = {reinterpret_cast<const char*>(host.rest().data()), host.remaining()};
  return true;
}

bool parse_by_hand(const std::uint8_t* p, std::size_t n, std::size_t& off, Frame& f) {
  if (n - off < 8) return false;
  const std::uint8_t* h = p + off;
  f.version = h[0];
  f.command = h[1];
  f.length = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
  f.stream_id = static_cast<std::uint32_t>(h[4]) << 24 | static_cast<std::uint32_t>(h[5]) << 16 |
                static_cast<std::uint32_t>(h[6]) << 8 | h[7];
  std::size_t at = off + 8;
  if (n - at < 1) return false;
  const std::size_t host_len = p[at];
  at += 1;
  if (host_len > kMaxHost || n - at < host_len) return false;
  f.host = {reinterpret_cast<const char*>(p + at), host_len};
  at += host_len;
  if (n - at < 2) return false;
  f.port = static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
  at += 2;
  if (n - at < f.length) return false;
  f.payload = {p + at, f.length};
  off = at + f.length;
  return true;
}

void BM_FrameHeaderReader(benchmark::State& state) {
  const std::vector<std::uint8_t> buf = make_frames();
  for (auto _ : state) {
    ByteReader r(buf);
    Frame f;
    std::uint64_t sum = 0;
    while (parse_reader(r, f)) sum += f.stream_id + f.port + f.host.size() + f.payload.size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_FrameHeaderReader);

void BM_FrameHeaderByHand(benchmark::State& state) {
  const std::vector<std::uint8_t> buf = make_frames();
  for (auto _ : state) {
    std::size_t off = 0;
    Frame f;
    std::uint64_t sum = 0;
    while (parse_by_hand(buf.data(), buf.size(), off, f))
      sum += f.stream_id + f.port + f.host.size() + f.payload.size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_FrameHeaderByHand);

void BM_FrameBuildWriter(benchmark::State& state) {
  for (auto _ : state) {
    ByteWriter w(64);
    w.put_u8(1);
    w.put_u8(2);
    w.put_u16(0);
    w.put_u32(7);
    w.put_u8_prefixed([](ByteWriter& w) { w.put_bytes(std::string_view("www.example.com")); });
    w.put_u16(443);
    benchmark::DoNotOptimize(w.view().data());
  }
}
BENCHMARK(BM_FrameBuildWriter);

}  // namespace

BENCHMARK_MAIN();
