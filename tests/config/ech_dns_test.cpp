/*
 * Exercises the path by which a proxy's ECH config is fetched from DNS: deciding whether a lookup
 * is needed, checking that a query name exists, picking the config out of an answer, and writing
 * it back into the proxy's YAML as Base64. The first three are table tests on plain values. The
 * EchLookup fixture runs the whole lookup against loopback UDP responders whose counters show
 * which resolvers were asked and how often. Log lines and error texts are compared in full, so
 * rewording them breaks these tests.
 */
#include "config/ech_dns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/bytes/base64.hpp"
#include "config/yaml/reader.hpp"
#include "dns/udp_responder.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

using dns::Message;
using dns::Record;
using dns::RecordType;
using dns::SvcParam;
using Bytes = std::vector<std::uint8_t>;

// Dereferences the result unchecked, so the text must be well-formed YAML.
yaml::Value ech_dns_doc(std::string_view text) { return *yaml::read_document(text); }

// Builds a record whose rdata is really encoded, so the code under test has to decode it. The type
// can be changed while the rdata stays the same, which lets a table row show that the record type
// alone rules a record out.
Record https_record(std::vector<SvcParam> params, RecordType type = RecordType::HTTPS) {
  dns::SvcbData d;
  d.priority = 1;
  d.target = *dns::Name::parse(".");
  d.params = std::move(params);
  Record r;
  r.name = *dns::Name::parse("svc.test");
  r.rtype = type;
  r.ttl = 60;
  r.rdata = *dns::encode_svcb(d);
  return r;
}

TEST(EchNeedsLookup, Table) {
  // A config counts as given only when it is a string: 5 and ~ still need a lookup, AAAA does not.
  // The enable flag must be a real boolean, so the quoted 'true' is off. A YAML tag around the map
  // is looked through.
  const struct {
    const char* opts;
    bool needs;
  } cases[] = {
      {"{enable: true}", true},
      {"{enable: true, config: 5}", true},
      {"{enable: true, config: ~}", true},
      {"{enable: true, config: AAAA}", false},
      {"{enable: 'true'}", false},
      {"{enable: false}", false},
      {"{}", false},
      {"[enable]", false},
      {"!tagged {enable: true}", true},
  };
  for (const auto& c : cases) {
    yaml::Value v = ech_dns_doc(c.opts);
    EXPECT_EQ(ech_needs_lookup(&v), c.needs) << c.opts;
  }
  EXPECT_FALSE(ech_needs_lookup(nullptr));
}

// The name to query is query-server-name or else server. The entry 'bad' has a server, but the
// number 5 is no string and so gives no name.
TEST(CheckEchOpts, StrictFailsLenientWarnsOnlyWithoutAnyName) {
  yaml::Value list = ech_dns_doc(
      "- {name: ok-server, server: a.test, ech-opts: {enable: true}}\n"
      "- {name: ok-query, ech-opts: {enable: true, query-server-name: q.test}}\n"
      "- {name: has-config, ech-opts: {enable: true, config: AAAA}}\n"
      "- {name: bad, server: 5, ech-opts: {enable: true}}\n"
      "- {ech-opts: {enable: true}}\n");
  const std::string text =
      "proxy 'bad': ech-opts.enable=true with no `config:`, no `query-server-name:`, and no `server:` to fall back on";
  // Strict mode stops at the first offender, so the unnamed entry after 'bad' does not show up in
  // the error.
  auto strict = check_ech_opts(list.items(), true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), text);

  test::LogCapture log;
  EXPECT_TRUE(check_ech_opts(list.items(), false));
  std::vector<std::string> warnings;
  for (const auto& e : log.events())
    if (e.starts_with("WARN ")) warnings.push_back(e);
  // Lenient mode goes on past each offender and warns in list order. An entry without a name is
  // reported as <unnamed>.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "WARN vesk_config::ech_dns: " + text + "; skipping ECH proxy=bad",
                          "WARN vesk_config::ech_dns: proxy '<unnamed>': ech-opts.enable=true with no `config:`, no "
                          "`query-server-name:`, and no `server:` to fall back on; skipping ECH proxy=<unnamed>"}));
}

