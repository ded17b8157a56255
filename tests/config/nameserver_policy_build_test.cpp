/*
 * Builds nameserver policies from YAML and checks which upstream clients answer for which names. A
 * fixture holds the registry, geosite database, rule providers, nameserver lists and resolve
 * options; a test changes these first and then calls build, which parses the text and runs the
 * coroutine to its end. In lenient mode most problems become warnings, which are captured and
 * compared, while strict mode turns them into errors. Lookups of nameserver host names go to
 * functions supplied by the tests, which record the calls or follow a script.
 */
#include "config/nameserver_policy_build.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "config/raw_config_fixture.hpp"
#include "proxy/outbound_fakes.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;
using common::IpAddr;

IpAddr nameserver_policy_build_ip(const char* text) { return *common::parse_ip_addr(text); }

std::vector<dns::NameserverEntry> nameserver_policy_build_entries(std::initializer_list<const char*> texts) {
  std::vector<dns::NameserverEntry> out;
  for (const char* t : texts) out.push_back(*dns::parse_nameserver(t));
  return out;
}

// Fills in the IPv4 side only. An empty list still has the kind Addresses, which is how the
// scripts below express a lookup that succeeds but finds nothing.
dns::LookupResult nameserver_policy_build_answer(std::vector<IpAddr> v4) {
  dns::LookupAnswer a;
  a.ipv4 = dns::FamilyAnswer{dns::FamilyAnswer::Kind::Addresses, std::move(v4), std::chrono::seconds(60)};
  return a;
}

// The labels of the clients that serve `name`, comma-separated; "-" for none.
std::string served_by(const dns::NameserverPolicy& p, std::string_view name) {
  const dns::UpstreamList* list = dns::nameserver_policy_match(p, name);
  // No matching entry is shown as a dash, so it cannot be confused with a matched entry whose
  // client list is empty, which would give an empty string.
  if (list == nullptr) return "-";
  std::string out;
  for (const auto& c : *list) out += (out.empty() ? "" : ",") + dns::upstream_label(*c);
  return out;
}

// Drops events from other log targets, so the tests can compare the remaining list exactly.
std::vector<std::string> nameserver_policy_build_warnings(const test::LogCapture& log) {
  std::vector<std::string> out;
  // The 30 is the length of the prefix that the condition tests for, so the two have to change
  // together.
  for (const std::string& e : log.events())
    if (e.starts_with("WARN vesk_config::dns_parser: ")) out.push_back(e.substr(30));
  return out;
}

// Domains go to the category opened just before them, so the order of these calls matters. The
// builder writes into the database, and finish is called before the pointer is handed out.
rules::GeositeDbPtr sample_geosite() {
  auto db = std::make_shared<rules::GeositeDb>();
  rules::GeositeCategoryBuilder b(*db);
  EXPECT_TRUE(b.category("cn"));
  b.domain("+.cn.test");
  EXPECT_TRUE(b.category("private"));
  b.domain("+.lan");
  b.finish();
  return db;
}

// One provider per behavior: MyList has real domain rules and a mixed-case name to show that case
// is kept, ips has a behavior that a policy refuses, and classic is accepted with a warning.
RuleProviderMap sample_providers() {
  const std::vector<std::string> domains{"+.mylist.test"};
  RuleProviderMap m;
  m["MyList"] = std::make_shared<RuleProvider>(
      "MyList", rules::RuleSetBehavior::Domain, rules::build_rule_set(rules::RuleSetBehavior::Domain, domains, {}));
  m["ips"] = std::make_shared<RuleProvider>("ips", rules::RuleSetBehavior::IpCidr);
  m["classic"] = std::make_shared<RuleProvider>("classic", rules::RuleSetBehavior::Classical);
  return m;
}

// The members are read when build is called, so a test assigns whatever it needs beforehand.
// GoogleTest makes a new fixture object for each test, so changes do not carry over to the next
// one.
class PolicyBuild : public test::AsyncTest {
 protected:
  common::OutboundRegistry registry{
      {"P", std::make_shared<proxy::test::StubProxy>("P", common::AdapterType::Socks5, "10.9.0.1:1080")}};
  RuleProviderMap providers = sample_providers();
  std::vector<dns::NameserverEntry> nameservers = nameserver_policy_build_entries({"127.0.0.1"});
  std::vector<dns::NameserverEntry> defaults;
  // Null until a test assigns a database, which is the state that the missing geosite cases rely
  // on.
  rules::GeositeDbPtr geosite;
  PolicyResolveOptions resolve;

