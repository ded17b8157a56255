/*
 * Builds rule providers from small YAML sections and checks the providers with their entry counts,
 * the strict error, the log lines and the cache file on disk. The RuleProviderBuild fixture gives
 * each test its own home directory and FakeDownloads, and context() joins them into the argument
 * of build_rule_provider. An entry that fails to load is logged and left out by a lenient build,
 * but ends a strict one with an error. The callbacks in a context point back into the fixture, so
 * a context must not outlive it. The last tests call the proxy, path and header helpers directly.
 */
#include "config/rule_provider_build.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/outbound/plain_proxy.hpp"
#include "proxy/builtin/direct_adapter.hpp"
#include "raw_config_fixture.hpp"
#include "rules/regex.hpp"
#include "support/byte_files.hpp"
#include "support/log_capture.hpp"
#include "support/mrs_fixtures.hpp"
#include "support/regex_budget.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using common::ContextError;

// Answer: a canned download, the body or the error text.
using Answer = std::expected<std::string, std::string>;

// Takes the answer by value, so the coroutine frame owns its copy and a later change to
// FakeDownloads::answer cannot reach a download already created.
boost::asio::awaitable<std::expected<ByteBuffer, ContextError>> answer_with(Answer a) {
  if (!a) co_return std::unexpected(ContextError(a.error()));
  ByteBuffer b;
  b.reserve(a->size());
  // The tail must have room for the whole body before the copy, hence the reserve above. An empty
  // body skips memcpy, which must not be given a null pointer even for zero bytes.
  if (!a->empty()) std::memcpy(b.tail().data(), a->data(), a->size());
  b.commit(a->size());
  co_return b;
}

// FakeDownloads: what the fetch thread gets instead of the network; counts
// the downloads and keeps the headers of the last one.
struct FakeDownloads {
  // The default body is a YAML payload with a single domain, which is why the plain download case
  // expects one entry.
  Answer answer = std::string("payload: [a.com]\n");
  // Runs on across builds that share the fixture; a test that wants the downloads of one build
  // sets it to zero first.
  int calls = 0;
  std::vector<HttpHeader> headers;
  // The proxy passed to the last download. It is null before any download and also when the
  // download was given no proxy.
  common::OutboundProxyPtr proxy;

  // The returned environment holds a pointer to this object, so the object must stay in place for
  // as long as the environment is used.
  RuleFetchEnv env(bool offline = false) {
    RuleFetchEnv e;
    e.offline = offline;
    // The URL is ignored, so any address gets the same answer. The fields are written without a
    // lock; the tests read them only after the build has returned.
    e.get = [this](std::string, std::vector<HttpHeader> h, common::OutboundProxyPtr p) {
      ++calls;
      headers = std::move(h);
      proxy = std::move(p);
      return answer_with(answer);
    };
    return e;
  }
};

// Each call makes a new object, so comparing pointers tells which proxy was chosen even though all
// are built alike.
common::OutboundProxyPtr named_proxy() {
  return std::make_shared<common::PlainProxy>(
      std::make_unique<proxy::DirectAdapter>(common::AdapterType::Direct, proxy::DirectOptions{}));
}

// The text goes directly under the "rule-providers:" key, so its lines must be indented. If the
// section is absent, the result is an empty map.
RawMap<RawRuleProvider> rule_provider_build_section(std::string_view yaml) {
  auto raw = parse_ok("rule-providers:\n" + std::string(yaml));
  return raw.rule_providers.value_or(RawMap<RawRuleProvider>{});
}

class RuleProviderBuild : public ::testing::Test {
 protected:
  test::TempDir tmp{"vesk-rule-providers"};
  // Declared after tmp because members are initialised in that order and this one needs the
  // directory to exist. The canonical form resolves symbolic links; without it, paths in messages
  // might not start with this string and would not be replaced by HOME.
  fs::path home = fs::canonical(tmp.path());
  FakeDownloads downloads;
  common::OutboundProxyPtr known = named_proxy();

