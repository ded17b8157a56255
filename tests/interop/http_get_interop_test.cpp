// http_get against nginx on 127.0.0.1: static bodies, redirects that nginx
// writes (relative and absolute, 301/302/307, to another port), 304, a 404
// page, and a chunked body; and the same downloads through microsocks and
// tinyproxy as the download proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/outbound/plain_proxy.hpp"
#include "config/internal_http/http_get.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/http/http_adapter.hpp"
#include "proxy/socks5/socks5_adapter.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

// Runs http_get end to end against one nginx process with three listeners: a main plain server, a
// second plain port that echoes request headers, and a TLS server. SetUp writes the files and the
// configuration, starts nginx and waits for all three ports. Tests then go through get, which runs
// the coroutine and turns the result into either a body or an error text that can be compared
// directly. The fixture keeps the 404 page and the binary it wrote to disk, so downloads are
// checked against their source. Proxy servers are started only by the test that uses them.
constexpr std::uint16_t kMainPort = 8080;
constexpr std::uint16_t kOtherPort = 8081;
constexpr std::uint16_t kTlsPort = 8443;
constexpr std::uint16_t kHttpGetInteropMicrosocksPort = 11080;
constexpr std::uint16_t kHttpGetInteropTinyproxyPort = 18080;

// raw_response: the bytes nginx answers to `request` on `port`, read to close.
std::string raw_response(std::uint16_t port, const std::string& request) {
  // A plain socket bypasses http_get, so the caller sees the headers and chunk framing exactly as
  // nginx sent them.
  const int fd = test::connect_loopback(port);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // Ends when the server closes the connection or a read fails. The request should therefore carry
  // "Connection: close", or a kept-alive connection would hold the loop until nginx gives up on
  // it.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

class HttpGetNginx : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  test::TempDir tmp{"vesk-http-get"};
  // Initialised from tmp, so it has to stay declared after it.
  fs::path dir = tmp.path();
  std::string page_404;
  std::vector<std::uint8_t> binary;

  void SetUp() override {
    // Loopback is down in a new network namespace, and every listener below binds to 127.0.0.1.
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    fs::create_directories(dir / "www");
    std::ofstream(dir / "www" / "static.txt") << "static body\n";
    // Ten lines of 33 characters and fifty of 34 make 2,030, well beyond the 200 that the 404
    // error text quotes.
    for (int i = 0; i < 60; ++i) page_404 += fmt::format("line {} of a long not-found page. ", i);
    std::ofstream(dir / "www" / "404.html") << page_404;
    // nginx rewrites each 'a' to 'e' on the way out; the closing "end" has no 'a' and must arrive
    // unchanged.
    std::ofstream(dir / "www" / "vowels.txt") << std::string(50'000, 'a') << "end";
    // 3,145,735 bytes: reading in power-of-two blocks from 8 bytes to 1 MiB leaves a short last
    // piece of 7.
    binary = test::pattern_bytes(3 * 1024 * 1024 + 7);
    std::ofstream(dir / "www" / "blob.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(binary.data()), static_cast<std::streamsize>(binary.size()));

    const std::string temp = dir.string();
    const auto& fx = test::TlsFixtures::get();
    // With absolute_redirect off nginx sends the Location as written, so /r301 answers with a bare
    // path and /r307 with the relative reference "r301". The error_page line has no "=" and so
    // keeps status 404 while sending the page as the body.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log stderr info;\nevents {}\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << temp << ";\n  proxy_temp_path " << temp << ";\n"
        << "  fastcgi_temp_path " << temp << ";\n  uwsgi_temp_path " << temp << ";\n"
        << "  scgi_temp_path " << temp << ";\n"
        << "  server {\n    listen 127.0.0.1:" << kMainPort << ";\n"
        << "    root " << (dir / "www").string() << ";\n"
        << "    error_page 404 /404.html;\n"
        << "    location = /r301 { absolute_redirect off; return 301 /static.txt; }\n"
        << "    location = /r302 { return 302 http://127.0.0.1:" << kMainPort << "/static.txt; }\n"
        << "    location = /r307 { absolute_redirect off; return 307 r301; }\n"
        << "    location = /away { return 302 http://127.0.0.1:" << kOtherPort << "/echo; }\n"
        << "    location = /echo { return 200 \"auth=[$http_authorization] cookie=[$http_cookie] "
           "keep=[$http_x_keep]\"; }\n"
        << "    location = /same { absolute_redirect off; return 302 /echo; }\n"
        << "    location = /not-modified { return 304; }\n"
        // The substitution drops the length, so nginx sends the body chunked.
        << "    location = /vowels.txt { sub_filter 'a' 'e'; sub_filter_once off; sub_filter_types *; }\n"
        << "  }\n"
        << "  server {\n    listen 127.0.0.1:" << kTlsPort << " ssl;\n"
        << "    ssl_certificate " << fx.path("ip_chain.pem").string() << ";\n"
        << "    ssl_certificate_key " << fx.path("ip.key").string() << ";\n"
        << "    root " << (dir / "www").string() << ";\n"
        << "    location = /away { return 302 http://127.0.0.1:" << kOtherPort << "/echo; }\n"
        << "    location = /same { absolute_redirect off; return 302 /static.txt; }\n"
        << "  }\n"
        << "  server {\n    listen 127.0.0.1:" << kOtherPort << ";\n"
        << "    location = /echo { return 200 \"auth=[$http_authorization] cookie=[$http_cookie] "
           "keep=[$http_x_keep]\"; }\n"
        << "  }\n}\n";
    // Built only now because nginx reads its configuration at start. The "-e stderr" option sends
    // messages from before the configuration is read to the captured output as well.
    nginx_.emplace(std::vector<std::string>{"nginx", "-e", "stderr", "-p", dir.string(), "-c",
                                            (dir / "nginx.conf").string()});
    ASSERT_TRUE(test::wait_for_tcp_port(kMainPort)) << nginx_->output();
    ASSERT_TRUE(test::wait_for_tcp_port(kOtherPort)) << nginx_->output();
    ASSERT_TRUE(test::wait_for_tcp_port(kTlsPort)) << nginx_->output();
  }
  // Drops the proxies first and nginx after them, while the directory and the namespace they use
  // still exist.
  void TearDown() override {
    peers_.clear();
    nginx_.reset();
  }

  // start_peer runs a proxy server until the test ends.
  void start_peer(std::vector<std::string> argv, std::uint16_t port) {
    // Stored before the wait so that the failure message can quote the process's output.
    peers_.push_back(std::make_unique<test::ChildProcess>(argv));
    ASSERT_TRUE(test::wait_for_tcp_port(port)) << argv[0] << " did not start: " << peers_.back()->output();
  }

  std::expected<std::string, std::string> get(std::string url, std::vector<HttpHeader> headers = {},
                                              HttpGetOptions options = {}, common::OutboundProxyPtr proxy = nullptr) {
    // The order of arguments differs: http_get takes the proxy before the options, while this
    // helper puts it last so that most calls can leave it out.
    auto result = run(http_get(std::move(url), std::move(headers), std::move(proxy), std::move(options)));
    if (!result) return std::unexpected(result.error().chain());
    // The view refers to data held by result, so it is copied into a string before result goes
    // away.
    return std::string(result->view());
  }
  static std::string url(std::string_view path, std::uint16_t port = kMainPort) {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }

 private:
  std::optional<test::ChildProcess> nginx_;
  std::vector<std::unique_ptr<test::ChildProcess>> peers_;
};

TEST_F(HttpGetNginx, StaticBodiesAndRedirects) {
  EXPECT_EQ(get(url("/static.txt")), "static body\n");
  // A static file is looked up by path alone, so the query does not change the body, and a
  // fragment is never part of an HTTP request target.
  const auto blob = get(url("/blob.bin?v=1#top"));
  ASSERT_TRUE(blob);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(*blob == std::string(binary.begin(), binary.end()));
  // /r307 takes two hops: "r301" resolves against /r307 to /r301, which then leads to /static.txt.
  for (const char* path : {"/r301", "/r302", "/r307"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(url(path)), "static body\n");
  }
}

TEST_F(HttpGetNginx, CredentialsStayWithTheirOrigin) {
  const std::vector<HttpHeader> headers = {{"Authorization", "Bearer t0ken"}, {"Cookie", "c=1"}, {"X-Keep", "k"}};
  EXPECT_EQ(get(url("/same"), headers), "auth=[Bearer t0ken] cookie=[c=1] keep=[k]");
  // /same stays on port 8080, while /away moves to 8081 and so to another origin. nginx prints an
  // absent header as an empty value, so "[]" shows that the credentials were dropped, while X-Keep
  // still travels.
  EXPECT_EQ(get(url("/away"), headers), "auth=[] cookie=[] keep=[k]");
}

TEST_F(HttpGetNginx, StatusErrors) {
  // A 304 carries no Location here, and http_get reports that as an error instead of returning an
  // empty body.
  EXPECT_EQ(get(url("/not-modified")), std::unexpected("HTTP 304 redirect without Location header"));
  EXPECT_EQ(get(url("/missing")), std::unexpected("HTTP 404: " + page_404.substr(0, 200)));
}

TEST_F(HttpGetNginx, ChunkedBody) {
  // nginx does send this one chunked.
  const auto raw = raw_response(kMainPort, "GET /vowels.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Guards the next check: if nginx sent a Content-Length instead, the download would pass without
  // decoding a single chunk.
  ASSERT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw.substr(0, 300);
  EXPECT_EQ(get(url("/vowels.txt")), std::string(50'000, 'e') + "end");
}

TEST_F(HttpGetNginx, HttpsWithTheTestRoot) {
  HttpGetOptions trusted;
  trusted.additional_roots = {test::TlsFixtures::get().read("ca.der")};
  const auto tls_url = [](std::string_view path) { return fmt::format("https://127.0.0.1:{}{}", kTlsPort, path); };
  const auto body = get(tls_url("/static.txt"), {}, trusted);
  EXPECT_EQ(body, "static body\n");
  // The bare path resolves against the https URL, so the second hop is TLS again and needs the
  // extra root too.
  EXPECT_EQ(get(tls_url("/same"), {}, trusted), "static body\n");
  // https to http on another port is another origin.
  EXPECT_EQ(get(tls_url("/away"), {{"Authorization", "Bearer t0ken"}}, trusted), "auth=[] cookie=[] keep=[]");
  // Without the test root the server's chain is not trusted.
  const auto untrusted = get(tls_url("/static.txt"));
  // Must stop the test here, since error() may only be read when there is no value.
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("TLS handshake to 127.0.0.1: ")) << untrusted.error();
}

TEST_F(HttpGetNginx, ThroughMicrosocksAndTinyproxy) {
  // tinyproxy drops its privileges and still reads its configuration here.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // tinyproxy has no ConnectPort line and so allows tunnels to any port, including the three that
  // nginx uses. The BasicAuth line makes it turn away clients without credentials, which the last
  // check depends on.
  std::ofstream(dir / "tinyproxy.conf") << "Port " << kHttpGetInteropTinyproxyPort
                                        << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                           "BasicAuth alice secret\nLogLevel Info\n";
  // The -d option keeps tinyproxy in the foreground, so the process that ChildProcess started is
  // the server itself.
  start_peer({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, kHttpGetInteropTinyproxyPort);
  start_peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kHttpGetInteropMicrosocksPort)}, kHttpGetInteropMicrosocksPort);

  const auto dialer = std::make_shared<proxy::DefaultTcpDialer>();
  const common::OutboundProxyPtr socks = std::make_shared<common::PlainProxy>(std::make_unique<proxy::Socks5Adapter>(
      proxy::Socks5AdapterOptions{.name = "socks", .server = "127.0.0.1", .port = kHttpGetInteropMicrosocksPort, .dialer = dialer}));
  // These credentials have to match the BasicAuth line written above, or each download through
  // this member would be refused like the one at the end.
  const common::OutboundProxyPtr http = std::make_shared<common::PlainProxy>(std::make_unique<proxy::HttpAdapter>(
      proxy::HttpAdapterOptions{.name = "http",
                                .server = "127.0.0.1",
                                .port = kHttpGetInteropTinyproxyPort,
                                .dialer = dialer,
                                .credentials = proxy::ProxyCredentials{"alice", "secret"}}));
  HttpGetOptions trusted;
  trusted.additional_roots = {test::TlsFixtures::get().read("ca.der")};
  const std::string blob(binary.begin(), binary.end());
  for (const auto& proxy : {socks, http}) {
    SCOPED_TRACE(proxy->name());
    const auto got = get(url("/blob.bin"), {}, {}, proxy);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == blob);
    // Each redirect hop is a new dial through the proxy; credentials still
    // stay with their origin.
    EXPECT_EQ(get(url("/r307"), {}, {}, proxy), "static body\n");
    // Both hops connect to the same proxy address, so the origin has to be judged by the URL, 8080
    // against 8081, and not by the peer of the socket.
    EXPECT_EQ(get(url("/away"), {{"Authorization", "Bearer t0ken"}, {"X-Keep", "k"}}, {}, proxy),
              "auth=[] cookie=[] keep=[k]");
    EXPECT_EQ(get(url("/vowels.txt"), {}, {}, proxy), std::string(50'000, 'e') + "end");
    // TLS runs end to end through the proxy's tunnel.
    EXPECT_EQ(get(fmt::format("https://127.0.0.1:{}/same", kTlsPort), {}, trusted, proxy), "static body\n");
  }
  // A refused tunnel names the proxy.
  const common::OutboundProxyPtr anonymous = std::make_shared<common::PlainProxy>(std::make_unique<proxy::HttpAdapter>(
      proxy::HttpAdapterOptions{.name = "no-creds", .server = "127.0.0.1", .port = kHttpGetInteropTinyproxyPort, .dialer = dialer}));
  // The same tinyproxy as before but without credentials, so the tunnel is refused before nginx
  // sees a request. Only the start of the text is compared, which must carry the member's name.
  const auto refused = get(url("/static.txt"), {}, {}, anonymous);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("dial via proxy 'no-creds': ")) << refused.error();
}

}  // namespace
}  // namespace vesk::config
