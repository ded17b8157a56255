// The steering routes of the control API against real peers, with the run
// loop started as the executable starts it and requests sent by curl:
// group selection over members behind tinyproxy and microsocks, kept in
// selector-cache.json across a restart; and repeated saves while another
// thread watches the file, read back by ruamel.yaml.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/serve_api.hpp"
#include "app/run_loop.hpp"
#include "common/async/event.hpp"
#include "common/async/runtime.hpp"
#include "common/bytes/base64.hpp"
#include "common/log/broadcast.hpp"
#include "config/raw_config_reader.hpp"
#include "config/runtime_config.hpp"
#include "interop/running_loop.hpp"
#include "dns/message.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "support/yaml_oracle.hpp"

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test thread's own namespace: fixed ports are free.
constexpr std::uint16_t kSteeringApiPort = 19092;
constexpr std::uint16_t kSteeringMixedPort = 17892;
constexpr std::uint16_t kSteeringNginxPort = 18207;
constexpr std::uint16_t kSteeringTinyproxyPort = 18081;
constexpr std::uint16_t kSteeringMicrosocksPort = 11081;
constexpr std::uint16_t kDnsMainPort = 5331;
constexpr std::uint16_t kDnsPolicyPort = 5332;
constexpr std::uint16_t kDnsFallbackPort = 5333;
constexpr std::uint16_t kDnsSilentPort = 5334;

// The condition runs on the calling thread every 5 ms. It is tested before the clock, so it runs
// at least once, and a success that arrives during the last sleep still counts.
template <class F>
bool steering_poll_until(F done, std::chrono::milliseconds guard = 20s) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One reply as api() cuts it from curl's output. When curl itself failed, the status is -1 and the
// body holds whatever curl printed.
struct SteeringAnswer {
  int status = 0;
  std::string body;
  // A body that is not JSON gives a discarded value instead of a parse exception, so tests that
  // read fields in detail assert the status first.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false); }
};

// Members are destroyed in reverse order: the run loop goes first, then its peers, then the
// directory they use, and the namespace last. Keep that order when adding members, or the loop
// could outlive something it talks to.
class SteeringInterop : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir home_{"vesk-steering"};
  std::vector<std::unique_ptr<test::ChildProcess>> peers_;
  test::RunningLoop loop_;

  // A new network namespace starts with its loopback interface down, and until it is up nothing
  // could connect to 127.0.0.1.
  void SetUp() override { ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0); }

  // The child joins peers_ before the wait, so it lives until the fixture ends and its output is
  // at hand for the failure message.
  void peer(std::vector<std::string> argv, std::uint16_t port, bool udp = false) {
    peers_.push_back(std::make_unique<test::ChildProcess>(argv));
    // UDP has no handshake to probe with, so a UDP-only peer needs a different readiness check
    // from a TCP one.
    const bool ready = udp ? test::wait_for_udp_port(port) : test::wait_for_tcp_port(port);
    ASSERT_TRUE(ready) << argv[0] << ": " << peers_.back()->output();
  }
  // Each instance answers only from the records passed in: no upstream servers and no hosts file.
  // Declaring "test" local makes an unlisted name under it NXDOMAIN instead of a forwarded
  // question. A TCP check is enough for readiness, because dnsmasq listens on TCP as well as UDP.
  void dnsmasq(std::uint16_t port, std::vector<std::string> records) {
    std::vector<std::string> argv{"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv",
                                  "--no-hosts", "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                                  "--bind-interfaces", "--pid-file=", "--local=/test/"};
    argv.insert(argv.end(), records.begin(), records.end());
    peer(std::move(argv), port);
  }

  // start_loop: the run loop over `yaml` (written to home/config.yaml
  // first when `with_file`), the control API on its port.
  void start_loop(const std::string& yaml, bool with_file = false) {
    // Without a file the path stays unset, and the loop gets the configuration as text only.
    std::optional<fs::path> path;
    if (with_file) {
      path = home_ / "config.yaml";
      // A file that already exists is kept, so a test can prepare its contents and mode
      // beforehand, as the save test does with mode 0640.
      if (!fs::exists(*path)) std::ofstream(*path) << yaml;
    }
    ASSERT_TRUE(loop_.start(yaml, home_.path(), path));
    ASSERT_TRUE(test::wait_for_tcp_port(kSteeringApiPort));
  }

  // The -w format makes curl append a newline and the status code to the body. An output of
  // "site\n200" becomes body "site" and status 200, and an empty 204 reply prints "\n204", which
  // gives an empty body.
  static SteeringAnswer api(std::string method, std::string path, std::string body = {}) {
    std::vector<std::string> argv{"curl", "-sS", "-X", method, "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", kSteeringApiPort, path));
    const auto ran = test::run_to_end(argv, 30s);
    // The last newline is the one -w added, so newlines inside the body stay part of it.
    const auto cut = ran.output.rfind('\n');
    // No HTTP status is -1, so a curl failure can't satisfy any status check, and its text shows
    // up in the assertion message.
    if (ran.status != 0 || cut == std::string::npos) return {-1, ran.output};
    return {std::stoi(ran.output.substr(cut + 1)), ran.output.substr(0, cut)};
  }
};

