// RestlsConnection under a multi-threaded io_context: the client's reader and
// writer run on strands of their own, so on different threads at once, with
// a script whose records ask the server for answers (the writer parks while
// held data passes its bound, the reader releases it) and a server that asks
// the client for answers in the middle of a bulk download. Every byte
// arrives once and in order both ways. Also run under TSan.
#include <random>

#include <gtest/gtest.h>

#include "support/restls_server.hpp"
#include "support/stream_pipe.hpp"
#include "support/stress_run.hpp"
#include "transport/restls_connection.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRestlsStressBytes = 1024 * 1024;
constexpr int kRestlsStressThreads = 4;

TEST(RestlsConnectionStress, DuplexWithHoldsAndAnswersAcrossThreads) {
  test::StressRun run(kRestlsStressThreads);
  test::PipeOptions tight;
  tight.capacity = 8192;
  auto pipe = test::make_pipe(tight, tight);
  RestlsKeys keys;
  keys.key.fill(0x4b);
  keys.server_random.fill(0x52);
  const Bytes prefix = {0x17, 3, 3, 0, 1, 7};
  RestlsConnectionParams p;
  p.inner = std::move(pipe.a);
  p.keys = keys;
  p.authenticated = true;
  p.script = *parse_restls_script("200<2,300<1,100<3,400,50<1,600<1,30,20<4");
  p.mac_prefix = prefix;
  p.read_cover.emplace(tls13_traffic_keys(Tls13Suite::Aes128GcmSha256, Bytes(32, 1)));
  p.write_cover.emplace(tls13_traffic_keys(Tls13Suite::Aes128GcmSha256, Bytes(32, 2)));
  RestlsConnection client(std::move(p));
  test::RestlsServerOptions opts{keys, false, false, prefix};
  opts.ask_every = 5;
  test::RestlsServerStream server(std::move(pipe.b), std::move(opts));
  const Bytes download = test::pattern_bytes(kRestlsStressBytes, 5);
  const Bytes upload = test::pattern_bytes(kRestlsStressBytes, 6);

  Bytes got, uploaded;
  // The server's two directions share its stream: its reads answer the
  // client's requests under its own write lock.
  run.spawn([&]() -> asio::awaitable<void> {
    std::mt19937 rng(3);
    for (std::size_t pos = 0; pos < download.size();) {
      const std::size_t n = std::min<std::size_t>(rng() % 30000 + 1, download.size() - pos);
      pos += co_await server.write(asio::buffer(download.data() + pos, n));
    }
    co_await server.shutdown();
  });
  run.spawn([&]() -> asio::awaitable<void> { uploaded = co_await test::read_to_end(server, 9000); });
  run.spawn_client(client, upload, got);
  run.run();

  EXPECT_TRUE(got == download);
  EXPECT_TRUE(uploaded == upload);
}

}  // namespace
}  // namespace vesk::transport
