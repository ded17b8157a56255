// The DNS routes over a resolver without upstreams whose cache runs on a
// clock the test moves: the listing (purge, half-expired entries, search,
// limits), the lookup answer and the fake-IP reset.
#include "api/dns_cache_routes.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_error.hpp"
#include "common/log/broadcast.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "dns/fake_ip_pool.hpp"
#include "dns/resolver.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so each text has to be a valid address.
std::vector<common::IpAddr> dns_route_ips(std::initializer_list<const char*> texts) {
  std::vector<common::IpAddr> out;
  for (const char* t : texts) out.push_back(*common::parse_ip_addr(t));
  return out;
}

class DnsCacheRoutesTest : public test::AsyncTest {
 public:
  // The resolver reads the time through a lambda that captures this fixture, so moving now_ ages
  // or rejuvenates the cache without any waiting.
  dns::DnsCache::Clock::time_point now_{std::chrono::hours(1)};
  dns::ResolverPtr resolver_ = std::make_shared<dns::Resolver>(dns::ResolverParts{}, [this] { return now_; });
  std::shared_ptr<ApiState> state_ = std::make_shared<ApiState>(common::log::make_log_broadcast());

  // The handlers reach the resolver through the slot in state_, while the tests fill the cache
  // through resolver_; both lead to the same object.
  void SetUp() override { state_->resolver = std::make_shared<dns::DnsResolverSlot>(resolver_); }

  // Merges only the IPv4 side of the entry. Calling v4 and v6 for one name fills a single entry
  // whose families keep their own deadlines. A null server stores none, and the listing then
  // leaves out "from_server".
  void v4(std::string_view name, std::initializer_list<const char*> ips, std::chrono::seconds ttl,
          const char* server = "udp://127.0.0.1:53") {
    resolver_->cache().merge_family(name, dns::QueryFamilies::ipv4(), dns_route_ips(ips), ttl,
                                    dns::kCacheKindAddresses,
                                    server ? std::make_shared<const std::string>(server) : nullptr);
  }
  void v6(std::string_view name, std::initializer_list<const char*> ips, std::chrono::seconds ttl,
          const char* server = "udp://127.0.0.1:53") {
    resolver_->cache().merge_family(name, dns::QueryFamilies::ipv6(), dns_route_ips(ips), ttl,
                                    dns::kCacheKindAddresses,
                                    server ? std::make_shared<const std::string>(server) : nullptr);
  }
  // Calls the handler directly, without a router, so the query string is the only input that
  // varies.
  ApiResponse get(std::string query) {
    ApiRequest request;
    request.method = "GET";
    request.query = std::move(query);
    return run(get_dns_results(*state_, request, PathParams{}));
  }
  // The handler is a template parameter, so that post_dns_query and flush_fake_ip can share this
  // helper. Despite its name, path_body is sent as the request body.
  ApiResponse post(std::string path_body, auto handler) {
    ApiRequest request;
    request.method = "POST";
    request.headers.push_back({"content-type", "application/json"});
    request.body = std::move(path_body);
    return run(handler(*state_, request, PathParams{}));
  }
};