// ---- GET /dns/query ----

constexpr const char* kSteeringDnsConfig =
    "external-controller: 127.0.0.1:19092\n"
    "ipv6: true\n"
    "dns:\n"
    "  enable: true\n"
    "  ipv6: true\n"
    "  nameserver: ['127.0.0.1:5331']\n"
    "  fallback: ['127.0.0.1:5333']\n"
    "  nameserver-policy: {'+.policy.test': '127.0.0.1:5332'}\n"
    "  fallback-filter: {geoip: false, domain: ['+.fb.test']}\n";

// SteeringDnsView: what kdig printed for one question: the status word, the
// header flags and every record line of the three sections as
// "owner TTL TYPE data".
struct SteeringDnsView {
  // Flags and records keep the order in which they were read. The vectors are compared element by
  // element, so both sides must also agree on order.
  std::string status;
  std::vector<std::string> flags;
  std::vector<std::string> records;
};

// Asks the upstream directly, bypassing the run loop, and parses kdig's text line by line. With
// +retry=0 a lost question is not sent again.
SteeringDnsView steering_kdig_view(std::uint16_t port, const std::string& name, const std::string& type) {
  const auto ran = test::run_to_end({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+retry=0", name, type}, 30s);
  SteeringDnsView view;
  std::istringstream lines(ran.output);
  std::string line;
  bool in_section = false;
  while (std::getline(lines, line)) {
    // "status: " has 8 characters, so the word starts at `at + 8` and runs to the next semicolon:
    // "status: NOERROR; id: 7" gives "NOERROR".
    if (const auto at = line.find("status: "); at != std::string::npos && line.starts_with(";; ->>HEADER<<-"))
      view.status = line.substr(at + 8, line.find(';', at) - at - 8);
    // The prefix has 10 characters and the flags end at the first semicolon, so ";; Flags: qr aa
    // rd; QUERY: 1" gives qr, aa and rd.
    if (line.starts_with(";; Flags: ")) {
      std::istringstream words(line.substr(10, line.find(';', 10) - 10));
      for (std::string w; words >> w;) view.flags.push_back(w);
    }
    // This test has to come before the next one, since section headings also start with ";;" and
    // would otherwise close the section they open.
    if (line == ";; ANSWER SECTION:" || line == ";; AUTHORITY SECTION:" || line == ";; ADDITIONAL SECTION:") {
      in_section = true;
      continue;
    }
    // A blank line or any other ";;" line ends the section, which also keeps the question section
    // out of the records.
    if (line.empty() || line.starts_with(";;")) {
      in_section = false;
      continue;
    }
    if (!in_section) continue;
    // owner, TTL, class, type, data: tab separated, data trimmed.
    std::istringstream fields(line);
    std::string owner, ttl, klass, rtype;
    fields >> owner >> ttl >> klass >> rtype;
    // The rest of the line is taken whole, because the data may contain spaces, as in the TXT
    // string "hello world". Reading it word by word would cut it there.
    std::string data;
    std::getline(fields, data);
    const auto first = data.find_first_not_of(" \t");
    const auto last = data.find_last_not_of(" \t");
    data = first == std::string::npos ? "" : data.substr(first, last - first + 1);
    // The class was read only to get past it; the view leaves it out.
    view.records.push_back(fmt::format("{} {} {} {}", owner, ttl, rtype, data));
  }
  return view;
}

// ours: the same view of our answer document.
SteeringDnsView steering_our_view(const nlohmann::json& doc) {
  // DNS response codes as the words kdig prints. A code outside this table makes at() throw, which
  // fails the test.
  static const std::map<int, std::string> kStatus{{0, "NOERROR"}, {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {5, "REFUSED"}};
  SteeringDnsView view;
  view.status = kStatus.at(doc["Status"].get<int>());
  // The order has to be the one in which kdig prints its flags. QR and AA are not in the list, so
  // the caller removes them from kdig's side.
  for (const char* flag : {"TC", "RD", "RA", "AD", "CD"})
    if (doc[flag].get<bool>()) {
      std::string lower(flag);
      // Plain arithmetic on capital letters ('T' - 'A' + 'a' is 't'), valid because the list above
      // holds nothing else.
      for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
      view.flags.push_back(lower);
    }
  // An absent section is skipped. The contains() check is required, since operator[] on a const
  // JSON object must not be given a missing key.
  for (const char* section : {"Answer", "Authority", "Additional"})
    if (doc.contains(section))
      for (const auto& r : doc[section])
        view.records.push_back(fmt::format(
            "{} {} {} {}", r["name"].get<std::string>(), r["TTL"].get<std::uint32_t>(),
            dns::record_type_name(static_cast<dns::RecordType>(r["type"].get<std::uint16_t>())),
            r["data"].get<std::string>()));
  return view;
}

// Each question goes to the API and then, through kdig, to the upstream that should have been
// chosen. Both replies are reduced to the same view, so status, flags, TTLs and record text are
// compared together.
TEST_F(SteeringInterop, DnsQueryMatchesKdigAndTellsFailuresApart) {
  // The two names at the end also exist on another instance with different text, so the answer
  // itself reveals which upstream was used. The TXT record with a space and a quote checks
  // escaping, and type 65 (HTTPS) is given as raw hex.
  dnsmasq(kDnsMainPort, {"--host-record=a.main.test,10.1.2.3,fd00::3", "--host-record=four.main.test,10.1.2.4",
                         "--txt-record=txt.main.test,hello world,x\"y", "--mx-host=main.test,mail.main.test,10",
                         "--srv-host=_sip._udp.main.test,sip.main.test,5060,0,5",
                         "--caa-record=main.test,0,issue,letsencrypt.org",
                         "--dns-rr=svc.main.test,65,000100000100060268320268330004000401020304",
                         "--txt-record=txt.policy.test,from main", "--txt-record=x.fb.test,from main"});
  dnsmasq(kDnsPolicyPort, {"--txt-record=txt.policy.test,from policy"});
  dnsmasq(kDnsFallbackPort, {"--txt-record=x.fb.test,from fallback"});
  start_loop(kSteeringDnsConfig);

  // Other types: the whole response, as kdig sees it from the upstream the
  // resolver picks.
  struct Row {
    // `upstream` is the port kdig asks, and so states which server the resolver is expected to
    // pick for the name.
    const char* name;
    const char* type;
    std::uint16_t upstream;
  };
  const Row rows[] = {
      {"txt.main.test", "TXT", kDnsMainPort},      {"main.test", "MX", kDnsMainPort},
      {"_sip._udp.main.test", "SRV", kDnsMainPort}, {"main.test", "CAA", kDnsMainPort},
      {"svc.main.test", "HTTPS", kDnsMainPort},     {"nothing.main.test", "TXT", kDnsMainPort},
      {"txt.policy.test", "TXT", kDnsPolicyPort},   {"x.fb.test", "TXT", kDnsFallbackPort},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.name, row.type));
    const SteeringAnswer got = api("GET", fmt::format("/dns/query?name={}&type={}", row.name, row.type));
    ASSERT_EQ(got.status, 200) << got.body;
    const SteeringDnsView theirs = steering_kdig_view(row.upstream, row.name, row.type);
    const SteeringDnsView mine = steering_our_view(got.json());
    EXPECT_EQ(mine.status, theirs.status);
    // For example "qr aa rd ra" becomes "rd ra", since our view has no entry for qr or aa.
    std::vector<std::string> their_flags;
    for (const std::string& f : theirs.flags)
      if (f != "qr" && f != "aa") their_flags.push_back(f);
    EXPECT_EQ(mine.flags, their_flags);
    EXPECT_EQ(mine.records, theirs.records);
    // An empty status means no header line was found in kdig's output, so there was nothing to
    // compare with.
    EXPECT_FALSE(theirs.status.empty());
  }

  // A and AAAA through the resolver: TTL 60, the family asked, NXDOMAIN as 3.
  struct AddressRow {
    const char* query;
    std::string answer;  // "" for none
    int status;
  };
  // four.main.test has only an IPv4 address, so asking for AAAA gives status 0 with no answer,
  // while a name that does not exist gives 3. The first row omits the type and gets an A record;
  // the second shows that a lower-case type is accepted.
  const AddressRow address_rows[] = {
      {"name=a.main.test", "10.1.2.3", 0},
      {"name=a.main.test&type=aaaa", "fd00::3", 0},
      {"name=four.main.test&type=AAAA", "", 0},
      {"name=gone.main.test&type=A", "", 3},
  };
  for (const AddressRow& row : address_rows) {
    SCOPED_TRACE(row.query);
    const SteeringAnswer got = api("GET", std::string("/dns/query?") + row.query);
    ASSERT_EQ(got.status, 200) << got.body;
    const auto doc = got.json();
    EXPECT_EQ(doc["Status"], row.status);
    if (row.answer.empty()) {
      // Having no records means the key is absent, not that it holds an empty array.
      EXPECT_FALSE(doc.contains("Answer")) << got.body;
    } else {
      ASSERT_TRUE(doc.contains("Answer")) << got.body;
      ASSERT_EQ(doc["Answer"].size(), 1u) << got.body;
      EXPECT_EQ(doc["Answer"][0]["data"], row.answer);
      EXPECT_EQ(doc["Answer"][0]["TTL"], 60);
    }
  }

  // A silent upstream: the lookup fails (SERVFAIL), nothing is answered.
  peer({"socat", "-u", fmt::format("UDP4-RECV:{},bind=127.0.0.1", kDnsSilentPort), "/dev/null"}, kDnsSilentPort,
       /*udp=*/true);
  const std::string silent = "external-controller: 127.0.0.1:19092\n"
                             "dns: {enable: true, nameserver: ['127.0.0.1:5334']}\n";
  // The configuration is replaced in the running loop, with the document sent as base64 inside
  // JSON. It keeps the same controller address, so the next request finds the API where it was.
  const SteeringAnswer put = api("PUT", "/configs", nlohmann::json{{"payload", common::base64_encode(silent)}}.dump());
  ASSERT_EQ(put.status, 204) << put.body;
  const SteeringAnswer failed = api("GET", "/dns/query?name=a.main.test");
  // A failed lookup is still HTTP 200; the failure shows only in the Status field of the body.
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.json()["Status"], 2);
  EXPECT_FALSE(failed.json().contains("Answer"));
}