// The answer walk: records in order, parameters in order, the first
// non-empty key 5 wins.
TEST(EchConfigInAnswer, HttpsRecordTable) {
  // An ALPN value is a list of length-prefixed strings, so the byte 2 comes before the two letters
  // of h2.
  const SvcParam alpn{1, {2, 'h', '2'}};
  const SvcParam empty_ech{5, {}};
  const SvcParam ech_a{5, {0xA1, 0xA2}};
  const SvcParam ech_b{5, {0xB1}};
  Record broken = https_record({ech_b});
  // Two bytes hold just the 16-bit priority. The target name that must follow is cut off, so
  // decoding fails, and the walk has to go on to the next record instead of giving up.
  broken.rdata.resize(2);
  const struct {
    const char* label;
    std::vector<Record> answers;
    std::optional<Bytes> want;
  } cases[] = {
      {"no records", {}, std::nullopt},
      {"no key 5", {https_record({alpn})}, std::nullopt},
      {"empty key 5 only", {https_record({alpn, empty_ech})}, std::nullopt},
      {"key 5 after others", {https_record({alpn, ech_a})}, Bytes{0xA1, 0xA2}},
      {"empty key 5 then a record with one", {https_record({empty_ech}), https_record({ech_b})}, Bytes{0xB1}},
      {"two records: the first wins", {https_record({ech_a}), https_record({ech_b})}, Bytes{0xA1, 0xA2}},
      {"SVCB is not HTTPS", {https_record({ech_a}, RecordType::SVCB), https_record({ech_b})}, Bytes{0xB1}},
      {"undecodable record passed over", {broken, https_record({ech_a})}, Bytes{0xA1, 0xA2}},
  };
  for (const auto& c : cases) {
    Message m;
    m.answers = c.answers;
    EXPECT_EQ(ech_config_in_answer(m), c.want) << c.label;
  }
}

// Lookups against loopback UDP responders standing in for the resolvers.
class EchLookup : public test::AsyncTest {
 protected:
  using Responder = dns::fake::UdpResponder;

  // A responder that counts queries and answers each with `records` (or
  // stays silent when `silent`).
  std::unique_ptr<Responder> responder(std::vector<Record> records, std::atomic<int>& count, bool silent = false) {
    // The lambda holds count by reference, so the counter must outlive the responder. The tests
    // declare their counters first for this reason; records is copied and has no such limit.
    return std::make_unique<Responder>(io_, Responder::Reply([records, &count, silent](const Message& q) {
      // Counted before the silent check, so queries that get no reply are seen too.
      ++count;
      std::vector<Bytes> out;
      // An empty list of replies sends nothing, which leaves the client to run into its timeout.
      if (silent) return out;
      Message m;
      m.header = q.header;
      m.header.qr = true;
      m.questions = q.questions;
      m.answers = records;
      // The records were built for svc.test. Giving them the name that was asked makes one canned
      // record a fitting answer to any query.
      for (auto& r : m.answers) r.name = q.questions.at(0).name;
      out.push_back(*dns::encode_message(m));
      return out;
    }));
  }

  // `timeout` is short where a silent resolver has to time out; elsewhere it
  // only guards against a hang, and a loaded machine may take its time.
  EchLookupSettings settings(std::vector<std::uint16_t> ports,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(300)) {
    // Both server lists are emptied first so that no default resolver can be reached; only the
    // given loopback ports remain. doh_host is still set because it appears in the failure text.
    EchLookupSettings s;
    s.udp_resolvers.clear();
    for (auto p : ports) s.udp_resolvers.push_back({common::IpAddr::v4(0x7f000001), p});
    s.doh_servers.clear();
    s.doh_host = "doh.test";
    s.timeout = timeout;
    return s;
  }
};

