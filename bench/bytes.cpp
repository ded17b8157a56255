// ByteReader against hand-written index code on a typical frame-header parse:
// version, command, u16 length, u32 stream id, u8-prefixed host, u16 port,
// then `length` bytes of payload. The buffer holds many frames back to back;
// both parsers check every bound, so they do the same work.
//
// The same frame header built by a ByteWriter into a caller's span beside
// bounds-checked hand-written stores, and mux-style frames (8-byte header,
// u16 length) cut off a ByteQueue by FrameReader beside a hand-written loop
// over the queue. The span and queue benchmarks report allocations per frame.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/stream/frame_reader.hpp"
#include "support/alloc_counter.hpp"

namespace {

using vesk::common::ByteReader;
using vesk::common::ByteQueue;
using vesk::common::ByteWriter;
using vesk::common::FrameReader;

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

// make_frames: kFrames frames with payloads of 0 to 63 bytes; with
// `with_address`, the host and port between the header and the payload.
std::vector<std::uint8_t> make_frames(bool with_address = true) {
  ByteWriter w;
  for (int i = 0; i < kFrames; ++i) {
    const std::uint16_t payload = static_cast<std::uint16_t>(i % 64);
    w.put_u8(1);
    w.put_u8(static_cast<std::uint8_t>(i & 3));
    w.put_u16(payload);
    w.put_u32(static_cast<std::uint32_t>(i));
    if (with_address) {
      w.put_u8_prefixed([](ByteWriter& w) { w.put_bytes(std::string_view("www.example.com")); });
      w.put_u16(443);
    }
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


constexpr std::string_view kHost = "www.example.com";

void report_allocations(benchmark::State& state, std::size_t allocs, std::int64_t frames) {
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(frames));
}

// Builds one header per slot of a 64 KiB output area, as a framer filling an
// output queue would; both builders check every store against the room left,
// which neither knows at compile time.
constexpr std::size_t kSlot = 32;
constexpr std::size_t kOutput = 64 * 1024;

void BM_SpanWriterBuild(benchmark::State& state) {
  std::vector<std::uint8_t> out(kOutput);
  std::uint32_t id = 0;
  std::size_t slot = kSlot;
  benchmark::DoNotOptimize(slot);
  vesk::test::start_counting_allocations();
  for (auto _ : state) {
    for (std::size_t at = 0; at + slot <= out.size(); at += slot) {
      ByteWriter w{std::span<std::uint8_t>(out).subspan(at, slot)};
      w.put_u8(1);
      w.put_u8(2);
      w.put_u16(static_cast<std::uint16_t>(id));
      w.put_u32(id++);
      w.put_u8_prefixed([](ByteWriter& w) { w.put_bytes(kHost); });
      w.put_u16(443);
      benchmark::DoNotOptimize(w.written());
    }
    benchmark::ClobberMemory();
  }
  const std::int64_t frames = state.iterations() * static_cast<std::int64_t>(kOutput / kSlot);
  report_allocations(state, vesk::test::stop_counting_allocations(), frames);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_SpanWriterBuild);

// The same bytes by hand: one check per store, as the writer does, so that
// an overflow is caught without writing past the slot.
bool build_by_hand(std::uint8_t* p, std::size_t room, std::uint32_t id, std::size_t& n) {
  std::size_t at = 0;
  auto fits = [&](std::size_t k) { return room - at >= k; };
  if (!fits(1)) return false;
  p[at++] = 1;
  if (!fits(1)) return false;
  p[at++] = 2;
  if (!fits(2)) return false;
  p[at++] = static_cast<std::uint8_t>(id >> 8);
  p[at++] = static_cast<std::uint8_t>(id);
  if (!fits(4)) return false;
  p[at++] = static_cast<std::uint8_t>(id >> 24);
  p[at++] = static_cast<std::uint8_t>(id >> 16);
  p[at++] = static_cast<std::uint8_t>(id >> 8);
  p[at++] = static_cast<std::uint8_t>(id);
  if (!fits(1)) return false;
  const std::size_t len_at = at++;
  if (!fits(kHost.size())) return false;
  std::memcpy(p + at, kHost.data(), kHost.size());
  at += kHost.size();
  p[len_at] = static_cast<std::uint8_t>(at - len_at - 1);
  if (!fits(2)) return false;
  p[at++] = 443 >> 8;
  p[at++] = 443 & 0xff;
  n = at;
  return true;
}

void BM_SpanByHandBuild(benchmark::State& state) {
  std::vector<std::uint8_t> out(kOutput);
  std::uint32_t id = 0;
  std::size_t slot = kSlot;
  benchmark::DoNotOptimize(slot);
  vesk::test::start_counting_allocations();
  for (auto _ : state) {
    for (std::size_t at = 0; at + slot <= out.size(); at += slot) {
      std::size_t n = 0;
      benchmark::DoNotOptimize(build_by_hand(out.data() + at, slot, id++, n));
      benchmark::DoNotOptimize(n);
    }
    benchmark::ClobberMemory();
  }
  const std::int64_t frames = state.iterations() * static_cast<std::int64_t>(kOutput / kSlot);
  report_allocations(state, vesk::test::stop_counting_allocations(), frames);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_SpanByHandBuild);

// Mux-style frames: version, command, u16 length, u32 stream id, then the
// body; bodies of 0 to 63 bytes. The queue is refilled outside the timing.
constexpr std::size_t kMuxHeader = 8;
constexpr std::size_t kMaxMuxBody = 65535;

void BM_FrameReaderQueue(benchmark::State& state) {
  const std::vector<std::uint8_t> frames = make_frames(/*with_address=*/false);
  ByteQueue queue;
  std::size_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    queue.append(frames);
    vesk::test::start_counting_allocations();
    state.ResumeTiming();
    FrameReader reader(queue);
    std::uint64_t sum = 0;
    for (;;) {
      const auto step = reader.next(kMuxHeader, [](vesk::common::ByteReader& h, std::size_t& len) {
        std::uint16_t body = 0;
        if (!h.skip(2) || !h.read_u16(body)) return vesk::common::ReadResult(vesk::common::ReadError::Truncated);
        len = body;
        return vesk::common::ReadResult();
      });
      if (!step.ready()) break;
      sum += step.frame.header()[7] + step.frame.body().size();
      reader.consume(step.frame);
    }
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    allocs += vesk::test::stop_counting_allocations();
    state.ResumeTiming();
  }
  const std::int64_t n = state.iterations() * kFrames;
  report_allocations(state, allocs, n);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_FrameReaderQueue);

void BM_FrameByHandQueue(benchmark::State& state) {
  const std::vector<std::uint8_t> frames = make_frames(/*with_address=*/false);
  ByteQueue queue;
  std::size_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    queue.append(frames);
    vesk::test::start_counting_allocations();
    state.ResumeTiming();
    std::uint64_t sum = 0;
    for (;;) {
      const std::span<const std::uint8_t> q = queue.front();
      if (q.size() < kMuxHeader) break;
      const std::size_t body = static_cast<std::size_t>(q[2] << 8 | q[3]);
      if (body > kMaxMuxBody || q.size() - kMuxHeader < body) break;
      sum += q[7] + body;
      queue.consume(kMuxHeader + body);
    }
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    allocs += vesk::test::stop_counting_allocations();
    state.ResumeTiming();
  }
  const std::int64_t n = state.iterations() * kFrames;
  report_allocations(state, allocs, n);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_FrameByHandQueue);

}  // namespace

BENCHMARK_MAIN();