  RuleProviderBuildContext context(bool strict, bool offline = false) {
    RuleProviderBuildContext ctx;
    ctx.provider_dir = home;
    ctx.strict = strict;
    // Only the exact name "proxy-a" is known; any other gives null, which the build reports as an
    // unknown proxy or group.
    ctx.lookup = [this](std::string_view name) { return name == "proxy-a" ? known : nullptr; };
    ctx.fetch = downloads.env(offline);
    return ctx;
  }

  // Creates the parent directories as needed. The stream is a temporary, so the file is flushed
  // and closed by the time the function returns. Binary mode keeps the bytes as given.
  void write(const std::string& rel, std::string_view body) {
    fs::create_directories((home / rel).parent_path());
    std::ofstream(home / rel, std::ios::binary) << body;
  }

  // events: the warnings and debug lines of the build, the home directory
  // shown as HOME.
  std::vector<std::string> events(const test::LogCapture& log) const {
    std::vector<std::string> out;
    for (auto e : log.events()) {
      // Each pass replaces one occurrence and searches again from the start. This ends because
      // "HOME" cannot contain the absolute path being looked for.
      for (auto at = e.find(home.string()); at != std::string::npos; at = e.find(home.string()))
        e.replace(at, home.string().size(), "HOME");
      // Warnings are kept from every target that begins with vesk_config, debug lines only from
      // the rule provider code. Warnings from vesk_rules, such as a skipped rule, are dropped
      // here; the regex budget test reads log.events() for those.
      if (e.starts_with("WARN vesk_config") || e.starts_with("DEBUG vesk_config::rule_provider:"))
        out.push_back(e);
    }
    return out;
  }
};

// Copies into a sorted map, so a comparison does not depend on the order in which the providers
// are stored.
std::map<std::string, std::uint64_t> counts(const RuleProviderMap& m) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [name, p] : m) out[name] = p->rule_count();
  return out;
}

