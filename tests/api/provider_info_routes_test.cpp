// The provider and listener read routes over providers built in the test
// (nodes, health check and update time set by hand) and listener lists.
#include "api/provider_info_routes.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes.hpp"

#include "proxy/group_fakes.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

// The range is one-based at the bottom and ends with year 9999 at the top. Zero gives no text, 1
// is the first second that does, 253402300799 is the last, and the second after it gives none
// again. 951782400 lands on 29 February 2000, so a wrong leap rule for century years would show.
// UINT64_MAX would turn into -1 if it were cast to a signed type before the range check.
TEST(FormatUpdatedAt, Table) {
  struct Case {
    std::uint64_t seconds;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {1, "1970-01-01T00:00:01Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_updated_at(c.seconds), c.text);
  }
}

// Fills the provider by hand instead of loading it, so the node list and the update time are
// exactly what the caller passed. The nodes are written without a lock, which is fine only because
// nobody else holds the provider yet.
config::ProxyProviderPtr provider_info_provider(std::string name, config::ProviderSource source,
                                                std::optional<config::ProviderHealthCheck> check,
                                                std::vector<common::OutboundProxyPtr> nodes, std::uint64_t updated) {
  config::ProxyProviderSettings settings;
  settings.name = std::move(name);
  settings.source = std::move(source);
  settings.health_check = std::move(check);
  auto provider = std::make_shared<config::ProxyProvider>(std::move(settings), /*strict=*/false);
  provider->nodes()->proxies = std::move(nodes);
  provider->set_updated_at(updated);
  return provider;
}

class ProviderInfoRoutes : public test::AsyncTest {
 protected:
  ApiState state_{common::log::make_log_broadcast()};
  proxy::test::Member a_ = proxy::test::member("a");
  proxy::test::Member b_ = proxy::test::member("b", common::AdapterType::Http);

  // The three providers differ in what they lack. "remote" has a health check, two nodes and a
  // printable time; "local" has none of these and a time of 0; "far" is one second past the last
  // time that can be printed. They are added out of alphabetical order, which the list test relies
  // on not mattering.
  void SetUp() override {
    config::ProviderHealthCheck check;
    check.url = "http://127.0.0.1/generate_204";
    check.expected_status = "204";
    config::ProxyProviders all;
    all.emplace("remote", provider_info_provider("remote", config::HttpSource{"http://127.0.0.1/sub", std::nullopt},
                                                 check, {a_.proxy, b_.proxy}, 1'700'000'000));
    all.emplace("local", provider_info_provider("local", config::FileSource{"/nonexistent/p.yaml"}, std::nullopt, {},
                                                0));
    all.emplace("far", provider_info_provider("far", config::FileSource{"/nonexistent/f.yaml"}, std::nullopt, {},
                                              253'402'300'800));
    state_.proxy_providers = std::make_shared<config::ProxyProviderTable>(std::move(all));
  }

  // Runs the handler's coroutine to its end before returning, so the local request and params
  // outlive it. Without a name the captures stay empty, as for the list routes.
  ApiResponse call(StateHandler handler, std::optional<std::string> name = std::nullopt) {
    ApiRequest request;
    PathParams params;
    if (name) params.values.emplace_back("name", *name);
    return run(handler(state_, request, params));
  }
};

// The scripted members as ProxyInfo in declared order and in byte order.
constexpr const char* kNodesDeclared =
    R"([{"name":"a","type":"Socks5","alive":true,"history":[],"udp":true},)"
    R"({"name":"b","type":"Http","alive":true,"history":[],"udp":true}])";
// The nodes keep their order, a before b; what is sorted is the keys inside each object, so
// "alive" moves ahead of "name".
constexpr const char* kNodesSorted =
    R"([{"alive":true,"history":[],"name":"a","type":"Socks5","udp":true},)"
    R"({"alive":true,"history":[],"name":"b","type":"Http","udp":true}])";

TEST_F(ProviderInfoRoutes, OneProviderInDeclaredOrder) {
  struct Case {
    const char* name;
    std::string body;
  };
  // A provider without a health check still has "testUrl" and "expectedStatus", as empty strings.
  // The update time behaves differently: for 0 and for a time past year 9999 the "updatedAt" key
  // is left out altogether.
  const Case cases[] = {
      {"remote", std::string(R"({"name":"remote","type":"Proxy","vehicleType":"HTTP","proxies":)") + kNodesDeclared +
                     R"(,"testUrl":"http://127.0.0.1/generate_204","expectedStatus":"204",)"
                     R"("updatedAt":"2023-11-14T22:13:20Z"})"},
      {"local", R"({"name":"local","type":"Proxy","vehicleType":"File","proxies":[],"testUrl":"",)"
                R"("expectedStatus":""})"},
      {"far", R"({"name":"far","type":"Proxy","vehicleType":"File","proxies":[],"testUrl":"",)"
              R"("expectedStatus":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiResponse r = call(get_proxy_provider, c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
  // "Remote" differs from an existing provider only in case, so this also pins that the lookup is
  // case-sensitive.
  for (const char* missing : {"nope", "Remote"}) {
    SCOPED_TRACE(missing);
    const ApiResponse r = call(get_proxy_provider, missing);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"message":"resource not found"})");
  }
}

TEST_F(ProviderInfoRoutes, ListSortsProvidersAndEveryObjectsKeys) {
  const ApiResponse r = call(list_proxy_providers);
  EXPECT_EQ(r.status, 200);
  // Compared as text and not as parsed JSON, because parsing would hide the key order that this
  // test is about. The order holds at every depth: providers by name, then the keys of a provider,
  // then those of its nodes.
  EXPECT_EQ(r.body,
            std::string(R"({"providers":{)") +
                R"("far":{"expectedStatus":"","name":"far","proxies":[],"testUrl":"","type":"Proxy",)"
                R"("vehicleType":"File"},)"
                R"("local":{"expectedStatus":"","name":"local","proxies":[],"testUrl":"","type":"Proxy",)"
                R"("vehicleType":"File"},)"
                R"("remote":{"expectedStatus":"204","name":"remote","proxies":)" +
                kNodesSorted +
                R"(,"testUrl":"http://127.0.0.1/generate_204","type":"Proxy","updatedAt":"2023-11-14T22:13:20Z",)"
                R"("vehicleType":"HTTP"}}})");
  // With an empty table the "providers" key stays and holds an empty object, so a client can read
  // it without a null check.
  state_.proxy_providers = std::make_shared<config::ProxyProviderTable>();
  EXPECT_EQ(call(list_proxy_providers).body, R"({"providers":{}})");
}

TEST_F(ProviderInfoRoutes, ListenersInListOrderWithTproxyKeysOnlyForTproxy) {
  EXPECT_EQ(call(list_listeners).body, "[]");
  config::TproxyListener tproxy;
  tproxy.udp = true;
  tproxy.udp_timeout = std::chrono::seconds(90);
  // Set to false on purpose: the key has to appear for a tproxy listener even when its value is
  // false. The timeout of 90 seconds is expected as the bare number 90.
  tproxy.firewall = false;
  // Neither the names nor the ports (7890, 7893, 7891) are in sorted order, so a route that sorted
  // the list would fail here. Only the keys within each listener are alphabetical.
  state_.listeners = {
      {"mixed-in", config::MixedListener{}, 7890, "127.0.0.1", 0},
      {"tp", tproxy, 7893, "0.0.0.0", 0},
      {"socks", config::Socks5Listener{}, 7891, "::1", 0},
  };
  const ApiResponse r = call(list_listeners);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"([{"listen":"127.0.0.1","name":"mixed-in","port":7890,"type":"mixed"},)"
            R"({"firewall":false,"listen":"0.0.0.0","name":"tp","port":7893,"type":"tproxy","udp":true,"udp-timeout":90},)"
            R"({"listen":"::1","name":"socks","port":7891,"type":"socks5"}])");
}

}  // namespace
}  // namespace vesk::api
