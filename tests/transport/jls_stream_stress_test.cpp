// JlsStream under a multi-threaded io_context: the client's reader and writer
// run on strands of their own, so on different threads at once, while the
// server requests key updates in the middle of a bulk download and the client
// uploads. Every byte arrives once and in order both ways, and every KeyUpdate
// answer is readable with the keys in use before it. Also run under TSan.
#include <random>

#include <gtest/gtest.h>

#include "support/stream_pipe.hpp"
#include "support/stress_run.hpp"
#include "transport/jls_stream.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

constexpr Tls13Suite kSuite = Tls13Suite::Aes256GcmSha384;
constexpr std::size_t kJlsStreamStressBytes = 1024 * 1024;
constexpr int kKeyUpdates = 20;
constexpr int kThreads = 4;
const Bytes kClientSecret(48, 0x11);
const Bytes kServerSecret(48, 0x22);
const Bytes kKeyUpdateRequested = {24, 0, 0, 1, 1};
const Bytes kKeyUpdateAnswer = {24, 0, 0, 1, 0};
const Bytes kCloseNotify = {1, 0};

// The server's sending side: the download in random pieces, with a
// KeyUpdate (update_requested) after every kBytes / kKeyUpdates bytes, then
// close_notify. Returns the number of KeyUpdates sent.
asio::awaitable<int> server_send(test::PipeStream& raw, const Bytes& data) {
  int sent = 0;
  auto keys = tls13_traffic_keys(kSuite, kServerSecret);
  std::mt19937 rng(3);
  std::size_t pos = 0;
  std::size_t next_update = kJlsStreamStressBytes / kKeyUpdates;
  while (pos < data.size()) {
    const std::size_t n = std::min<std::size_t>(rng() % kJlsWritePiece + 1, data.size() - pos);
    const Bytes record = *tls13_seal_record(keys, kTlsApplicationData, std::span(data).subspan(pos, n));
    co_await test::write_all(raw, record);
    pos += n;
    if (pos >= next_update && pos < data.size()) {
      next_update += kJlsStreamStressBytes / kKeyUpdates;
      const Bytes request = *tls13_seal_record(keys, kTlsHandshake, kKeyUpdateRequested);
      co_await test::write_all(raw, request);
      tls13_update_traffic_keys(keys);
      ++sent;
    }
  }
  const Bytes close_notify = *tls13_seal_record(keys, kTlsAlert, kCloseNotify);
  co_await test::write_all(raw, close_notify);
  co_await raw.shutdown();
  co_return sent;
}

struct Upload {
  Bytes data;
  int key_updates = 0;
};

// The server's receiving side: the client's records until its close_notify,
// following the client's KeyUpdates.
asio::awaitable<Upload> server_receive(test::PipeStream& raw) {
  auto keys = tls13_traffic_keys(kSuite, kClientSecret);
  Upload up;
  for (;;) {
    Bytes record = co_await test::read_exact(raw, kTls13RecordHeaderLen);
    const std::size_t len = (std::size_t{record[3]} << 8) | record[4];
    const Bytes body = co_await test::read_exact(raw, len);
    record.insert(record.end(), body.begin(), body.end());
    auto opened = tls13_open_record(keys, std::span<const std::uint8_t, 5>(record.data(), 5),
                                    std::span(record).subspan(5));
    if (!opened) throw std::runtime_error(opened.error().display());
    if (opened->content_type == kTlsAlert) co_return up;
    if (opened->content_type == kTlsHandshake) {
      EXPECT_EQ(Bytes(opened->data.begin(), opened->data.end()), kKeyUpdateAnswer);
      tls13_update_traffic_keys(keys);
      ++up.key_updates;
      continue;
    }
    up.data.insert(up.data.end(), opened->data.begin(), opened->data.end());
  }
}

TEST(JlsStreamStress, DuplexWithKeyUpdatesAcrossThreads) {
  test::StressRun run(kThreads);
  test::PipeOptions tight;
  tight.capacity = 8192;
  auto pipe = test::make_pipe(tight, tight);
  JlsStream client(std::move(pipe.a), tls13_traffic_keys(kSuite, kServerSecret),
                   tls13_traffic_keys(kSuite, kClientSecret));
  test::PipeStream& raw = *pipe.b;
  const Bytes download = test::pattern_bytes(kJlsStreamStressBytes, 5);
  const Bytes upload = test::pattern_bytes(kJlsStreamStressBytes, 6);

  Bytes got;
  Upload up;
  int requested = 0;
  run.spawn([&]() -> asio::awaitable<void> { requested = co_await server_send(raw, download); });
  run.spawn([&]() -> asio::awaitable<void> { up = co_await server_receive(raw); });
  run.spawn_client(client, upload, got);
  run.run();

  EXPECT_TRUE(got == download);
  EXPECT_TRUE(up.data == upload);
  EXPECT_GE(requested, kKeyUpdates - 1);
  EXPECT_EQ(up.key_updates, requested);
}

}  // namespace
}  // namespace vesk::transport
