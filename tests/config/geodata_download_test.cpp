/*
 * Covers the two halves of geodata fetching: working out which database files the rules and the
 * DNS policy need but the disk lacks, and downloading one file into place. The download goes
 * through a fake HTTP getter that returns a canned body or error and records its arguments, so no
 * network is used. Around it the tests check what is left on disk: a temporary file is renamed
 * over the target, failures leave the old contents alone, and stale temporaries from earlier runs
 * are swept. Credentials and query strings must stay out of the messages.
 */
#include "config/geodata_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/outbound/plain_proxy.hpp"
#include "proxy/builtin/direct_adapter.hpp"
#include "config/raw_config_fixture.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

TEST(MissingGeodataDownloads, Table) {
  test::TempDir tmp{"vesk-geodl"};
  const fs::path conf = tmp / "conf";
  fs::create_directories(conf / "vesk");
  // The default locations depend on this variable, so the expected targets in the table lie under
  // conf/vesk. That folder is still empty while the table runs, which makes every referenced
  // database count as missing.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", conf.string());
  const fs::path dir = conf / "vesk";
  const fs::path present = tmp / "present.mmdb";
  std::ofstream(present) << "x";
  GeoDataConfig g{"http://h/country", "http://h/asn", "http://h/geosite", {}, {}, {}, 24, false};

  struct Case {
    const char* what;
    std::vector<std::string_view> rules;
    std::string yaml;  // for the nameserver policy
    std::vector<GeodataDownload> expected;
  };
  // The downloads come out as country, ASN, geosite, whatever the order of the rules: the second
  // case lists GEOSITE first and still expects it last. A 'geosite:' key in the nameserver policy
  // counts without any rule.
  const std::vector<Case> cases = {
      {"nothing referenced", {"DOMAIN,a.com,DIRECT", "MATCH,DIRECT"}, "", {}},
      {"all three, in order",
       {"GEOSITE,cn,DIRECT", "IP-ASN,13335,DIRECT", "GEOIP,CN,DIRECT"},
       "",
       {{"http://h/country", dir / "Country.mmdb", "mmdb"},
        {"http://h/asn", dir / "GeoLite2-ASN.mmdb", "asn"},
        {"http://h/geosite", dir / "geosite.dat", "geosite"}}},
      {"geosite through the nameserver policy", {}, "dns: {nameserver-policy: {'geosite:cn': 1.1.1.1}}",
       {{"http://h/geosite", dir / "geosite.dat", "geosite"}}},
      {"comment lines do not count", {"# GEOIP,CN,DIRECT"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(missing_geodata_downloads(parse_ok(c.yaml), g, c.rules), c.expected);
  }

  // Files on disk are not fetched again; configured paths are used as given.
  const std::vector<std::string_view> rules = {"GEOIP,CN,DIRECT", "IP-ASN,1,DIRECT", "GEOSITE,cn,DIRECT"};
  // A geosite.mrs in the default folder satisfies the GEOSITE rule, although a download would be
  // stored as geosite.dat. The country file exists at its configured path, so only the ASN file
  // remains, aimed at its configured path even though that folder does not exist yet.
  std::ofstream(dir / "geosite.mrs") << "x";
  g.mmdb_path = present;
  g.asn_path = tmp / "asn" / "missing.mmdb";
  EXPECT_EQ(missing_geodata_downloads(RawConfig{}, g, rules),
            (std::vector<GeodataDownload>{{"http://h/asn", tmp / "asn" / "missing.mmdb", "asn"}}));
  // A configured geosite path is the only one looked at.
  g.geosite_path = tmp / "mine.dat";
  // The geosite.mrs from above is still there but no longer helps, so geosite is back on the list
  // with the configured path as its target.
  EXPECT_EQ(missing_geodata_downloads(RawConfig{}, g, rules),
            (std::vector<GeodataDownload>{{"http://h/asn", tmp / "asn" / "missing.mmdb", "asn"},
                                          {"http://h/geosite", tmp / "mine.dat", "geosite"}}));
}

// The fake fetch: the body, or an error chain; records what it was asked.
struct FakeGeodataGet {
  std::string body;
  std::optional<std::string> error;
  std::vector<std::string> urls;
  std::vector<common::OutboundProxyPtr> proxies;

  GeodataHttpGet fn() {
    // The callable keeps a pointer to the fake, which must outlive it. The lambda only forwards to
    // a static coroutine that takes its arguments by value; were the lambda a coroutine itself,
    // its capture would dangle once the closure was gone.
    return [this](std::string url, common::OutboundProxyPtr proxy) { return respond(this, std::move(url), proxy); };
  }
  static boost::asio::awaitable<std::expected<ByteBuffer, common::ContextError>> respond(
      FakeGeodataGet* self, std::string url, common::OutboundProxyPtr proxy) {
    self->urls.push_back(std::move(url));
    self->proxies.push_back(std::move(proxy));
    // Context is put in front of the cause, so "connection refused" reads as "HTTP 404: connection
    // refused".
    if (self->error) co_return std::unexpected(common::ContextError(*self->error).context("HTTP 404"));
    ByteBuffer buf;
    // The extra byte keeps the reservation above zero for an empty body.
    buf.reserve(self->body.size() + 1);
    std::memcpy(buf.tail().data(), self->body.data(), self->body.size());
    buf.commit(self->body.size());
    co_return buf;
  }
};

std::string read_geodata_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Backdates a file by the given time; a negative value puts it in the future. The ASSERT returns
// from this helper only, so the calling test would carry on after a failure.
void age_geodata_file(const fs::path& p, std::chrono::seconds by) {
  const auto when = std::chrono::system_clock::now() - by;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec ts[2];
  // Splits the nanosecond count into whole seconds and the rest, and sets access and modification
  // time alike.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

class DownloadGeodataFileTest : public test::AsyncTest {
 protected:
  std::expected<void, std::string> download(const std::string& url, const fs::path& target,
                                            common::OutboundProxyPtr proxy = nullptr) {
    return run(download_geodata_file(url, target, std::move(proxy), get_.fn()));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to allow a plain comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir tmp_{"vesk-geodl"};
  FakeGeodataGet get_;
};

TEST_F(DownloadGeodataFileTest, WritesThroughAFreshPrivateFileInMissingFolders) {
  test::LogCapture logs("info");
  get_.body = "mmdb-bytes";
  const fs::path target = tmp_ / "a" / "b" / "Country.mmdb";
  ASSERT_TRUE(download("http://user:pw@127.0.0.1:1/Country.mmdb?token=s", target).has_value());
  EXPECT_EQ(read_geodata_file(target), "mmdb-bytes");
  // The mode must be exactly 0600: readable and writable by the owner, with nothing for group or
  // others.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The fetch gets the URL whole, with user, password and token. The log line checked next shows
  // it without them.
  EXPECT_EQ(get_.urls, std::vector<std::string>{"http://user:pw@127.0.0.1:1/Country.mmdb?token=s"});
  const auto events = logs.events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      fmt::format("INFO vesk_config::geodata: auto-update: downloading {} from http://127.0.0.1:1/Country.mmdb",
                                  target.string())),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(),
                      fmt::format("INFO vesk_config::geodata: auto-update: {} updated (10 bytes)", target.string())),
            events.end());
  EXPECT_FALSE(logs.contains("token"));
  EXPECT_FALSE(logs.contains("pw@"));
  // Only the target is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "a" / "b"), fs::directory_iterator()), 1);

  // Through a proxy: named in the line and handed to the fetch.
  common::OutboundProxyPtr proxy = std::make_shared<common::PlainProxy>(
      std::make_unique<proxy::DirectAdapter>(common::AdapterType::Direct, proxy::DirectOptions{}));
  get_.body = "newer";
  ASSERT_TRUE(download("http://127.0.0.1:1/Country.mmdb", target, proxy).has_value());
  // The very same proxy object must arrive at the fetch, not just one of the same name.
  EXPECT_EQ(get_.proxies.back(), proxy);
  EXPECT_TRUE(logs.contains(fmt::format("auto-update: downloading {} from http://127.0.0.1:1/Country.mmdb via proxy "
                                        "'DIRECT'",
                                        target.string())));
  EXPECT_EQ(read_geodata_file(target), "newer");
}

TEST_F(DownloadGeodataFileTest, FailuresLeaveTheTargetAndNoTemporary) {
  const fs::path target = tmp_ / "geosite.dat";
  std::ofstream(target) << "old";

  get_.error = "connection refused";
  auto fetched = download("http://u:p@127.0.0.1:1/geosite.dat?k=v", target);
  ASSERT_FALSE(fetched.has_value());
  // The error carries the URL without credentials or query, just as the log does, followed by the
  // fetch's own chain.
  EXPECT_EQ(fetched.error(), "fetching http://127.0.0.1:1/geosite.dat: HTTP 404: connection refused");
  EXPECT_EQ(read_geodata_file(target), "old");

  // The rename fails: the target is a folder that is not empty.
  get_.error.reset();
  get_.body = "new";
  const fs::path busy = tmp_ / "busy.mmdb";
  // A rename cannot replace a folder that has something in it, so this forces a failure after the
  // body has already been written to the temporary file.
  fs::create_directories(busy / "inner");
  auto renamed = download("http://127.0.0.1:1/x", busy);
  ASSERT_FALSE(renamed.has_value());
  // The middle of the temporary's name varies from run to run, so only the text before and after
  // it is compared.
  const std::string prefix = fmt::format("atomic rename {}.", busy.string());
  EXPECT_TRUE(renamed.error().starts_with(prefix)) << renamed.error();
  EXPECT_NE(renamed.error().find(fmt::format(".tmp \u2192 {}: ", busy.string())), std::string::npos)
      << renamed.error();
  // The listing also proves that the temporary was removed after the failed rename.
  EXPECT_EQ(names(), (std::vector<std::string>{"busy.mmdb", "geosite.dat"}));

  // The folder cannot be made: a file stands where it should be.
  auto blocked = download("http://127.0.0.1:1/x", target / "sub" / "f.dat");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_EQ(read_geodata_file(target), "old");
}

TEST_F(DownloadGeodataFileTest, SweepsOnlyItsOwnStaleTemporaries) {
  const fs::path target = tmp_ / "rules.dat";
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  };
  // The ages bracket the limit: a temporary of 3601 seconds goes and one of 3500 stays. Both the
  // numbered form and the plain rules.dat.tmp are swept, but old files whose names do not fit are
  // left alone however old they are.
  const Case cases[] = {
      {"rules.dat.123.4.tmp", std::chrono::seconds(3601), false},  // a crashed writer's
      {"rules.dat.tmp", std::chrono::seconds(7200), false},
      {"rules.dat.123.5.tmp", std::chrono::seconds(3500), true},   // maybe still being written
      {"rules.dat.9.9.tmp", std::chrono::seconds(-600), true},     // dated in the future
      {"rules.tmp", std::chrono::seconds(7200), true},             // the user's own file
      {"rules.dat.x.1.tmp", std::chrono::seconds(7200), true},     // not a name of ours
      {"other.dat.1.1.tmp", std::chrono::seconds(7200), true},
  };
  for (const Case& c : cases) {
    // The unnamed stream closes at the end of this statement, so its write cannot overwrite the
    // timestamp set on the next line.
    std::ofstream(tmp_ / c.name) << "x";
    age_geodata_file(tmp_ / c.name, c.age);
  }
  get_.body = "fresh";
  // The sweep is part of an ordinary download, so no separate call is needed before the files are
  // checked.
  ASSERT_TRUE(download("http://127.0.0.1:1/rules.dat", target).has_value());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp_ / c.name), c.kept) << c.name;
  EXPECT_EQ(read_geodata_file(target), "fresh");
}

}  // namespace
}  // namespace vesk::config
