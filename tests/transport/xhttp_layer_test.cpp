// XhttpLayer: its checks in order, and the requests it sends (URI, field
// order, Referer padding) as the in-process nghttp2 server receives them.
#include "transport/xhttp_layer.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "support/async_test.hpp"
#include "support/h2_server.hpp"
#include "support/io_error_expect.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Checks how settings become a request, first through build_xhttp_request alone with no I/O, then
// by connecting an XhttpLayer to the test server and comparing what arrived. The settings start
// from this helper's defaults, so a case states only the fields it is about. The fixture tests run
// each connect to its end on io_ before looking at the captured request or reading the stream. The
// last part opens a stream the same way and hands both of its ends to the shared StreamContract
// suite.
XhttpSettings xhttp_layer_base(std::string path = "/x", std::vector<std::string> hosts = {"vesk.test"}) {
  XhttpSettings s;
  s.path = std::move(path);
  s.hosts = std::move(hosts);
  return s;
}

// Each call changes a fresh copy of the defaults and returns it by value, so table rows can build
// their settings inline without affecting one another.
template <class F>
XhttpSettings xhttp_layer_with(F change) {
  XhttpSettings s = xhttp_layer_base();
  change(s);
  return s;
}

// The first three rows also have no hosts yet expect a path error, which pins the path checks
// ahead of the hosts check.
TEST(XhttpRequest, ChecksInOrder) {
  struct Case {
    const char* name;
    XhttpSettings settings;
    const char* error;
  };
  // The limits are probed one step past the edge: 65 headers against 64, and 65537 against 65536.
  // The valid x-ok comes before "x bad" so that the message has to name the offending entry, not
  // the first. The NUL value is built with its length, 3, because a plain literal would stop at
  // the NUL. The host a|b gets past the byte check and fails only as a URI, hence its different
  // prefix.
  const Case cases[] = {
      {"path without slash (and no hosts)", xhttp_layer_base("x", {}), "xhttp: path must start with '/'"},
      {"space in the path", xhttp_layer_base("/a b", {}), "xhttp: path contains whitespace or control bytes"},
      {"DEL in the path", xhttp_layer_base("/a\x7f", {}), "xhttp: path contains whitespace or control bytes"},
      {"no hosts", xhttp_layer_base("/x", {}), "xhttp: hosts must not be empty"},
      {"an empty host", xhttp_layer_base("/x", {"ok.test", ""}), "xhttp: host contains whitespace or control bytes"},
      {"a host with a tab", xhttp_layer_base("/x", {"a\tb"}), "xhttp: host contains whitespace or control bytes"},
      {"65 extra headers", xhttp_layer_with([](XhttpSettings& s) { s.extra_headers.assign(65, {"x-a", "1"}); }),
       "xhttp: too many extra headers (65, max 64)"},
      {"header name with a space", xhttp_layer_with([](XhttpSettings& s) { s.extra_headers = {{"x-ok", "1"}, {"x bad", "2"}}; }),
       "xhttp: invalid extra header name x bad"},
      {"empty header name", xhttp_layer_with([](XhttpSettings& s) { s.extra_headers = {{"", "1"}}; }),
       "xhttp: invalid extra header name "},
      {"CR in a value", xhttp_layer_with([](XhttpSettings& s) { s.extra_headers = {{"X-Split", "a\r\nb: c"}}; }),
       "xhttp: invalid value for extra header X-Split"},
      {"NUL in a value", xhttp_layer_with([](XhttpSettings& s) { s.extra_headers = {{"x-nul", std::string("a\0b", 3)}}; }),
       "xhttp: invalid value for extra header x-nul"},
      {"another mode", xhttp_layer_with([](XhttpSettings& s) { s.mode = "packet-up"; }),
       "xhttp: unsupported mode packet-up; only 'stream-one' is implemented"},
      {"scheme in capitals", xhttp_layer_with([](XhttpSettings& s) { s.scheme = "HTTPS"; }),
       "xhttp: unsupported scheme HTTPS; expected 'http' or 'https'"},
      {"padding 5..1", xhttp_layer_with([](XhttpSettings& s) { s.x_padding_bytes = {{5, 1}}; }),
       "xhttp: invalid x_padding_bytes: min (5) cannot exceed max (1)"},
      {"padding 0..65537", xhttp_layer_with([](XhttpSettings& s) { s.x_padding_bytes = {{0, 65537}}; }),
       "xhttp: x_padding_bytes max (65537) exceeds 65536"},
      {"a host the URI refuses", xhttp_layer_base("/x", {"a|b"}), "xhttp: invalid request config: invalid uri character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = build_xhttp_request(c.settings);
    // An ASSERT, because the next lines read error(), which needs a failed result.
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind(), common::TransportError::Kind::Config);
    EXPECT_EQ(head.error().text(), c.error);
  }
  // The accepted side of the same rules: the mode is matched without regard to case, and 65536 is
  // still allowed, also as both ends of the range.
  for (const auto& ok : {xhttp_layer_with([](XhttpSettings& s) { s.mode = "Stream-One"; }),
                         xhttp_layer_with([](XhttpSettings& s) { s.scheme = "https"; }),
                         xhttp_layer_with([](XhttpSettings& s) { s.x_padding_bytes = {{65536, 65536}}; })}) {
    EXPECT_TRUE(build_xhttp_request(ok));
  }
}