// Proxies a and b need a lookup, c brings its own config and d has no ech-opts. Each of the two
// lookups tries the silent resolver first and then the answering one, hence a count of 2 on both.
// The unusable number in a's config is replaced, and b is queried as q.test, not as its server.
TEST_F(EchLookup, SilentFirstResolverFallsThroughAndConfigIsWritten) {
  std::atomic<int> silent_count = 0, count = 0;
  auto silent = responder({}, silent_count, /*silent=*/true);
  const Bytes list{1, 2, 3, 4, 5, 6, 7};  // 7 bytes: 12 Base64 characters
  auto answering = responder({https_record({{5, list}})}, count);
  yaml::Value proxies = ech_dns_doc(
      "- {name: a, server: a.test, ech-opts: {enable: true, config: 7}}\n"
      "- {name: b, server: b.test, ech-opts: {enable: true, query-server-name: q.test}}\n"
      "- {name: c, server: c.test, ech-opts: {enable: true, config: given}}\n"
      "- {name: d, server: d.test}\n");
  test::LogCapture log;
  auto r = run(preresolve_ech(proxies.items(), true, settings({silent->port(), answering->port()})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(silent_count, 2);
  EXPECT_EQ(count, 2);
  const std::string want = common::base64_encode(list);
  EXPECT_EQ(want.size(), 12u);
  EXPECT_EQ(proxies.items()[0].find("ech-opts")->find("config")->as_string(), want);
  EXPECT_EQ(proxies.items()[1].find("ech-opts")->find("config")->as_string(), want);
  EXPECT_EQ(proxies.items()[2].find("ech-opts")->find("config")->as_string(), "given");
  EXPECT_EQ(proxies.items()[3].find("ech-opts"), nullptr);
  EXPECT_TRUE(log.contains(
      "INFO vesk_config::ech_dns: ech-opts: fetched ECH config from DNS HTTPS record proxy=b query=q.test len=7"));
}

// A reply without key 5 is still an answer, so the second resolver is not asked even though it
// holds a config. Non-strict mode turns the failure into a warning and leaves the proxy without a
// config.
TEST_F(EchLookup, FirstAnswerEndsTheSearchEvenWithoutKey5) {
  std::atomic<int> first = 0, second = 0;
  auto without = responder({https_record({{1, {2, 'h', '2'}}})}, first);
  auto with = responder({https_record({{5, {9}}})}, second);
  yaml::Value proxies = ech_dns_doc("- {name: a, server: a.test, ech-opts: {enable: true}}\n");
  test::LogCapture log;
  // The long timeout keeps a slow first reply from being taken for silence, which would send a
  // query to the second resolver and spoil its zero count.
  auto r = run(preresolve_ech(proxies.items(), false,
                              settings({without->port(), with->port()}, std::chrono::seconds(10))));
  ASSERT_TRUE(r);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(proxies.items()[0].find("ech-opts")->find("config"), nullptr);
  EXPECT_TRUE(log.contains("WARN vesk_config::ech_dns: ech-opts: DNS lookup failed; continuing without ECH proxy=a "
                           "query=a.test error=ech-dns: no ECH config (SvcParam key 5) in HTTPS record for a.test"));
}

TEST_F(EchLookup, FailureTexts) {
  std::atomic<int> count = 0;
  auto silent = responder({}, count, true);
  // With no resolvers at all the error ends in "no nameservers" instead of a timeout.
  auto none = run(lookup_ech_config("a.test", settings({})));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "ech-dns: HTTPS lookup for a.test failed via all nameservers (system + DoH doh.test): no nameservers");
  auto timed_out = run(lookup_ech_config("a.test", settings({silent->port()})));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(),
            "ech-dns: HTTPS lookup for a.test failed via all nameservers (system + DoH doh.test): query timed out "
            "after 300ms");
  // The empty label between the two dots makes the name invalid. It is turned down before anything
  // is sent, so the count below stays at 1, from the timed-out query alone.
  auto invalid = run(lookup_ech_config("bad..name", settings({silent->port()})));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "invalid query name");
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace vesk::config