  // The policy text is pasted behind its key on one line, so it has to be in YAML flow style. The
  // coroutine has finished when run returns, so the local raw and empty objects outlive the work
  // done on them.
  ConfigResult<dns::NameserverPolicy> build(const std::string& policy_yaml, bool strict) {
    const RawConfig raw = parse_ok("dns:\n  nameserver-policy: " + policy_yaml + "\n");
    // Used when the parsed document has no policy map, so the input always has a map to refer to.
    const RawMap<RawNspValue> empty;
    NameserverPolicyInput in{.policy = raw.dns && raw.dns->nameserver_policy ? *raw.dns->nameserver_policy : empty,
                             .nameservers = nameservers,
                             .default_nameservers = defaults,
                             .registry = registry,
                             .geosite = geosite,
                             .rule_providers = &providers,
                             .strict = strict,
                             .resolve = resolve};
    return run(build_nameserver_policy(in));
  }
};

// A key is split at commas and its parts are trimmed. The pattern +.b.com covers b.com and names
// at any depth below it, *.c.com covers exactly one more label, and .d.com covers names below but
// not d.com itself. In 'GeoSite:CN, private' the prefix also applies to the second part.
TEST_F(PolicyBuild, KeysExpandIntoNamesPatternsAndSets) {
  geosite = sample_geosite();
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::pair<const char*, const char*>> served;  // name -> labels
    std::vector<std::string> warnings = {};
  };
  // A plain name beats a plus pattern with the same base whichever comes first, but between two
  // plain names the later key wins. The key made of a lone comma has no patterns, so its invalid
  // URL is never reported and the build succeeds without a warning.
  const Case cases[] = {
      {"plain name and plus pattern", "{'a.com, +.b.com': 10.0.0.1}",
       {{"a.com", "10.0.0.1"}, {"x.a.com", "-"}, {"b.com", "10.0.0.1"}, {"x.y.b.com", "10.0.0.1"}}},
      {"names are lower-cased", "{' A.Com ': 10.0.0.1}", {{"a.com", "10.0.0.1"}}},
      {"star and dot keys are patterns", "{'*.c.com': 10.0.0.1, '.d.com': 10.0.0.2}",
       {{"c.com", "-"}, {"x.c.com", "10.0.0.1"}, {"y.x.c.com", "-"}, {"d.com", "-"}, {"x.y.d.com", "10.0.0.2"}}},
      {"plain name beats an earlier plus base", "{'+.a.com': 10.0.0.1, 'a.com': 10.0.0.2}",
       {{"a.com", "10.0.0.2"}, {"x.a.com", "10.0.0.1"}}},
      {"plus base does not replace a plain name", "{'a.com': 10.0.0.2, '+.a.com': 10.0.0.1}",
       {{"a.com", "10.0.0.2"}, {"x.a.com", "10.0.0.1"}}},
      {"the later plain name wins", "{'a.com': 10.0.0.1, 'b.com,a.com': 10.0.0.2}", {{"a.com", "10.0.0.2"}}},
      {"several URLs in order", "{a.com: [10.0.0.1, 'tcp://10.0.0.2:5353']}", {{"a.com", "10.0.0.1,10.0.0.2:5353"}}},
      {"other prefixes warn once", "{'custom:foo': 10.0.0.1, 'other:bar': 10.0.0.2, a.com: 10.0.0.3}",
       {{"a.com", "10.0.0.3"}, {"foo", "-"}},
       {"nameserver-policy: unsupported prefixed patterns containing ':' will be skipped"}},
      {"a key without patterns is skipped with its URLs", "{',': 'bogus://x'}", {}},
      {"geosite categories any case", "{'GeoSite:CN, private': 10.0.0.1}",
       {{"www.cn.test", "10.0.0.1"}, {"nas.lan", "10.0.0.1"}, {"other.test", "-"}}},
      {"rule set name keeps its case", "{'RULE-SET:MyList': 10.0.0.1}",
       {{"x.mylist.test", "10.0.0.1"}, {"other.test", "-"}}},
      {"classical rule set warns", "{'rule-set:classic': 10.0.0.1}", {},
       {"nameserver-policy: rule-set 'classic' is classical; only domain rules within it will be matched"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log("warn");
    auto p = build(c.yaml, /*strict=*/false);
    ASSERT_TRUE(p) << p.error().message;
    for (const auto& [name, labels] : c.served) EXPECT_EQ(served_by(*p, name), labels) << name;
    // The exact list also shows that two keys with unsupported prefixes give one warning between
    // them.
    EXPECT_EQ(nameserver_policy_build_warnings(log), c.warnings);
  }
}

// Builds each document in both modes. Strict mode has to fail for all of them; lenient mode either
// builds with exactly one warning or fails as well.
TEST_F(PolicyBuild, StrictAndLenientOutcomes) {
  struct Case {
    const char* name;
    const char* yaml;
    std::string lenient;  // the error, or the one warning when it builds
    std::string strict;   // the error; empty: as lenient
    // Decides how the lenient text is read: as the error message when true, as the single warning
    // when false.
    bool lenient_fails = false;
  };
  // Taken from the parser, so these cases check the text around its error without repeating the
  // wording of the error itself.
  const std::string bad_url = dns::parse_nameserver("bogus://x").error().text();
  const Case cases[] = {
      {"geosite without a database", "{'geosite:cn': 10.0.0.1, 'geosite:us': 10.0.0.2}",
       "nameserver-policy: geosite: patterns require a loaded geosite DB; skipping geosite policy entries",
       "nameserver-policy: 'geosite:cn' requires a loaded geosite DB (strict mode); set `geodata:` / fix the database "
       "files, or drop the key"},
      {"other prefix", "{'custom:foo': 10.0.0.1}",
       "nameserver-policy: unsupported prefixed patterns containing ':' will be skipped",
       "nameserver-policy: unsupported prefixed key 'custom:foo' (strict mode); supported prefixes: geosite:, "
       "rule-set:"},
      {"unknown rule set", "{'rule-set:Missing': 10.0.0.1}", "nameserver-policy: not found rule-set: Missing", "",
       true},
      {"address rule set", "{'rule-set:ips': 10.0.0.1}",
       "nameserver-policy: rule-set 'ips' behavior is IpCidr, expected domain or classical", "", true},
      {"invalid URL", "{a.com: ['bogus://x', 10.0.0.1]}",
       "nameserver-policy entry 'a.com': skipping invalid URL 'bogus://x': " + bad_url,
       "nameserver-policy entry 'a.com': invalid URL 'bogus://x' (strict mode): " + bad_url},
      {"unknown proxy", "{a.com: '10.0.0.1#Nope'}",
       "nameserver-policy entry 'a.com': URL '10.0.0.1#Nope' references unknown proxy 'Nope'; dialing direct",
       "nameserver-policy entry 'a.com': URL '10.0.0.1#Nope' references unknown proxy 'Nope' (strict mode)"},
      {"no usable URL", "{'A.com': ['bogus://x']}",
       "nameserver-policy entry 'A.com' has no valid nameservers after skipping unsupported entries (Class A per "
       "ADR-0002 — DNS leakage risk for internal/corporate domains)",
       "nameserver-policy entry 'A.com': invalid URL 'bogus://x' (strict mode): " + bad_url, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends this capture before the strict build starts.
      test::LogCapture log("warn");
      auto p = build(c.yaml, /*strict=*/false);
      if (c.lenient_fails) {
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message, c.lenient);
      } else {
        ASSERT_TRUE(p) << p.error().message;
        EXPECT_EQ(nameserver_policy_build_warnings(log), std::vector{c.lenient});
      }
    }
    auto s = build(c.yaml, /*strict=*/true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.strict.empty() ? c.lenient : c.strict);
  }
}