// ---- selection ----

std::string steering_selection_config() {
  // Doubled braces come out of fmt as single ones. The five ports fill the single placeholders in
  // order: mixed, API, tinyproxy, microsocks, nginx.
  return fmt::format(
      "mixed-port: {}\nexternal-controller: 127.0.0.1:{}\n"
      "proxies:\n"
      "  - {{name: tiny, type: http, server: 127.0.0.1, port: {}}}\n"
      "  - {{name: micro, type: socks5, server: 127.0.0.1, port: {}}}\n"
      "proxy-groups:\n"
      "  - {{name: sel, type: select, proxies: [tiny, micro]}}\n"
      "  - {{name: fb, type: fallback, proxies: [tiny, micro], url: 'http://127.0.0.1:{}/generate_204', "
      "interval: 300}}\n"
      "rules: ['MATCH,sel']\n",
      kSteeringMixedPort, kSteeringApiPort, kSteeringTinyproxyPort, kSteeringMicrosocksPort, kSteeringNginxPort);
}

// Choices are made over the API, exercised with real requests, checked in the cache file and then
// looked for again after a restart. The steps build on each other, so their order matters.
TEST_F(SteeringInterop, SelectionThroughRealMembersSurvivesARestart) {
  // Mode 0755 lets a peer that runs under another user enter the directory.
  fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  test::write_nginx_conf(home_.path(), fmt::format("server {{ listen 127.0.0.1:{}; location = /generate_204 {{ "
                                                   "return 204; }} location / {{ return 200 'site'; }} }}",
                                                   kSteeringNginxPort));
  peer(test::nginx_argv(home_.path()), kSteeringNginxPort);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // tinyproxy reads it.
  std::ofstream(home_ / "tinyproxy.conf") << "Port " << kSteeringTinyproxyPort
                                          << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Info\n";
  peer({"tinyproxy", "-d", "-c", (home_ / "tinyproxy.conf").string()}, kSteeringTinyproxyPort);
  peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kSteeringMicrosocksPort)}, kSteeringMicrosocksPort);
  start_loop(steering_selection_config());
  // start_loop() waits only for the API port, so the proxy port needs its own wait before the
  // first fetch.
  ASSERT_TRUE(test::wait_for_tcp_port(kSteeringMixedPort));

  // fetch: a page through the mixed port (whose rule sends it to "sel").
  const auto fetch = [&](std::string_view page) {
    const auto ran = test::run_to_end({"curl", "-sS", "-x", fmt::format("http://127.0.0.1:{}", kSteeringMixedPort),
                                       fmt::format("http://127.0.0.1:{}/{}", kSteeringNginxPort, page)},
                                      30s);
    EXPECT_EQ(ran.output, "site") << page;
  };
  // With nothing chosen yet, a select group stands on its first member.
  EXPECT_EQ(api("GET", "/proxies/sel").json()["now"], "tiny");
  fetch("via-tiny");

  EXPECT_EQ(api("PUT", "/proxies/sel", R"({"name":"micro"})").status, 204);
  EXPECT_EQ(api("GET", "/proxies/sel").json()["now"], "micro");
  fetch("via-micro-1");
  // A fallback group accepts a choice as well; it is then reported as "fixed", which is checked
  // after the restart.
  EXPECT_EQ(api("PUT", "/proxies/fb", R"({"name":"micro"})").status, 204);
  // An unknown member in a known group is 400, while an unknown group is 404.
  const SteeringAnswer wrong = api("PUT", "/proxies/sel", R"({"name":"nope"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"message":"Selector update error: Proxy error: proxy not exist"})");
  EXPECT_EQ(api("PUT", "/proxies/nope", R"({"name":"micro"})").status, 404);

  const fs::path cache = home_ / "selector-cache.json";
  // The file is opened afresh on each call. If it is missing or half written, the parse gives a
  // discarded value, which equals nothing, so the polling simply goes on.
  const auto stored = [&] {
    std::ifstream in(cache);
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  };
  // The comparison covers the whole object, so the two refused requests above must have left no
  // entry behind.
  const nlohmann::json both{{"fb", "micro"}, {"sel", "micro"}};
  // Polled, so that the test does not depend on the file being written by the time the PUT is
  // answered.
  EXPECT_TRUE(steering_poll_until([&] { return stored() == both; })) << stored().dump();

  // A new process finds both choices.
  loop_.stop();
  // The configuration is the same and names no choice, so "micro" can only come from the cache;
  // without it the group would stand on "tiny" again.
  start_loop(steering_selection_config());
  ASSERT_TRUE(test::wait_for_tcp_port(kSteeringMixedPort));
  EXPECT_EQ(api("GET", "/proxies/sel").json()["now"], "micro");
  EXPECT_EQ(api("GET", "/proxies/fb").json()["fixed"], "micro");
  fetch("via-micro-2");

  // Released: the fallback group chooses by health again, and says so.
  EXPECT_EQ(api("DELETE", "/proxies/fb").status, 204);
  EXPECT_FALSE(api("GET", "/proxies/fb").json().contains("fixed"));
  // A select group can't be released this way: the request is answered with an error message, and
  // the choice is then changed by PUT.
  EXPECT_EQ(api("DELETE", "/proxies/sel").body, R"({"message":"Body invalid"})");

  // Back to tinyproxy.
  EXPECT_EQ(api("PUT", "/proxies/sel", R"({"name":"tiny"})").status, 204);
  fetch("via-tiny-again");
}