// Each configuration in both modes: the providers built (with their entry
// counts) or the strict error, and what the lenient build logs.
TEST_F(RuleProviderBuild, ConfigurationTable) {
  // Two entries, so a provider that reads this file has a count of 2. The payload of the next file
  // is a plain string where a sequence is needed, which makes it fail in parsing and not in
  // reading.
  write("lists/ok.txt", "a.com\nb.com\n");
  write("lists/bad.yaml", "payload: a.com\n");
  // Nobody ever writes to it: a read that waited for a writer would hang.
  ASSERT_EQ(::mkfifo((home / "lists/fifo").c_str(), 0600), 0);
  const std::string missing = "HOME/lists/missing.txt";
  const std::string kWarn = "WARN vesk_config::rule_provider: ";
  const std::string kDebug = "DEBUG vesk_config::rule_provider: ";
  // Several rows fix the order and strictness of the checks. Type "nope" with behavior "DNS"
  // reports the behavior, so that is checked before the type. Behavior ignores case and is printed
  // in lower case ("DNS" gives "dns"), while type is exact and "HTTP" fails. A payload file that
  // cannot be read leaves an empty provider in both modes, but one that is read and does not parse
  // is an error.
  const struct {
    const char* name;
    const char* yaml;
    // A failed provider is absent from this map. A count of 0 means something else: the provider
    // was built and is usable, but had no payload to start with.
    std::map<std::string, std::uint64_t> lenient;  // providers built
    // Compared as a list, so the order counts: the interval warning, for example, comes before the
    // line saying the provider was loaded.
    std::vector<std::string> lenient_events;
    std::string strict_error;  // empty: the strict build gives the lenient result
  } cases[] = {
      {"behavior alias and case; type exact",
       "  a: {type: inline, behavior: IP-CIDR, payload: ['10.0.0.0/8']}\n"
       "  b: {type: HTTP, behavior: domain, url: 'http://h/x'}\n",
       {{"a", 1}},
       {kDebug + "Loaded rule-provider 'a' (inline/IPCIDR): 1 entries",
        kWarn + "Failed to load rule-provider 'b': unknown rule-provider type: HTTP"},
       "rule-provider 'b' failed to load (strict mode): unknown rule-provider type: HTTP"},
      {"unknown behavior before the type",
       "  a: {type: nope, behavior: DNS}\n",
       {},
       {kWarn + "Failed to load rule-provider 'a': unknown rule-set behavior: dns"},
       "rule-provider 'a' failed to load (strict mode): unknown rule-set behavior: dns"},
      {"inline interval 0 is fine, 3600 is not",
       "  a: {type: inline, behavior: classical, interval: 0, payload: ['DOMAIN,a.com', 'DST-PORT,443']}\n"
       "  b: {type: inline, behavior: domain, interval: 3600, payload: [a.com]}\n",
       {{"a", 2}},
       {kDebug + "Loaded rule-provider 'a' (inline/Classical): 2 entries",
        kWarn + "Failed to load rule-provider 'b': rule-provider 'b': inline providers cannot refresh; remove the "
                "`interval:` field (Class A per ADR-0002)"},
       "rule-provider 'b' failed to load (strict mode): rule-provider 'b': inline providers cannot refresh; "
       "remove the `interval:` field (Class A per ADR-0002)"},
      {"inline without payload",
       "  a: {type: inline, behavior: domain}\n",
       {},
       {kWarn + "Failed to load rule-provider 'a': rule-provider 'a': inline type requires `payload:`"},
       "rule-provider 'a' failed to load (strict mode): rule-provider 'a': inline type requires `payload:`"},
      {"inline bad entry",
       "  a: {type: inline, behavior: ipcidr, payload: ['10.0.0.0/8', 'x']}\n",
       {{"a", 1}},
       {kDebug + "Loaded rule-provider 'a' (inline/IPCIDR): 1 entries"},
       "rule-provider 'a' failed to load (strict mode): 'x': invalid IP address syntax"},
      {"file read, interval ignored with a warning",
       "  f: {type: file, behavior: domain, format: TEXT, path: lists/ok.txt, interval: 60}\n",
       {{"f", 2}},
       {kWarn + "rule-provider 'interval' is ignored for file providers in M1 (Class B per ADR-0002)",
        kDebug + "Loaded rule-provider 'f' (file/Domain): 2 entries"},
       ""},
      {"missing file starts empty in both modes",
       "  f: {type: file, behavior: domain, path: lists/missing.txt}\n",
       {{"f", 0}},
       {kWarn + "rule-provider 'f': payload unavailable, starting empty: reading provider file " + missing +
        ": No such file or directory (os error 2)"},
       ""},
      {"a FIFO as the path starts empty at once, in both modes",
       "  f: {type: file, behavior: domain, path: lists/fifo}\n",
       {{"f", 0}},
       {kWarn + "rule-provider 'f': payload unavailable, starting empty: reading provider file HOME/lists/fifo: "
                "not a regular file"},
       ""},
      {"file without path",
       "  f: {type: file, behavior: domain}\n",
       {},
       {kWarn + "Failed to load rule-provider 'f': file provider 'f' requires a 'path'"},
       "rule-provider 'f' failed to load (strict mode): file provider 'f' requires a 'path'"},
      {"file path escapes",
       "  f: {type: file, behavior: domain, path: ../x.txt}\n",
       {},
       {kWarn + "Failed to load rule-provider 'f': rule-provider 'f': path '../x.txt' escapes the provider "
                "directory 'HOME'"},
       "rule-provider 'f' failed to load (strict mode): rule-provider 'f': path '../x.txt' escapes the provider "
       "directory 'HOME'"},
      {"file payload does not parse",
       "  f: {type: file, behavior: domain, path: lists/bad.yaml}\n",
       {},
       {kWarn + "Failed to load rule-provider 'f': rule-set 'payload' is not a sequence"},
       "rule-provider 'f' failed to load (strict mode): rule-set 'payload' is not a sequence"},
      {"unsupported format",
       "  f: {type: file, behavior: domain, format: json, path: lists/ok.txt}\n",
       {},
       {kWarn + "Failed to load rule-provider 'f': unsupported rule-set format: json"},
       "rule-provider 'f' failed to load (strict mode): unsupported rule-set format: json"},
      {"http without url",
       "  h: {type: http, behavior: domain}\n",
       {},
       {kWarn + "Failed to load rule-provider 'h': http provider 'h' requires a 'url'"},
       "rule-provider 'h' failed to load (strict mode): http provider 'h' requires a 'url'"},
      {"blank download proxy",
       "  h: {type: http, behavior: domain, url: 'http://h/x', proxy: '  '}\n",
       {},
       {kWarn + "Failed to load rule-provider 'h': download proxy name is blank \xE2\x80\x94 expected a "
                "proxy/group name or DIRECT"},
       "rule-provider 'h': download-proxy resolution failed (strict mode): download proxy name is blank "
       "\xE2\x80\x94 expected a proxy/group name or DIRECT"},
      {"unknown download proxy",
       "  h: {type: http, behavior: domain, url: 'http://h/x', proxy: ' nope '}\n",
       {},
       {kWarn + "Failed to load rule-provider 'h': download proxy 'nope' is not a known proxy or group"},
       "rule-provider 'h': download-proxy resolution failed (strict mode): download proxy 'nope' is not a known "
       "proxy or group"},
      {"http download",
       "  h: {type: http, behavior: domain, url: 'http://h/x'}\n",
       {{"h", 1}},
       {kDebug + "rule-provider cache updated: HOME/rule-providers/h.yaml",
        kDebug + "Loaded rule-provider 'h' (http/Domain): 1 entries"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto configured = rule_provider_build_section(c.yaml);
    {
      // The debug level is needed for the "Loaded" lines. The capture ends with this block, so
      // nothing logged by the strict build below gets into it.
      test::LogCapture log("debug");
      auto built = build_rule_provider(configured, context(/*strict=*/false));
      // A lenient build succeeds even when no provider does; the result is then an empty map.
      ASSERT_TRUE(built.has_value());
      EXPECT_EQ(counts(*built), c.lenient);
      EXPECT_EQ(events(log), c.lenient_events);
    }
    auto strict = build_rule_provider(configured, context(/*strict=*/true));
    if (c.strict_error.empty()) {
      ASSERT_TRUE(strict.has_value()) << strict.error();
      EXPECT_EQ(counts(*strict), c.lenient);
    } else {
      // An unexpected success becomes the text "built", so the comparison below fails with a
      // readable difference and strict.error() is not called on a value.
      std::string error = strict ? "built" : strict.error();
      for (auto at = error.find(home.string()); at != std::string::npos; at = error.find(home.string()))
        error.replace(at, home.string().size(), "HOME");
      EXPECT_EQ(error, c.strict_error);
    }
    // Drops the cache written by an http case, so that no later case can find a payload left by an
    // earlier one. Removing a directory that does not exist is not an error.
    fs::remove_all(home / "rule-providers");
  }
}

TEST_F(RuleProviderBuild, HttpRecordAndDownload) {
  // The header keys are deliberately out of order and X-B has two values, so the expected list
  // below shows both the sorting and the split into one pair per value.
  const auto configured = rule_provider_build_section(
      "  h:\n"
      "    type: http\n    behavior: Domain\n    format: yaml\n    url: 'http://files.test/list?k=1'\n"
      "    interval: 0\n    proxy: proxy-a\n"
      "    header: {X-B: [b1, b2], Authorization: 'Bearer t', X-A: a}\n");
  auto registry = std::make_shared<common::DialerRegistryCell>();
  auto ctx = context(/*strict=*/true);
  ctx.dialer_registry = registry;
  auto built = build_rule_provider(configured, ctx);
  ASSERT_TRUE(built.has_value()) << built.error();
  // The reference points into built, which must stay alive while p and s are used.
  RuleProvider& p = *built->at("h");
  const RuleProviderSettings& s = p.settings();
  EXPECT_EQ(s.type, RuleProviderType::Http);
  EXPECT_EQ(s.source, "http://files.test/list?k=1");
  EXPECT_EQ(s.format, RuleSetFormat::Yaml);
  EXPECT_EQ(s.interval, 0u);
  EXPECT_EQ(s.download_proxy, known);
  EXPECT_EQ(s.dialer_registry, registry);
  // The section gives no path, so the cache file takes its name from the provider and lies under
  // rule-providers in the home directory.
  EXPECT_EQ(s.cache_path, home / "rule-providers/h.yaml");
  EXPECT_TRUE(s.strict);
  const std::vector<HttpHeader> want_headers{
      {"Authorization", "Bearer t"}, {"X-A", "a"}, {"X-B", "b1"}, {"X-B", "b2"}};
  EXPECT_EQ(s.headers, want_headers);
  // The download must have been given the same headers and proxy that the settings record, not
  // merely have been configured with them.
  EXPECT_EQ(downloads.headers, want_headers);
  EXPECT_EQ(downloads.proxy, known);
  EXPECT_TRUE(p.matches_domain("a.com"));
  EXPECT_GT(p.updated_at(), 0u);
  EXPECT_EQ(p.next_generation().load(), 1u);
  // The cache holds the downloaded body byte for byte, not a form rebuilt from the parsed rules.
  std::ifstream cache(home / "rule-providers/h.yaml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cache), {}), "payload: [a.com]\n");
  // Exactly mode 0600 is expected: a single group or other bit fails the test. The mask leaves
  // set-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(home / "rule-providers/h.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A prefetched payload is used as it is: nothing is downloaded.
  downloads.calls = 0;
  // Keyed by provider name. The cache file from the first build is still on disk and holds only
  // a.com, as does the canned download, so a match on x.org can only come from these bytes.
  const RulePayloadMap prefetched{{"h", RulePayload{'x', '.', 'o', 'r', 'g'}}};
  ctx.strict = false;
  // The format is text because the prefetched bytes are a bare domain line without a "payload:"
  // key. The context still has the counting download callback, so an unwanted download would show
  // in calls.
  auto again = build_rule_provider(rule_provider_build_section("  h: {type: http, behavior: domain, format: text, url: 'http://f/x'}\n"),
                                   ctx, &prefetched);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->at("h")->matches_domain("x.org"));
  EXPECT_EQ(downloads.calls, 0);
}

// Each set has a regex budget of its own, named in its messages, whatever
// the source: an inline payload, a text file, an .mrs file.
TEST_F(RuleProviderBuild, EachSetHasItsOwnRegexBudget) {
  constexpr std::string_view kEntry = "DOMAIN-REGEX,^ad[0-9]+\\.";
  // The number of copies of this expression that one budget holds. The DOMAIN-REGEX prefix is not
  // part of the expression and is left out.
  const std::size_t fit = test::regex_list_fit("^ad[0-9]+\\.");
  std::string inline_payload;
  std::string text;
  test::Bytes mrs_body;
  // Runs up to and including fit, which makes fit + 1 copies: the last one is exactly one too many
  // for a single set.
  for (std::size_t i = 0; i <= fit; ++i) {
    // Single quotes keep the backslash literal in YAML; in double quotes it would start an escape
    // sequence.
    inline_payload += fmt::format("{}'{}'", i == 0 ? "" : ", ", kEntry);
    text += fmt::format("{}\n", kEntry);
    // In the .mrs body each entry is a two-byte big-endian length followed by its text. kEntry has
    // 24 characters, so every copy starts with the bytes 00 18.
    for (const test::Bytes& part : {test::u16_be(kEntry.size()), test::text_bytes(kEntry)})
      mrs_body.insert(mrs_body.end(), part.begin(), part.end());
  }
  write("lists/f.txt", text);
  test::write_file_bytes(home / "lists/m.mrs", test::own_mrs(2, test::zstd_compress(mrs_body)));
  // The expected warning for one set. The entry appears twice, once as the item being skipped and
  // once at the head of the reason, and the set name tells which budget ran out.
  const auto skipped = [&](std::string_view set) {
    return fmt::format("WARN vesk_rules::rule_set: rule-set (classical): skipping '{0}': '{0}': rule-set '{1}': the "
                       "regular expressions exceed their memory budget of {2} bytes",
                       kEntry, set, rules::kRegexListMaxMem);
  };
  const std::string inline_yaml = "  a: {type: inline, behavior: classical, payload: [" + inline_payload + "]}\n";
  const std::string file_yaml = "  f: {type: file, behavior: classical, format: text, path: lists/f.txt}\n";
  const std::string mrs_yaml = "  m: {type: file, behavior: classical, format: mrs, path: lists/m.mrs}\n";
  {
    test::LogCapture log("warn");
    auto built = build_rule_provider(rule_provider_build_section(inline_yaml + file_yaml + mrs_yaml), context(/*strict=*/false));
    ASSERT_TRUE(built.has_value()) << built.error();
    // All three sets are built in one call and each still holds fit entries. If they shared a
    // budget, the first would use it up and the others would come out short.
    EXPECT_EQ(counts(*built), (std::map<std::string, std::uint64_t>{{"a", fit}, {"f", fit}, {"m", fit}}));
    // One warning per set, since only the last copy in each is over the limit. The events are read
    // unfiltered because these lines come from vesk_rules.
    EXPECT_EQ(log.events(), (std::vector<std::string>{skipped("a"), skipped("f"), skipped("m")}));
  }
  // The same overrun is wrapped differently by source: an inline payload adds nothing, a text file
  // adds "rule-set entry error:" and an .mrs file adds "mrs parse error:".
  const struct {
    std::string yaml;
    std::string error;
  } strict_cases[] = {
      {inline_yaml, fmt::format("rule-provider 'a' failed to load (strict mode): '{}': rule-set 'a': the regular "
                                "expressions exceed their memory budget of {} bytes",
                                kEntry, rules::kRegexListMaxMem)},
      {file_yaml, fmt::format("rule-provider 'f' failed to load (strict mode): rule-set entry error: '{}': rule-set "
                              "'f': the regular expressions exceed their memory budget of {} bytes",
                              kEntry, rules::kRegexListMaxMem)},
      {mrs_yaml, fmt::format("rule-provider 'm' failed to load (strict mode): mrs parse error: '{}': rule-set 'm': "
                             "the regular expressions exceed their memory budget of {} bytes",
                             kEntry, rules::kRegexListMaxMem)},
  };
  for (const auto& c : strict_cases) {
    // One source at a time, because a strict build gives a single error and each set has to be the
    // one that causes it.
    auto strict = build_rule_provider(rule_provider_build_section(c.yaml), context(/*strict=*/true));
    EXPECT_EQ(strict, std::unexpected(c.error));
  }
}

TEST_F(RuleProviderBuild, InvalidUrlTextsLoseCredentials) {
  const auto configured = rule_provider_build_section("  h: {type: http, behavior: domain, url: 'http://u:pw@[bad/x?token=s3cret'}\n");
  test::LogCapture log("warn");
  RuleProviderBuildContext ctx = context(/*strict=*/false);
  ctx.fetch.get = nullptr;  // the real client refuses the URL
  auto lenient = build_rule_provider(configured, ctx);
  ASSERT_TRUE(lenient.has_value());
  // In lenient mode the bad URL counts as an unavailable payload, so the provider stays in the map
  // without entries.
  EXPECT_TRUE(lenient->at("h")->is_empty());
  const auto ev = events(log);
  // An ASSERT, because the next check indexes ev[0].
  ASSERT_EQ(ev.size(), 1u);
  // Only the beginning is compared; the reason that follows the colon is left open.
  EXPECT_TRUE(ev[0].starts_with("WARN vesk_config::rule_provider: rule-provider 'h': payload unavailable, starting "
                                "empty: invalid URL 'http://[bad/x': "))
      << ev[0];
  ctx.strict = true;
  EXPECT_EQ(build_rule_provider(configured, ctx),
            std::unexpected(std::string("rule-provider 'h' failed to load (strict mode): rule-provider 'h': invalid "
                                        "url 'http://[bad/x' (strict mode)")));
  // The capture is still running during the strict build, so this covers the lines of both builds,
  // including any that events() would have filtered out.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(RuleProviderDownloadProxy, Resolution) {
  const auto known = named_proxy();
  const auto fallback = named_proxy();
  const OutboundLookup lookup = [&](std::string_view n) { return n == "proxy-a" ? known : nullptr; };
  // An empty name and a blank one differ: "" takes the default like an absent field, while " \t "
  // is an error. Surrounding blanks are trimmed before a name is compared, so "  proxy-a " is
  // found. Case is ignored for the word DIRECT only, and "PROXY-A" stays unknown.
  const struct {
    const char* name;
    std::optional<std::string> proxy;
    // Where no error is expected, null means a direct connection: " dIrEcT\t" gives null even
    // though a default proxy is available. In the error rows this field is not looked at.
    common::OutboundProxyPtr want;
    std::string error;
  } cases[] = {
      {"absent: the default", std::nullopt, fallback, ""},
      {"empty: the default", "", fallback, ""},
      {"direct in any case, trimmed", " dIrEcT\t", nullptr, ""},
      {"a known name, trimmed", "  proxy-a ", known, ""},
      {"names are exact", "PROXY-A", nullptr, "download proxy 'PROXY-A' is not a known proxy or group"},
      {"blank", " \t ", nullptr, "download proxy name is blank \xE2\x80\x94 expected a proxy/group name or DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRuleProvider raw;
    raw.type = "http";
    raw.proxy = c.proxy;
    const auto r = resolve_rule_provider_download_proxy(raw, fallback, lookup);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r, std::unexpected(c.error));
    }
  }
}

TEST(RuleProviderPath, ResolutionAndWarnings) {
  test::TempDir tmp{"vesk-rp-path"};
  const fs::path dir = fs::canonical(tmp.path());
  // Without a directory the outcome depends on the type. An http provider can still fetch to
  // memory, so its path is dropped with a warning, or without one if none was given. A file
  // provider has nothing else to read and fails. An inline provider ignores its path even when
  // there is a directory.
  const struct {
    const char* name;
    std::string type;
    std::optional<std::string> path;
    bool with_dir;
    std::string want;  // "none", a path under DIR, or the error
    std::string warning;
  } cases[] = {
      {"http default cache", "http", std::nullopt, true, "DIR/rule-providers/p.yaml", ""},
      {"http given path", "http", "c/x.mrs", true, "DIR/c/x.mrs", ""},
      {"http without directory", "http", std::nullopt, false, "none", ""},
      {"http path without directory", "http", "c/x", false, "none",
       "WARN vesk_config::rule_provider: rule-provider 'p': ignoring 'path' (no provider cache directory in this "
       "context); fetching to memory without an on-disk cache"},
      {"file path without directory", "file", "x", false,
       "rule-provider 'p': 'path' cannot be used without a provider cache directory", ""},
      {"inline path is ignored", "inline", "x", true, "none",
       "WARN vesk_config::rule_provider: rule-provider 'p': ignoring 'path' \xE2\x80\x94 inline providers never "
       "read it"},
      {"escape", "file", "/etc/hosts", true, "rule-provider 'p': path '/etc/hosts' escapes the provider directory "
                                             "'DIR'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRuleProvider raw;
    raw.type = c.type;
    raw.path = c.path;
    const std::optional<fs::path> d = c.with_dir ? std::optional(dir) : std::nullopt;
    // Without the warn flag nothing is logged.
    {
      // A capture of its own in a separate block, so the silent call and the warning call below
      // are judged apart.
      test::LogCapture quiet("warn");
      (void)resolve_rule_provider_path(raw, d, "p", /*warn=*/false);
      EXPECT_TRUE(quiet.events().empty());
    }
    test::LogCapture log("warn");
    const auto r = resolve_rule_provider_path(raw, d, "p", /*warn=*/true);
    // Three outcomes fold into one string: the error text, the resolved path, or "none" for a
    // success without a path.
    std::string got = !r ? r.error() : *r ? (*r)->string() : "none";
    // One replacement is enough, because each expected text contains the directory at most once.
    if (auto at = got.find(dir.string()); at != std::string::npos) got.replace(at, dir.string().size(), "DIR");
    EXPECT_EQ(got, c.want);
    // An empty warning in the table means that nothing at all may be logged.
    EXPECT_EQ(log.events(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST(ProviderHeaders, OnePairPerValueSortedStably) {
  EXPECT_TRUE(flatten_provider_headers(std::nullopt).empty());
  // Names sort by byte value, so "B" comes before "a" and "b" and is not merged with "b". The two
  // values of b keep the order given, b2 before b1, because only names are compared. The empty
  // list for c yields no pair.
  const auto raw = rule_provider_build_section("  p: {type: http, behavior: domain, header: {b: [b2, b1], a: x, B: y, c: []}}\n");
  EXPECT_EQ(flatten_provider_headers(raw.begin()->second.header),
            (std::vector<HttpHeader>{{"B", "y"}, {"a", "x"}, {"b", "b2"}, {"b", "b1"}}));
}

}  // namespace
}  // namespace vesk::config
