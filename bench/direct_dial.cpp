// DIRECT's dial_tcp beside bare Asio connects, both to one loopback listener
// in the same run: the adapter's own cost is the literal check on the
// destination and the stream box around the socket.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback_connect.hpp"
#include "common/stream/tcp_stream.hpp"
#include "proxy/builtin/direct_adapter.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk::bench;

void BM_BareAsioConnect(benchmark::State& state) { bare_connect_loop(state); }
BENCHMARK(BM_BareAsioConnect)->UseRealTime();

void BM_DirectDialTcp(benchmark::State& state) {
  vesk::proxy::DirectAdapter direct(vesk::common::AdapterType::Direct, {});
  vesk::common::Metadata m;
  m.destinationIP = vesk::common::IpAddr::v4({127, 0, 0, 1});
  m.destinationPort = listener().port();
  vesk::common::DialContext ctx;
  run_loop([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto s = co_await direct.dial_tcp(m, ctx);
      if (!s) {
        state.SkipWithError(s.error().to_string().c_str());
        break;
      }
      reset_on_close(dynamic_cast<vesk::common::TcpStream&>(**s).socket().native_handle());
    }
  });
}
BENCHMARK(BM_DirectDialTcp)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