// ---- save ----

TEST_F(SteeringInterop, SavesNeverLeaveTheFileMissingAndReadBack) {
  const std::string yaml = fmt::format("external-controller: 127.0.0.1:{}\nmode: rule\nrules: ['MATCH,DIRECT']\n",
                                       kSteeringApiPort);
  const fs::path path = home_ / "config.yaml";
  std::ofstream(path) << yaml;
  // Set explicitly because the umask influences the mode of a newly created file. A save that made
  // a new file without carrying the mode over would show up in the check at the end.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  start_loop(yaml, /*with_file=*/true);
  // Changes the running configuration only through the API, so the saves have something to write
  // that the original file lacks.
  ASSERT_EQ(api("PATCH", "/configs", R"({"mode":"Global","log-level":"Warning"})").status, 204);

  std::atomic<bool> watching{true};
  std::atomic<int> missing{0};
  std::atomic<int> looks{0};
  // Looks at the path without pause while the main thread saves. A save that removed the file
  // before putting the new one in place would leave a gap in which stat() fails.
  std::thread watcher([&] {
    struct stat st {};
    while (watching) {
      if (::stat(path.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  constexpr int kSaves = 20;
  for (int i = 0; i < kSaves; ++i) {
    const SteeringAnswer saved = api("POST", "/api/config/save");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"message":"config saved"})");
  }
  watching = false;
  watcher.join();
  EXPECT_EQ(missing, 0);
  // More looks than saves shows that the watcher was really running; without that, a count of zero
  // missing files would prove little.
  EXPECT_GT(looks, kSaves);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::exists(home_ / "config.yaml.bak"));
  // An independent YAML reader checks the file, so the test does not rely on our own parser
  // accepting what our own writer produced.
  const test::OracleRun read = test::run_yaml_oracle({path.string()});
  ASSERT_EQ(read.status, 0) << read.out;
  // The output names the type of each scalar, so this checks that the value is a string as well as
  // its text. The mode was sent as "Global" and is written in lower case, while the log level
  // keeps its capital.
  EXPECT_NE(read.out.find(R"([{"str":"mode"},{"str":"global"}])"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find(R"([{"str":"log-level"},{"str":"Warning"}])"), std::string::npos) << read.out;
  EXPECT_EQ(api("GET", "/configs").json()["log-level"], "Warning");
}

}  // namespace
}  // namespace vesk