TEST_F(DnsCacheRoutesTest, ListingRows) {
  v4("b.test", {"192.0.2.1", "192.0.2.2"}, 100s);
  v6("b.test", {"2001:db8::1"}, 30s);  // expires first: the half-expired entry
  v4("a.test", {"198.51.100.7"}, 300s, nullptr);
  v6("c.test", {"2001:db8::c"}, 10s);  // every deadline past: purged
  v4("Video.CDN.test", {"203.0.113.9"}, 50s, "tls://DoT.Example:853");
  // After 40 seconds a.test has 300 - 40 = 260 seconds left, b.test 100 - 40 = 60 and
  // video.cdn.test 50 - 40 = 10. The 30-second IPv6 side of b.test and the whole of c.test, with
  // 10 seconds, are past.
  now_ += 40s;

  // A null body stands for the same answer as the listing without a query.
  struct Row {
    const char* query;
    const char* body;
  };
  // Rows come sorted by name, with names in lower case and servers as given. The search ignores
  // case and surrounding blanks, and looks at names, listed addresses and servers. The limit
  // applies after the search: "udp" with a limit of 1 finds b.test, although a.test sorts before
  // it.
  const Row rows[] = {
      {"",
       R"([{"name":"a.test","ips":["198.51.100.7"],"ttl":260},)"
       R"({"name":"b.test","ips":["192.0.2.1","192.0.2.2"],"from_server":"udp://127.0.0.1:53","ttl":60},)"
       R"({"name":"video.cdn.test","ips":["203.0.113.9"],"from_server":"tls://DoT.Example:853","ttl":10}])"},
      {"search=%20%20VIDEO%20", R"([{"name":"video.cdn.test","ips":["203.0.113.9"],)"
                                R"("from_server":"tls://DoT.Example:853","ttl":10}])"},
      {"search=198.51", R"([{"name":"a.test","ips":["198.51.100.7"],"ttl":260}])"},
      // The expired IPv6 address is not listed, so it is not searched.
      {"search=2001:db8::1", "[]"},
      {"search=dot.example", R"([{"name":"video.cdn.test","ips":["203.0.113.9"],)"
                             R"("from_server":"tls://DoT.Example:853","ttl":10}])"},
      {"search=+++", nullptr},  // blank: everything, as without a search
      {"limit=1", R"([{"name":"a.test","ips":["198.51.100.7"],"ttl":260}])"},
      {"limit=0", "[]"},
      {"search=udp&limit=1",
       R"([{"name":"b.test","ips":["192.0.2.1","192.0.2.2"],"from_server":"udp://127.0.0.1:53","ttl":60}])"},
  };
  // This first listing already meets the expired c.test; the later rows have to give answers
  // consistent with it.
  const std::string everything = get("").body;
  for (const Row& row : rows) {
    const ApiResponse answer = get(row.query);
    EXPECT_EQ(answer.status, 200) << row.query;
    EXPECT_EQ(answer.content_type, kJsonContentType);
    EXPECT_EQ(answer.body, row.body ? std::string(row.body) : everything) << row.query;
  }
  // The listing removed the expired entry from the cache itself.
  now_ -= 40s;
  // With the clock back at the time of insertion, c.test would be fresh again if it were still
  // stored, so its absence shows that the entry was removed and not just hidden. The half-expired
  // b.test has to survive.
  EXPECT_FALSE(resolver_->cache().get_fresh("c.test"));
  EXPECT_TRUE(resolver_->cache().get_fresh("b.test"));

  // A negative number or text is an error, unlike 0, which is a valid limit and gives an empty
  // list.
  EXPECT_EQ(get("limit=-1").status, 400);
  EXPECT_EQ(get("limit=x").status, 400);
}

TEST_F(DnsCacheRoutesTest, LimitsOverThreeHundredNames) {
  for (int i = 0; i < 300; ++i) {
    char name[32];
    // Padding to three digits makes the order by name equal the order by number, so the first 256
    // rows are exactly n000 to n255.
    std::snprintf(name, sizeof name, "n%03d.test", i);
    v4(name, {"10.0.0.1"}, 60s);
  }
  // Counts rows by their quoted "name" key, which each row holds once; the host names and servers
  // used here never contain it.
  const auto count = [](const std::string& body) {
    std::size_t n = 0;
    for (std::size_t at = body.find("\"name\""); at != std::string::npos; at = body.find("\"name\"", at + 1)) ++n;
    return n;
  };
  // The forward shards hold at most 256 names each: all 300 stay.
  const std::string by_default = get("").body;
  // Without a limit the answer stops at 256 rows, though 300 names are stored. The checks below
  // show that the cut comes after the sort: n255 is in, n256 is out.
  EXPECT_EQ(count(by_default), 256u);
  EXPECT_TRUE(by_default.starts_with(R"([{"name":"n000.test")"));
  EXPECT_NE(by_default.find(R"("name":"n255.test")"), std::string::npos);
  EXPECT_EQ(by_default.find(R"("name":"n256.test")"), std::string::npos);
  EXPECT_EQ(count(get("limit=5000").body), 300u);
  // Adds 800 names, which makes 1100 inserted. A limit of 5000 then gives 1024 rows, not 1100,
  // whereas it gave all 300 before.
  for (int i = 300; i < 1100; ++i) v4("m" + std::to_string(i) + ".test", {"10.0.0.2"}, 60s);
  EXPECT_EQ(count(get("limit=5000").body), 1024u);
}

TEST_F(DnsCacheRoutesTest, EmptyCacheAndNoResolver) {
  EXPECT_EQ(get("").body, "[]");
  // The slot exists but holds no resolver. The routes have to answer as they do for an empty cache
  // or a name without an answer, not fail.
  state_->resolver = std::make_shared<dns::DnsResolverSlot>(nullptr);
  EXPECT_EQ(get("").body, "[]");
  EXPECT_EQ(post(R"({"name":"a.test"})", post_dns_query).body, R"({"answer":null,"name":"a.test"})");
  EXPECT_EQ(post("", flush_fake_ip).status, 204);
}

TEST_F(DnsCacheRoutesTest, QueryAnswers) {
  // IPv6 goes in first, yet the answers below are the IPv4 address: neither the order of insertion
  // nor the "type" in the body changes the choice.
  v6("six.test", {"2001:db8::6"}, 60s);
  v4("six.test", {"192.0.2.6"}, 60s);
  struct Row {
    const char* body;
    const char* answer;
  };
  const Row rows[] = {
      {R"({"name":"six.test"})", R"({"answer":"192.0.2.6","name":"six.test"})"},
      {R"({"name":"six.test","type":"AAAA"})", R"({"answer":"192.0.2.6","name":"six.test"})"},
      {R"({"name":"six.test","type":"nonsense"})", R"({"answer":"192.0.2.6","name":"six.test"})"},
      // No upstream answers: null, still 200.
      {R"({"name":"missing.test"})", R"({"answer":null,"name":"missing.test"})"},
  };
  for (const Row& row : rows) {
    const ApiResponse answer = post(row.body, post_dns_query);
    EXPECT_EQ(answer.status, 200) << row.body;
    EXPECT_EQ(answer.content_type, kJsonContentType);
    EXPECT_EQ(answer.body, row.answer) << row.body;
  }
  // An unknown type is tolerated, but the name is required: valid JSON without it is refused with
  // 422.
  EXPECT_EQ(post(R"({"type":"A"})", post_dns_query).status, 422);
}

TEST_F(DnsCacheRoutesTest, FakeIpFlushRestartsBothPools) {
  EXPECT_EQ(post("", flush_fake_ip).status, 204);  // no pool
  auto v4_pool = *dns::new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/16"), dns::new_memory_store());
  auto v6_pool = *dns::new_fake_ip_pool(*common::parse_ip_net("fdfe:dcba:9876::/64"), dns::new_memory_store());
  resolver_->set_fake_ip_pools(v4_pool, v6_pool);
  // The first address of each pool is kept, because getting it again after the flush is the sign
  // of a restart.
  const common::IpAddr first4 = v4_pool->allocate_fake_ip("one.test");
  const common::IpAddr first6 = v6_pool->allocate_fake_ip("one.test");
  // Without a flush the pool moves on to another address, so the return to first4 below can only
  // come from the reset.
  EXPECT_NE(v4_pool->allocate_fake_ip("two.test"), first4);
  (void)v6_pool->allocate_fake_ip("two.test");
  const ApiResponse answer = post("", flush_fake_ip);
  EXPECT_EQ(answer.status, 204);
  EXPECT_TRUE(answer.body.empty());
  // The reverse mapping has to go too; otherwise the address would still lead to one.test after
  // being handed to another name.
  EXPECT_FALSE(v4_pool->fake_ip_host_by_ip(first4));
  EXPECT_EQ(v4_pool->allocate_fake_ip("three.test"), first4);
  EXPECT_EQ(v6_pool->allocate_fake_ip("three.test"), first6);
}

}  // namespace
}  // namespace vesk::api
