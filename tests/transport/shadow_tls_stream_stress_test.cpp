// Two version-3 shadow-tls streams facing each other under a multi-threaded
// io_context: each end's reader and writer run on strands of their own, so
// on different threads at once, over pipes small enough that writers keep
// waiting for readers. Every byte arrives once and in order both ways, each
// record's chained tag checking out. Also run under TSan.
#include <random>

#include <gtest/gtest.h>

#include "support/stream_pipe.hpp"
#include "support/stress_run.hpp"
#include "transport/shadow_tls_stream.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kShadowTlsStressBytes = 1024 * 1024;
constexpr int kShadowTlsStressThreads = 4;

ShadowTlsHmac shadow_tls_stress_hmac(std::string_view seed) {
  const Bytes password = {'s', 't', 'r', 'e', 's', 's'};
  ShadowTlsHmac h(password);
  h.update({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()});
  return h;
}

asio::awaitable<void> shadow_tls_stress_send(common::ProxyStream& s, const Bytes& data, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t n = std::min<std::size_t>(rng() % 30000 + 1, data.size() - pos);
    pos += co_await s.write(asio::buffer(data.data() + pos, n));
  }
  co_await s.shutdown();
}

TEST(ShadowTlsStreamStress, DuplexAcrossThreads) {
  test::StressRun run(kShadowTlsStressThreads);
  test::PipeOptions tight;
  tight.capacity = 8192;
  auto pipe = test::make_pipe(tight, tight);
  ShadowTlsV3Stream client(std::move(pipe.a), std::nullopt, shadow_tls_stress_hmac("C"), shadow_tls_stress_hmac("S"));
  ShadowTlsV3Stream server(std::move(pipe.b), std::nullopt, shadow_tls_stress_hmac("S"), shadow_tls_stress_hmac("C"));
  const Bytes upload = test::pattern_bytes(kShadowTlsStressBytes, 5);
  const Bytes download = test::pattern_bytes(kShadowTlsStressBytes, 6);

  Bytes uploaded, downloaded;
  run.spawn([&] { return shadow_tls_stress_send(client, upload, 1); });
  run.spawn([&] { return shadow_tls_stress_send(server, download, 2); });
  run.spawn([&]() -> asio::awaitable<void> { uploaded = co_await test::read_to_end(server, 7000); });
  run.spawn([&]() -> asio::awaitable<void> { downloaded = co_await test::read_to_end(client, 9000); });
  run.run();

  EXPECT_TRUE(uploaded == upload);
  EXPECT_TRUE(downloaded == download);
}

}  // namespace
}  // namespace vesk::transport