// Both ends of the range are inclusive, so 5..8 has four possible lengths. If they are equally
// likely, 200 draws miss one of them with a chance of about 4 * 0.75^200, or 4e-25.
TEST(XhttpRequest, PaddingLengthCoversItsRange) {
  const XhttpSettings s = xhttp_layer_with([](XhttpSettings& x) { x.x_padding_bytes = {{5, 8}}; });
  std::set<std::size_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto head = build_xhttp_request(s);
    ASSERT_TRUE(head);
    // The default content-type comes first and the Referer second; the size has to hold before
    // index 1 is read.
    ASSERT_EQ(head->headers.size(), 2u);
    const std::string& referer = head->headers[1].second;
    // The configured path is /x, so the slash before the query was added by the builder.
    const std::string prefix = "http://vesk.test/x/?x_padding=";
    ASSERT_TRUE(referer.starts_with(prefix)) << referer;
    const std::string pad = referer.substr(prefix.size());
    EXPECT_EQ(pad.find_first_not_of('X'), std::string::npos);
    seen.insert(pad.size());
  }
  // Comparing whole sets fails on a missing length as well as on one outside the range, such as 4
  // or 9.
  EXPECT_EQ(seen, (std::set<std::size_t>{5, 6, 7, 8}));
}

// What the server received for one connect.
struct Received {
  std::string scheme, authority, path;
  Fields headers;
};

class XhttpLayerTest : public test::IoErrorTest {
 protected:
  // Checks the method here, once for every caller, so the tables leave it out. The fields are
  // copied into the result because r refers into s, which ends with this call.
  Received request_of(XhttpSettings settings) {
    const XhttpLayer layer(std::move(settings));
    auto s = run(test::open_layer_session(io_, {}, layer));
    const auto& r = s.request;
    EXPECT_EQ(r.method, "POST");
    return {r.scheme, r.authority, r.path, r.headers};
  }
};