TEST_F(PolicyBuild, UrlsBecomeClientsWithDetoursAndBootstrappedAddresses) {
  std::vector<std::string> asked;
  resolve.lookup = [&asked](dns::UpstreamClientPtr client, std::string host) -> asio::awaitable<dns::LookupResult> {
    asked.push_back(dns::upstream_label(*client) + " " + host);
    co_return nameserver_policy_build_answer({nameserver_policy_build_ip("10.0.0.9")});
  };
  defaults = nameserver_policy_build_entries({"10.0.0.100", "dns.test", "10.0.0.101#P"});
  nameservers = nameserver_policy_build_entries({"10.0.0.200"});
  test::LogCapture log("warn");
  auto p = build("{a.com: ['10.0.0.1#P', 'tls://ns.test#ns.test', '10.0.0.2#Nope'], b.com: 'https://ns.test/q'}",
                 /*strict=*/false);
  ASSERT_TRUE(p) << p.error().message;
  // The tag P yields a proxied client, while the unknown Nope falls back to a direct one whose
  // label has no proxy mark.
  EXPECT_EQ(served_by(*p, "a.com"), "10.0.0.1#PROXY,tls://ns.test,10.0.0.2");
  const dns::UpstreamList& a = *dns::nameserver_policy_match(*p, "a.com");
  // The looked-up address replaces the host name, and port 853 is filled in because the tls URL
  // gives none.
  EXPECT_EQ(std::get<dns::TlsUpstream>(a[1]->transport()).server, (common::SocketAddr{nameserver_policy_build_ip("10.0.0.9"), 853}));
  EXPECT_EQ(a[0]->proxy(), registry.at("P"));
  // Bootstrap goes through the direct default-nameservers only, once per URL.
  EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.100 ns.test", "10.0.0.100 ns.test"}));
  // Three clients for a.com and one for b.com.
  EXPECT_EQ(p->all_clients.size(), 4u);

  // Without a direct entry the host-named URL is skipped, and its entry fails.
  defaults = nameserver_policy_build_entries({"dns.test"});
  nameservers = nameserver_policy_build_entries({"dns.test"});
  // A fresh capture is needed because the first one already holds the warning about the unknown
  // proxy, and the comparison below expects exactly one.
  test::LogCapture none("warn");
  auto failed = build("{c.com: 'tls://ns.test'}", /*strict=*/false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(nameserver_policy_build_warnings(none), std::vector<std::string>{
                                "nameserver-policy entry 'c.com': URL 'tls://ns.test' uses hostname 'ns.test' but no "
                                "IP-literal nameserver/default-nameserver is available for policy bootstrap; skipping"});
  EXPECT_TRUE(failed.error().message.starts_with("nameserver-policy entry 'c.com' has no valid nameservers"));
}

TEST_F(PolicyBuild, ConfigurationTestsTakeAPlaceholderWithoutLookingUp) {
  // In this mode a host name gets a fixed placeholder address in place of a lookup, while the port
  // from the URL, 5353, is kept. The build is strict, so the placeholder must not count as an
  // error.
  resolve.config_test_mode = true;
  // Present only to fail the test if it is called. The co_return makes the lambda a coroutine and
  // gives it a result to return.
  resolve.lookup = [](dns::UpstreamClientPtr, std::string) -> asio::awaitable<dns::LookupResult> {
    ADD_FAILURE() << "looked up during a configuration test";
    co_return nameserver_policy_build_answer({});
  };
  auto p = build("{a.com: 'tcp://ns.test:5353'}", /*strict=*/true);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(std::get<dns::TcpUpstream>((*dns::nameserver_policy_match(*p, "a.com"))[0]->transport()).server,
            (common::SocketAddr{kDeferredPolicyAddress, 5353}));
  EXPECT_EQ(kDeferredPolicyAddress, nameserver_policy_build_ip("192.0.2.1"));
}

// The bootstrap of one policy host name: clients one at a time, each try
// under its own bound, warnings per outcome.
TEST_F(PolicyBuild, HostNameBootstrapTriesClientsOneAtATime) {
  // What a client does when asked: Hang outlasts the time bound, Fail returns an error, Empty
  // succeeds without addresses, and Answer gives an address ending in the client's number.
  enum class Script { Hang, Fail, Empty, Answer };
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::optional<IpAddr> want;
    std::vector<std::string> warnings;
  };
  const std::string timed_out =
      "nameserver-policy entry 'k': bootstrap lookup for 'ns.test' timed out; trying next bootstrap nameserver";
  const std::string failed = "nameserver-policy entry 'k': bootstrap lookup for 'ns.test' via 'tls://ns.test' failed: "
                             "invalid response: refused by test";
  const std::string nothing =
      "nameserver-policy entry 'k': URL 'tls://ns.test' hostname 'ns.test' resolved to no addresses; skipping";
  // In the first case client 1 times out, client 2 fails, client 3 is empty and client 4 answers
  // with 10.9.9.4. The empty reply gets no warning of its own; the last case shows that the
  // message about no addresses comes once, after all clients have been tried.
  const Case cases[] = {
      {"every outcome before an answer", {Script::Hang, Script::Fail, Script::Empty, Script::Answer}, nameserver_policy_build_ip("10.9.9.4"),
       {timed_out, failed}},
      {"first answer ends the tries", {Script::Answer, Script::Hang}, nameserver_policy_build_ip("10.9.9.1"), {}},
      {"nothing answers", {Script::Empty, Script::Fail, Script::Hang}, std::nullopt, {failed, timed_out, nothing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns::UpstreamList clients;
    std::vector<std::string> texts;
    // The last digit of each address is the client's position plus one, which the lookup below
    // uses to find its script.
    for (std::size_t i = 0; i < c.scripts.size(); ++i) texts.push_back(fmt::format("10.0.0.{}", i + 1));
    for (const auto& t : texts) clients.push_back(dns::nameserver_client(dns::parse_nameserver(t)->server, {}, {}));

    auto state = std::make_shared<std::pair<int, int>>(0, 0);  // in flight, most in flight
    auto calls = std::make_shared<std::vector<std::string>>();
    PolicyResolveOptions opts;
    // Lies well between the 5 ms of a normal reply and the hour of a hanging one, so a hanging
    // client is the one meant to run into it.
    opts.bound = std::chrono::milliseconds(100);
    opts.lookup = [state, calls, scripts = c.scripts](dns::UpstreamClientPtr client,
                                                      std::string host) -> asio::awaitable<dns::LookupResult> {
      const std::string label = dns::upstream_label(*client);
      calls->push_back(label + " " + host);
      const std::size_t i = static_cast<std::size_t>(label.back() - '1');
      // The count goes up before the coroutine first suspends, so a second lookup started
      // alongside would raise the peak to 2.
      state->second = std::max(state->second, ++state->first);
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(scripts[i] == Script::Hang ? std::chrono::milliseconds(3'600'000) : std::chrono::milliseconds(5));
      // The destructor lowers the count on every way out, including when the time bound ends the
      // wait, where the code after co_await does not run normally.
      struct Leave {
        std::pair<int, int>& s;
        ~Leave() { --s.first; }
      } leave{*state};
      co_await t.async_wait(asio::use_awaitable);
      if (scripts[i] == Script::Fail) co_return std::unexpected(dns::DnsClientError::invalid_response("refused by test"));
      if (scripts[i] == Script::Empty) co_return nameserver_policy_build_answer({});
      co_return nameserver_policy_build_answer({*common::parse_ip_addr(fmt::format("10.9.9.{}", i + 1))});
    };
    test::LogCapture log("warn");
    auto got = run(resolve_policy_hostname("k", "tls://ns.test", "ns.test", clients, opts));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(nameserver_policy_build_warnings(log), c.warnings);
    // A peak of 1 shows that the tries did not overlap, and the zero after it shows that a lookup
    // that timed out was ended and not left waiting.
    EXPECT_EQ(state->second, 1);
    EXPECT_EQ(state->first, 0);
    EXPECT_EQ(calls->front(), "10.0.0.1 ns.test");
  }
  // The cases above set a shorter bound of their own, so this value needs its own check.
  EXPECT_EQ(kPolicyBootstrapTimeout, std::chrono::seconds(3));
}

// A single string becomes a list of one, so callers can treat both YAML forms alike.
TEST(NameserverPolicyHelpers, ValueListsAndRuleSetUse) {
  EXPECT_EQ(nsp_value_list(RawNspValue{{std::string("1.1.1.1")}}), std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(nsp_value_list(RawNspValue{{std::vector<std::string>{"a", "b"}}}), (std::vector<std::string>{"a", "b"}));
  struct Case {
    const char* yaml;
    bool uses;
  };
  // The rule-set prefix counts in upper case, as a later part of a comma-separated key, and even
  // when dns is disabled. Other keys, a dns block without a policy and a document without dns all
  // give false.
  for (const Case& c : {Case{"dns: {enable: false, nameserver-policy: {'RULE-SET:x': 1.1.1.1}}", true},
                        Case{"dns: {nameserver-policy: {'a.com, rule-set:x': 1.1.1.1}}", true},
                        Case{"dns: {nameserver-policy: {'geosite:cn': 1.1.1.1, a.com: 1.1.1.1}}", false},
                        Case{"dns: {enable: true}", false}, Case{"mode: rule", false}}) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(nameserver_policy_uses_rule_sets(parse_ok(c.yaml)), c.uses);
  }
}

}  // namespace
}  // namespace vesk::config
