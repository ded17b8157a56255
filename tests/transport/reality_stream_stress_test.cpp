// RealityStream under a multi-threaded io_context: the client's reader and
// writer run on strands of their own, so on different threads at once, while
// the server requests key updates in the middle of a bulk download and the
// client uploads. Every byte arrives once and in order both ways, and every
// KeyUpdate answer is readable with the keys in use before it. Also run
// under TSan.
#include <random>

#include <gtest/gtest.h>

#include "support/stream_pipe.hpp"
#include "support/stress_run.hpp"
#include "transport/reality_stream.hpp"
#include "transport/tls13_plaintext_reader.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

constexpr Tls13Suite kRealityStreamStressSuite = Tls13Suite::Aes256GcmSha384;
constexpr std::size_t kRealityStreamStressBytes = 1024 * 1024;
constexpr int kRealityStreamStressKeyUpdates = 20;
constexpr int kRealityStreamStressThreads = 4;
const Bytes kRealityStreamStressClientSecret(48, 0x11);
const Bytes kRealityStreamStressServerSecret(48, 0x22);
const Bytes kRealityStreamStressKeyUpdateRequested = {24, 0, 0, 1, 1};
const Bytes kRealityStreamStressKeyUpdateAnswer = {24, 0, 0, 1, 0};
const Bytes kRealityStreamStressCloseNotify = {1, 0};

// The server's sending side: the download in random pieces, with a
// KeyUpdate (update_requested) after every kBytes / kKeyUpdates bytes, then
// close_notify. Returns the number of KeyUpdates sent.
asio::awaitable<int> reality_stream_stress_server_send(test::PipeStream& raw, const Bytes& data) {
  int sent = 0;
  auto keys = reality_traffic_keys(kRealityStreamStressSuite, kRealityStreamStressServerSecret);
  std::mt19937 rng(3);
  std::size_t pos = 0;
  std::size_t next_update = kRealityStreamStressBytes / kRealityStreamStressKeyUpdates;
  while (pos < data.size()) {
    const std::size_t n = std::min<std::size_t>(rng() % kRealityWritePiece + 1, data.size() - pos);
    const Bytes record = *reality_seal_record(keys, kTlsApplicationData, std::span(data).subspan(pos, n));
    co_await test::write_all(raw, record);
    pos += n;
    if (pos >= next_update && pos < data.size()) {
      next_update += kRealityStreamStressBytes / kRealityStreamStressKeyUpdates;
      const Bytes request = *reality_seal_record(keys, kTlsHandshake, kRealityStreamStressKeyUpdateRequested);
      co_await test::write_all(raw, request);
      reality_update_traffic_keys(keys);
      ++sent;
    }
  }
  const Bytes close_notify = *reality_seal_record(keys, kTlsAlert, kRealityStreamStressCloseNotify);
  co_await test::write_all(raw, close_notify);
  co_await raw.shutdown();
  co_return sent;
}

struct RealityStreamStressUpload {
  Bytes data;
  int key_updates = 0;
};

// The server's receiving side: the client's records until the end of its
// stream (the client sends no close_notify), following its KeyUpdates.
asio::awaitable<RealityStreamStressUpload> reality_stream_stress_server_receive(test::PipeStream& raw) {
  auto keys = reality_traffic_keys(kRealityStreamStressSuite, kRealityStreamStressClientSecret);
  RealityStreamStressUpload up;
  for (;;) {
    auto next = co_await reality_read_record(raw);
    if (!next) throw std::runtime_error(next.error().display());
    if (!*next) co_return up;
    Bytes& record = **next;
    auto opened = reality_open_record(keys, std::span<const std::uint8_t, 5>(record.data(), 5),
                                    std::span(record).subspan(5));
    if (!opened) throw std::runtime_error(opened.error().display());
    if (opened->content_type == kTlsHandshake) {
      EXPECT_EQ(Bytes(opened->data.begin(), opened->data.end()), kRealityStreamStressKeyUpdateAnswer);
      reality_update_traffic_keys(keys);
      ++up.key_updates;
      continue;
    }
    up.data.insert(up.data.end(), opened->data.begin(), opened->data.end());
  }
}

TEST(RealityStreamStress, DuplexWithKeyUpdatesAcrossThreads) {
  test::StressRun run(kRealityStreamStressThreads);
  test::PipeOptions tight;
  tight.capacity = 8192;
  auto pipe = test::make_pipe(tight, tight);
  RealityStream client(std::move(pipe.a), reality_traffic_keys(kRealityStreamStressSuite, kRealityStreamStressServerSecret),
                   reality_traffic_keys(kRealityStreamStressSuite, kRealityStreamStressClientSecret));
  test::PipeStream& raw = *pipe.b;
  const Bytes download = test::pattern_bytes(kRealityStreamStressBytes, 5);
  const Bytes upload = test::pattern_bytes(kRealityStreamStressBytes, 6);

  Bytes got;
  RealityStreamStressUpload up;
  int requested = 0;
  run.spawn([&]() -> asio::awaitable<void> { requested = co_await reality_stream_stress_server_send(raw, download); });
  run.spawn([&]() -> asio::awaitable<void> { up = co_await reality_stream_stress_server_receive(raw); });
  run.spawn_client(client, upload, got);
  run.run();

  EXPECT_TRUE(got == download);
  EXPECT_TRUE(up.data == upload);
  EXPECT_GE(requested, kRealityStreamStressKeyUpdates - 1);
  EXPECT_EQ(up.key_updates, requested);
}

}  // namespace
}  // namespace vesk::transport