TEST_F(XhttpLayerTest, SendsTheRequestTheSettingsDescribe) {
  // Parentheses matter: with braces this would be a string of two characters, the byte 10 and 'X'.
  const std::string ten_x(10, 'X');
  // What arrives when no padding is sent and no header setting is changed.
  const Fields grpc = {{"content-type", "application/grpc"}};
  struct Case {
    const char* name;
    XhttpSettings settings;
    Received want;
  };
  const Case cases[] = {
      {"query kept after the slash, padding from the path without it",
       xhttp_layer_with([](XhttpSettings& s) {
         // The slash goes between path and query, so /a?b=c is sent as /a/?b=c, while the Referer
         // is built from /a/ and carries only x_padding.
         s.path = "/a?b=c";
         // Equal ends make the random length fixed, so the whole header can be compared.
         s.x_padding_bytes = {{10, 10}};
       }),
       {"http", "vesk.test", "/a/?b=c",
        {{"content-type", "application/grpc"}, {"referer", "http://vesk.test/a/?x_padding=" + ten_x}}}},
      {"bare IPv6 host bracketed", xhttp_layer_base("/x/", {"::1"}), {"http", "[::1]", "/x/", grpc}},
      {"bracketed host with a port as it is", xhttp_layer_base("/", {"[::1]:8443"}), {"http", "[::1]:8443", "/", grpc}},
      {"name with a port as it is, https", xhttp_layer_with([](XhttpSettings& s) {
         s.hosts = {"edge.test:8443"};
         s.scheme = "https";
         s.x_padding_bytes = {{1, 1}};
       }),
       {"https", "edge.test:8443", "/x/", {{"content-type", "application/grpc"}, {"referer", "https://edge.test:8443/x/?x_padding=X"}}}},
      {"padding 0..0 adds nothing", xhttp_layer_with([](XhttpSettings& s) { s.x_padding_bytes = {{0, 0}}; }),
       {"http", "vesk.test", "/x/", grpc}},
      {"extra headers between content-type and padding, names in lower case", xhttp_layer_with([](XhttpSettings& s) {
         // HTTP/2 field names must be lower case, so X-One has to arrive as x-one.
         s.extra_headers = {{"X-One", "1"}, {"x-two", "2"}};
         s.x_padding_bytes = {{2, 2}};
       }),
       {"http", "vesk.test", "/x/",
        {{"content-type", "application/grpc"}, {"x-one", "1"}, {"x-two", "2"},
         {"referer", "http://vesk.test/x/?x_padding=XX"}}}},
      {"an extra Referer suppresses the padding", xhttp_layer_with([](XhttpSettings& s) {
         s.extra_headers = {{"Referer", "https://origin.test/"}};
         // Padding is switched on here so that the missing second referer is due to the extra
         // header and not to unset padding.
         s.x_padding_bytes = {{2, 2}};
       }),
       {"http", "vesk.test", "/x/", {{"content-type", "application/grpc"}, {"referer", "https://origin.test/"}}}},
      {"an extra Content-Type replaces the default", xhttp_layer_with([](XhttpSettings& s) {
         // The match with the default ignores case, and the result holds one content-type, not
         // two.
         s.extra_headers = {{"Content-Type", "application/octet-stream"}};
       }),
       {"http", "vesk.test", "/x/", {{"content-type", "application/octet-stream"}}}},
      {"no_grpc_header: no content-type", xhttp_layer_with([](XhttpSettings& s) { s.no_grpc_header = true; }),
       {"http", "vesk.test", "/x/", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Received got = request_of(c.settings);
    EXPECT_EQ(got.scheme, c.want.scheme);
    EXPECT_EQ(got.authority, c.want.authority);
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.headers, c.want.headers);
  }
}

TEST_F(XhttpLayerTest, ResponseGateIsLabelledXhttp) {
  test::H2ServerOptions options;
  options.status = 404;
  // The response ends with its header block, so there is no body to read.
  options.end_with_head = true;
  const XhttpLayer layer(xhttp_layer_base());
  // Opening the session succeeds despite the 404; the status is reported by the first read.
  auto s = run(test::open_layer_session(io_, options, layer));
  std::vector<std::uint8_t> buf(8);
  // HTTP/2 sends only the status number, so the words "Not Found" are added on the client side.
  expect_io_error(s.stream->read(asio::buffer(buf)), common::IoErrorKind::Other,
                  "xhttp: unexpected response status 404 Not Found");
}

TEST_F(XhttpLayerTest, ConfigFailureLeavesTheStreamUntouched) {
  auto pipe = test::make_pipe();
  // Building the layer with bad settings does not fail; connect reports the error through its
  // result.
  auto result = run(XhttpLayer(xhttp_layer_base("/x", {})).connect(std::move(pipe.a)));
  ASSERT_FALSE(result);
  // display() puts "invalid config: " before the text that build_xhttp_request gives.
  EXPECT_EQ(result.error().display(), "invalid config: xhttp: hosts must not be empty");
  // Nothing on the other end means that the settings were checked before the first byte, such as
  // the HTTP/2 preface, was written.
  EXPECT_TRUE(run(test::read_to_end(*pipe.b)).empty());
}

}  // namespace

struct XhttpStreamFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor ex) {
    // The cast holds only for an executor that belongs to an io_context; with another kind of
    // context it would be undefined behaviour.
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    const XhttpLayer layer(xhttp_layer_base());
    auto opening = test::open_layer_session(io, {}, layer);
    auto s = co_await std::move(opening);
    s.serving.detach();  // the peer keeps the server's connection alive
    test::StreamUnderTest out;
    out.stream = std::move(s.stream);
    out.peer = std::move(s.request.peer);
    co_return out;
  }
};

}  // namespace vesk::transport

namespace vesk::test {
// The macro uses names generated next to the suite's definition, so it has to expand in the
// suite's own namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(XhttpStream, StreamContract, ::testing::Types<transport::XhttpStreamFactory>);
}  // namespace vesk::test
