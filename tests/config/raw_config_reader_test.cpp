/*
 * Tests the way from YAML text or a file on disk to a RawConfig. The first tests hand text to
 * parse_raw_config(), through parse_ok() where it should read and through
 * raw_config_reader_parse_error() where the message matters. A table then checks utf8_fault() on
 * raw bytes. The fixture tests write files into a temporary directory and go through
 * read_raw_config_file(), where faults of reading and encoding join those of parsing, and at the
 * end through the awaitable load_raw_config_file(). Messages are compared whole, so a change of
 * wording in the reader has to be made here as well.
 */
#include "config/raw_config_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/raw_config_fixture.hpp"
#include "config/load_raw_config_file.hpp"
#include "support/yaml_text.hpp"

namespace vesk::config {
namespace {

// Builds the deep nesting and indentation of the error table; n of zero or less gives an empty
// string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Success comes back as "ok", so a case that parses when it should fail shows up as a mismatch of
// two strings, and r.error() is read only when there is an error.
std::string raw_config_reader_parse_error(std::string_view text) {
  auto r = parse_raw_config(text);
  return r ? "ok" : r.error().message;
}


TEST(RawConfigReaderTest, EmptyDocumentsGiveAnEmptyRecord) {
  // Unknown keys are skipped without an error, and a null document counts as an empty one even
  // with a tag.
  for (std::string_view text : {"", "# only a comment\n", "---\n", "~", "!cfg ~", "unknown: 1\nother: [x]\n"}) {
    SCOPED_TRACE(text);
    // parse_ok() also returns an empty record after a failure, so this comparison alone would pass
    // on an error; the expectation inside parse_ok() is what catches it.
    EXPECT_EQ(parse_ok(text), RawConfig{});
  }
}

TEST(RawConfigReaderTest, ReadsTheTopLevelFields) {
  RawConfig c = parse_ok(R"(
port: 7890
socks-port: 7891
mixed-port: 0x1ED4
allow-lan: true
bind-address: "*"
mode: !m rule
log-level: info
ipv6: false
external-controller: 127.0.0.1:9090
external-ui: ui
external-ui-name: zash
external-ui-url: https://example.invalid/ui.zip
secret: 's3cret'
dns: {enable: true}
proxies:
  - {name: a, type: ss, port: 8388, extra: !t [1]}
  -
proxy-groups: [{name: g, type: select}, {name: h, type: fallback}]
proxy-providers: {p1: {type: http}, p2: {type: file}}
rules: [DOMAIN,a.example,DIRECT, 'MATCH,DIRECT']
rule-providers: {r: {type: http, behavior: domain}}
sub-rules: {block: [a, b], empty: ~}
subscriptions: [{name: s, url: https://example.invalid/s}]
strict: false
tproxy-port: 7893
tproxy-sni: true
routing-mark: 4294967295
tcp-connect-timeout: 18446744073709551615
hosts: {one.example: 1.2.3.4, many.example: [1.1.1.1, 2.2.2.2], none.example: []}
sniffer: {}
listeners: [{name: l, type: http}]
authentication: ["user:pass"]
skip-auth-prefixes: [127.0.0.1/8]
geodata: {}
tun: ~
max-connections: 18446744073709551615
firewall: {a: [1, {b: ~}], c: !x y}
udp: true
udp-timeout: 30
)");
  EXPECT_EQ(c.port, 7890);
  EXPECT_EQ(c.socks_port, 7891);
  // 0x1ED4 is 4096 + 3584 + 208 + 4 = 7892, so hexadecimal integers are read as numbers.
  EXPECT_EQ(c.mixed_port, 7892);
  EXPECT_EQ(c.allow_lan, true);
  EXPECT_EQ(c.bind_address, "*");
  // The tag !m is dropped and the text kept.
  EXPECT_EQ(c.mode, "rule");
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.ipv6, false);
  EXPECT_EQ(c.external_controller, "127.0.0.1:9090");
  EXPECT_EQ(c.external_ui, "ui");
  EXPECT_EQ(c.external_ui_name, "zash");
  EXPECT_EQ(c.external_ui_url, "https://example.invalid/ui.zip");
  EXPECT_EQ(c.secret, "s3cret");
  EXPECT_TRUE(c.dns);
  // An assertion and not an expectation, since the lines below dereference the optional and index
  // the list.
  ASSERT_TRUE(c.proxies);
  ASSERT_EQ(c.proxies->size(), 2u);
  // Proxies stay raw YAML, so the tag on extra survives here, unlike the one on mode.
  EXPECT_EQ(test::yaml_debug_text((*c.proxies)[0]),
            R"({"name": "a", "type": "ss", "port": 8388, "extra": !t [1]})");
  // The bare dash is a null item, which reads as an empty mapping and keeps its place in the list.
  EXPECT_EQ(test::yaml_debug_text((*c.proxies)[1]), "{}");
  EXPECT_EQ(c.proxy_groups->size(), 2u);
  EXPECT_EQ(c.proxy_providers->size(), 2u);
  // Inside a flow sequence a comma ends a plain scalar, so the unquoted rule splits into three
  // items while the quoted one stays whole.
  EXPECT_EQ(c.rules, (std::vector<std::string>{"DOMAIN", "a.example", "DIRECT", "MATCH,DIRECT"}));
  EXPECT_EQ(c.rule_providers->count("r"), 1u);
  EXPECT_EQ(c.sub_rules->at("block"), (std::vector<std::string>{"a", "b"}));
  // A null block becomes an empty list under its key; the key itself is not dropped.
  EXPECT_TRUE(c.sub_rules->at("empty").empty());
  EXPECT_EQ(c.subscriptions->size(), 1u);
  EXPECT_EQ(c.strict, false);
  EXPECT_EQ(c.tproxy_port, 7893);
  EXPECT_EQ(c.tproxy_sni, true);
  // The largest value of 32 bits, and below the largest of 64. The table of errors has 4294967296
  // for this field, one more than fits.
  EXPECT_EQ(c.routing_mark, 4294967295u);
  EXPECT_EQ(c.tcp_connect_timeout, 18446744073709551615u);
  // A lone string stays marked as single, though strings() gives a list for either form.
  EXPECT_TRUE(c.hosts->at("one.example").is_single());
  EXPECT_EQ(c.hosts->at("many.example").strings(), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_TRUE(c.hosts->at("none.example").strings().empty());
  // An empty mapping gives a present record with nothing set, whereas the null given for tun
  // leaves that field absent.
  EXPECT_TRUE(c.sniffer);
  EXPECT_EQ(c.listeners->size(), 1u);
  EXPECT_EQ(c.authentication, (std::vector<std::string>{"user:pass"}));
  EXPECT_EQ(c.skip_auth_prefixes, (std::vector<std::string>{"127.0.0.1/8"}));
  EXPECT_TRUE(c.geodata);
  EXPECT_FALSE(c.tun);
  EXPECT_EQ(c.max_connections, 18446744073709551615u);
  // Nulls and tags inside a raw value are kept; only a null for the whole field makes it absent.
  EXPECT_EQ(test::yaml_debug_text(*c.firewall), R"({"a": [1, {"b": null}], "c": !x "y"})");
  EXPECT_EQ(test::yaml_debug_text(*c.udp), "true");
  EXPECT_EQ(test::yaml_debug_text(*c.udp_timeout), "30");

  // A copy compares equal; a change in a nested value does not.
  RawConfig copy = c;
  EXPECT_EQ(copy, c);
  (*copy.proxies)[0].entries()[2].value = yaml::Value::integer(1);
  // Entry 2 of the first proxy is its port, 8388 in c and now 1 in the copy. The two differ only
  // if the copy has its own entries and equality looks inside them.
  EXPECT_FALSE(copy == c);
}

TEST(RawConfigReaderTest, AbsentAndNullAgree) {
  // The last text gives four keys with no value at all, which YAML reads as null.
  for (std::string_view text : {"tun:", "tun: ~", "tun: null", "", "dns:\nhosts:\nfirewall:\nproxies:\n"}) {
    SCOPED_TRACE(text);
    RawConfig c = parse_ok(text);
    EXPECT_FALSE(c.tun || c.dns || c.hosts || c.firewall || c.proxies);
  }
}

TEST(RawConfigReaderTest, Errors) {
  // yaml is a std::string because some cases are built with repeat(); name only labels a failure.
  struct Case {
    const char* name;
    std::string yaml;
    const char* message;
  };
  // Most entries pair a field with a value of the wrong type or just out of range, such as 70000
  // for a port that ends at 65535. Messages for secret and authentication say "value hidden" where
  // others quote the input, which keeps credentials out of the text. Words like yes and on are
  // strings here, not booleans. In the syntax case column 7 is the opening bracket of "port: [1",
  // and a repeated key is reported where it occurs the second time.
  const Case cases[] = {
      {"quoted port", "port: '7890'", "invalid type: string \"7890\", expected u16"},
      {"port too large", "port: 70000", "invalid value: integer `70000`, expected u16"},
      {"negative port", "mixed-port: -1", "invalid value: integer `-1`, expected u16"},
      {"float port", "socks-port: 7890.5", "invalid type: floating point `7890.5`, expected u16"},
      {"routing mark too large", "routing-mark: 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"timeout as float", "tcp-connect-timeout: 1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"max connections too large", "max-connections: 18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected usize"},
      {"secret as a number", "secret: 123456", "invalid type: integer (value hidden), expected a string"},
      {"authentication as a string", "authentication: user:pass",
       "invalid type: string (value hidden), expected a sequence"},
      {"authentication element as a number", "authentication: [a, 12]",
       "invalid type: integer (value hidden), expected a string"},
      {"quoted boolean", "allow-lan: \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"YAML 1.1 boolean", "ipv6: yes", "invalid type: string \"yes\", expected a boolean"},
      {"dns as a sequence", "dns: []", "invalid type: sequence, expected struct RawDns"},
      {"tun as a string", "tun: on", "invalid type: string \"on\", expected struct RawTun"},
      {"integer top-level key", "1: a", "invalid type: integer `1`, expected field identifier"},
      {"integer hosts key", "hosts: {1: a}", "invalid type: integer `1`, expected a string"},
      {"hosts as a list", "hosts: [a]", "invalid type: sequence, expected a map"},
      {"hosts value null", "hosts: {a: ~}", "data did not match any variant of untagged enum HostsValue"},
      {"hosts value number", "hosts: {a: 1}", "data did not match any variant of untagged enum HostsValue"},
      {"hosts value mapping", "hosts: {a: {b: c}}", "data did not match any variant of untagged enum HostsValue"},
      {"hosts list with a number", "hosts: {a: [1.1.1.1, 2]}",
       "data did not match any variant of untagged enum HostsValue"},
      {"hosts value tagged", "hosts: {a: !ip 1.1.1.1}",
       "untagged and internally tagged enums do not support enum input"},
      {"rules element a number", "rules: [MATCH, 5]", "invalid type: integer `5`, expected a string"},
      {"rules as a mapping", "rules: {a: b}", "invalid type: map, expected a sequence"},
      {"sub-rules block a string", "sub-rules: {a: b}", "invalid type: string \"b\", expected a sequence"},
      {"proxies element a number", "proxies: [1]", "invalid type: integer `1`, expected a map"},
      {"proxies key a number", "proxies: [{1: a}]", "invalid type: integer `1`, expected a string"},
      {"proxy groups element a number", "proxy-groups: [1]", "invalid type: integer `1`, expected struct RawProxyGroup"},
      {"providers element a list", "proxy-providers: {p: []}", "invalid type: sequence, expected struct RawProxyProvider"},
      {"top-level sequence", "[1, 2]", "invalid type: sequence, expected struct RawConfig"},
      {"top-level scalar", "hello", "invalid type: string \"hello\", expected struct RawConfig"},
      {"top-level integer", "42", "invalid type: integer `42`, expected struct RawConfig"},
      {"129 brackets", "a: " + repeat("[", 129), "YAML document exceeds 128 levels of nesting"},
      {"257 spaces", "a:\n" + repeat(" ", 257) + "b: 1", "YAML document exceeds 128 levels of nesting"},
      {"bad merge", "<<: 1", "expected a mapping or list of mappings for merging, but found scalar"},
      {"syntax", "port: [1", "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 7"},
      {"two documents", "port: 1\n---\nport: 2", "more than one YAML document at line 2 column 1"},
      {"repeated key", "port: 1\nport: 2", "duplicate entry with key \"port\" at line 2 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_config_reader_parse_error(c.yaml), c.message);
  }
}

TEST(RawConfigReaderTest, MergeKeysApplyBeforeTheRecordIsRead) {
  RawConfig c = parse_ok(
      "defaults: &d {port: 1, mode: rule, ipv6: true}\n"
      "<<: *d\n"
      "port: 2\n"
      "proxies:\n"
      "  - &p {name: a, type: ss}\n"
      "  - {<<: *p, name: b}\n");
  // The merge stands before port in the text, so this shows that position does not decide. The key
  // defaults itself is unknown to the record and is skipped.
  EXPECT_EQ(c.port, 2);  // the explicit key wins
  EXPECT_EQ(c.mode, "rule");
  EXPECT_EQ(c.ipv6, true);
  // The name from the merged mapping is replaced and not repeated, and the item's own key comes
  // before the merged one.
  EXPECT_EQ(test::yaml_debug_text((*c.proxies)[1]), R"({"name": "b", "type": "ss"})");
}

TEST(RawConfigReaderTest, TagsOnFieldValuesAreIgnored) {
  // Tags sit on the document, a scalar, a list, a list item and a key. A tag on a hosts value is
  // different: the table of errors expects that to fail.
  RawConfig c = parse_ok("!config\nport: !p 80\nrules: !r [!x a]\nhosts: {!k h: x}\n");
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.rules, (std::vector<std::string>{"a"}));
  EXPECT_EQ(c.hosts->count("h"), 1u);
}

TEST(RawConfigReaderTest, BillionLaughsFails) {
  std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each line holds ten aliases of the one before, so b stands for 100 strings and j for 10 to the
  // power of 10. The cast back to char is needed because c - 1 is an int, which fmt would print as
  // 97 and not as a.
  for (char c = 'b'; c <= 'j'; ++c)
    text += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c,
                        static_cast<char>(c - 1));
  // firewall takes a value of any shape, so a type mismatch cannot be what stops this input; the
  // limit on expanded nodes has to.
  text += "firewall: *j\n";
  EXPECT_EQ(raw_config_reader_parse_error(text), "YAML alias expansion exceeds 1000000 nodes");
}

TEST(RawConfigReaderTest, Utf8Faults) {
  struct Case {
    std::string bytes;
    // Empty where the bytes are valid and no fault is expected.
    std::optional<std::size_t> offset;
    const char* description;
  };
  // The offset is where the bad sequence starts, not the byte that breaks it. The length counts
  // the bytes that were still a possible start: in x E2 82 41 the bytes E2 82 fit and 41 does not,
  // hence 2 bytes from index 1. Input that ends too early is called incomplete. Fifteen ASCII
  // bytes before C3 A9 put that character at indexes 15 and 16, on both sides of a multiple of
  // eight.
  const Case cases[] = {
      {"plain ascii", std::nullopt, ""},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", std::nullopt, ""},
      {"ab\xFF", 2, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0"},         // overlong
      {"\xE0\x80\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong
      {"\xED\xA0\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
      {"\xF4\x90\x80\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0"}, // beyond U+10FFFF
      {"x\xE2\x82\x41", 1, "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98\x41", 0, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xEF\xBB", 0, "incomplete utf-8 byte sequence from index 0"},
      {"ok\xF0\x9F\x98", 2, "incomplete utf-8 byte sequence from index 2"},
      {"\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      // After and across runs of eight ASCII bytes.
      {"0123456789abcde\xC3\xA9 and more", std::nullopt, ""},
      {"0123456789abcdef\xFF", 16, "invalid utf-8 sequence of 1 bytes from index 16"},
      {"0123456\xF0\x9F\x98", 7, "incomplete utf-8 byte sequence from index 7"},
      {"0123456789ab\xE2\x82\x41xyz", 12, "invalid utf-8 sequence of 2 bytes from index 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto f = utf8_fault(c.bytes);
    // Stops this test on a mismatch, so that below both optionals are known to be set whenever f
    // is.
    ASSERT_EQ(f.has_value(), c.offset.has_value());
    if (f) {
      EXPECT_EQ(f->offset, *c.offset);
      EXPECT_EQ(f->description, c.description);
    }
  }
}

// Gives each test a directory of its own, since gtest creates a new fixture object per test, and
// removes it with its contents afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp() replaces the X characters
    // in place.
    char tmpl[] = "/tmp/vesk-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(std::string_view name, std::string_view bytes) {
    std::filesystem::path p = dir_ / name;
    // The explicit length lets zero bytes through. The temporary stream closes at the end of this
    // statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  std::string load_error(const std::filesystem::path& p) {
    auto r = read_raw_config_file(p);
    return r ? "ok" : r.error().message;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, ByteOrderMarkAndEncoding) {
  EXPECT_EQ(load_error(write("empty.yaml", "")), "ok");
  // A file with nothing but the mark is as empty as one of zero bytes.
  EXPECT_EQ(load_error(write("bom.yaml", "\xEF\xBB\xBF")), "ok");
  auto with_bom = read_raw_config_file(write("bom-port.yaml", "\xEF\xBB\xBFport: 8080\n"));
  ASSERT_TRUE(with_bom) << with_bom.error().message;
  EXPECT_EQ(with_bom->port, 8080);

  // Two of the three bytes are not a mark, so they are not dropped and fail as a cut-off
  // character.
  auto p = write("short.yaml", "\xEF\xBB");
  EXPECT_EQ(load_error(p), "config file " + p.string() +
                               " is not valid UTF-8 at byte 0: incomplete utf-8 byte sequence from index 0. "
                               "Re-save the file with UTF-8 encoding.");
  // The length of 6 is needed, as a string built from the literal alone would end at the first
  // zero byte.
  p = write("utf16.yaml", std::string("\xFF\xFEp\0o\0", 6));
  EXPECT_EQ(load_error(p), "config file " + p.string() +
                               " is not valid UTF-8 at byte 0: invalid utf-8 sequence of 1 bytes from index 0. "
                               "Re-save the file with UTF-8 encoding.");
  // The offset counts from after a dropped mark.
  p = write("late.yaml", "\xEF\xBB\xBFmode: r\xE9gle\n");
  // In "mode: r" the byte E9 has index 7; with the three bytes of the mark counted it would be 10.
  EXPECT_EQ(load_error(p), "config file " + p.string() +
                               " is not valid UTF-8 at byte 7: invalid utf-8 sequence of 1 bytes from index 7. "
                               "Re-save the file with UTF-8 encoding.");
  // The loader drops one mark; YAML itself allows one more at the start of
  // the stream.
  EXPECT_EQ(load_error(write("two-boms.yaml", "\xEF\xBB\xBF\xEF\xBB\xBFport: 1")), "ok");
}

TEST_F(ConfigFileTest, ReadsFilesOfAnySizeWhole) {
  // Past the read chunk and not a multiple of it; then the same text from a
  // pipe, whose size says nothing.
  std::string text = "mixed-port: 7890\nrules:\n";
  for (int i = 0; text.size() < 200'000; ++i) text += fmt::format("  - DOMAIN-SUFFIX,site{}.example,DIRECT\n", i);
  // A last rule unlike the others shows that the tail of the file was read.
  text += "  - MATCH,LAST\n";
  auto check = [&](const ConfigResult<RawConfig>& r) {
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->rules);
    // Each line ends in a newline, and two lines, mixed-port and rules, are not rules.
    EXPECT_EQ(r->rules->size(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 2);
    EXPECT_EQ((*r->rules)[r->rules->size() - 1], "MATCH,LAST");
  };
  check(read_raw_config_file(write("large.yaml", text)));

  const auto fifo = dir_ / "pipe.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until a reader opens it, and the reader waits for a writer in
  // turn, so one thread doing both would hang. The text is also larger than the 64 KiB a Linux
  // pipe holds by default, so the two sides have to run together.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  auto from_pipe = read_raw_config_file(fifo);
  // A joinable thread must be joined before it is destroyed, or the program terminates.
  writer.join();
  check(from_pipe);
}

TEST_F(ConfigFileTest, ReadFailures) {
  auto missing = dir_ / "missing.yaml";
  EXPECT_EQ(load_error(missing),
            "failed to read config file " + missing.string() + ": No such file or directory (os error 2)");
  // Linux lets a directory be opened read-only and reports error 21 on the read, so this is a
  // different failure from the missing file.
  EXPECT_EQ(load_error(dir_), "failed to read config file " + dir_.string() + ": Is a directory (os error 21)");
  auto bad = write("bad.yaml", "port: x\n");
  // A parse error comes through as it is, without the path that read and encoding errors carry.
  EXPECT_EQ(load_error(bad), "invalid type: string \"x\", expected u16");
}

TEST_F(ConfigFileTest, LoadsOnTheBlockingPoolAndResumesOnTheCaller) {
  auto p = write("config.yaml", "mixed-port: 7890\n");
  boost::asio::io_context io;
  // The outer optional tells a load that never finished from one that finished with an error.
  std::optional<ConfigResult<RawConfig>> got;
  std::optional<ConfigResult<RawConfig>> missing;
  std::thread::id resumed_on;
  // The detached token discards the outcome of the coroutine, so the results leave through
  // variables captured by reference. These outlive the coroutine because io.run() below returns
  // only once it has finished.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got = co_await load_raw_config_file(p);
        // Taken right after the first await, to record which thread the coroutine continues on.
        resumed_on = std::this_thread::get_id();
        missing = co_await load_raw_config_file(dir_ / "nope.yaml");
      },
      boost::asio::detached);
  // Runs the coroutine on the test's own thread, which is why that thread's id is the one expected
  // below.
  io.run();
  ASSERT_TRUE(got && *got) << (got ? got->error().message : "not run");
  EXPECT_EQ((*got)->mixed_port, 7890);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  // Both halves are needed: the load has finished, and it finished with an error.
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().message, "failed to read config file " + (dir_ / "nope.yaml").string() +
                                          ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vesk::config
