#include "common/proxy_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

IoError refused() { return IoError::from_errno(ECONNREFUSED); }
IoError timed_out() { return IoError(IoErrorKind::TimedOut, "dial timed out"); }

TEST(ProxyError, DisplayTexts) {
  struct Case {
    ProxyError e;
    std::string text;
  };
  const Case cases[] = {
      {ProxyError::io(IoError(IoErrorKind::UnexpectedEof)), "IO error: unexpected end of file"},
      {ProxyError::io(refused()), "IO error: Connection refused (os error 111)"},
      {ProxyError::config("bad"), "Config error: bad"},
      {ProxyError::dns("nx"), "DNS error: nx"},
      {ProxyError::proxy("rejected"), "Proxy error: rejected"},
      {ProxyError::not_supported("x: connect_over not supported"),
       "Not supported: x: connect_over not supported"},
      {ProxyError::auth_failed(), "proxy authentication failed"},
      {ProxyError::http_connect_failed(407), "HTTP CONNECT failed with status 407"},
      {ProxyError::socks5_connect_failed(5), "SOCKS5 connect failed with reply code 0x05"},
      {ProxyError::socks5_connect_failed(0xff), "SOCKS5 connect failed with reply code 0xff"},
      {ProxyError::socks5_no_acceptable_auth(), "SOCKS5: no acceptable authentication method"},
      {ProxyError::no_proxy_available(), "no proxy available"},
      {ProxyError::relay_chain_failed(1, ProxyError::no_proxy_available()),
       "relay chain failed at hop 1: no proxy available"},
      {ProxyError::relay_chain_failed(
           0, ProxyError::relay_chain_failed(2, ProxyError::udp_not_supported())),
       "relay chain failed at hop 0: relay chain failed at hop 2: UDP not supported by this "
       "relay chain"},
      {ProxyError::udp_not_supported(), "UDP not supported by this relay chain"},
      {ProxyError::other("plain text"), "plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt_proxy_error(c.e), c.text);
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
  }
}

TEST(ProxyError, CopiesAreDeep) {
  ProxyError a = ProxyError::relay_chain_failed(3, ProxyError::proxy("inner"));
  ProxyError b = a;
  ASSERT_NE(b.inner(), nullptr);
  EXPECT_NE(a.inner(), b.inner());
  EXPECT_EQ(b.to_string(), a.to_string());
  b = ProxyError::other("x");
  EXPECT_EQ(a.to_string(), "relay chain failed at hop 3: Proxy error: inner");
  EXPECT_EQ(a.code(), 3u);
  EXPECT_EQ(a.innermost().text(), "inner");
}

TEST(ProxyError, Classification) {
  auto wrap = [](ProxyError e) { return ProxyError::relay_chain_failed(1, std::move(e)); };
  EXPECT_TRUE(is_os_level_io_error(refused()));
  EXPECT_TRUE(is_os_level_io_error(IoError(IoErrorKind::OutOfMemory, "oom")));
  EXPECT_FALSE(is_os_level_io_error(timed_out()));

  EXPECT_TRUE(is_os_level_proxy_error(ProxyError::io(refused())));
  EXPECT_TRUE(is_os_level_proxy_error(wrap(wrap(ProxyError::io(refused())))));
  EXPECT_FALSE(is_os_level_proxy_error(ProxyError::io(timed_out())));
  EXPECT_FALSE(is_os_level_proxy_error(ProxyError::proxy("x")));

  EXPECT_TRUE(is_unsupported_proxy_error(wrap(ProxyError::udp_not_supported())));
  EXPECT_TRUE(is_unsupported_proxy_error(ProxyError::not_supported("x")));
  EXPECT_TRUE(is_unsupported_proxy_error(wrap(ProxyError::io(IoError(IoErrorKind::Unsupported)))));
  EXPECT_FALSE(is_unsupported_proxy_error(ProxyError::io(refused())));
  EXPECT_FALSE(is_unsupported_proxy_error(ProxyError::no_proxy_available()));
}

TEST(ProxyError, SplitIoError) {
  auto s = split_io_error(ProxyError::relay_chain_failed(
      1, ProxyError::relay_chain_failed(2, ProxyError::io(refused()))));
  ASSERT_TRUE(std::holds_alternative<IoError>(s));
  EXPECT_EQ(std::get<IoError>(s).os_code(), ECONNREFUSED);

  s = split_io_error(ProxyError::relay_chain_failed(4, ProxyError::proxy("p")));
  ASSERT_TRUE(std::holds_alternative<ProxyError>(s));
  EXPECT_EQ(std::get<ProxyError>(s).to_string(), "relay chain failed at hop 4: Proxy error: p");

  s = split_io_error(ProxyError::auth_failed());
  ASSERT_TRUE(std::holds_alternative<ProxyError>(s));
  EXPECT_EQ(std::get<ProxyError>(s).kind(), ProxyErrorKind::AuthFailed);
}

TEST(ProxyError, ToIoError) {
  IoError u = proxy_error_to_io_error(
      ProxyError::relay_chain_failed(1, ProxyError::udp_not_supported()), "dns");
  EXPECT_EQ(u.kind(), IoErrorKind::Unsupported);
  EXPECT_EQ(u.message(), "dns: relay chain failed at hop 1: UDP not supported by this relay chain");

  IoError passthrough = proxy_error_to_io_error(
      ProxyError::relay_chain_failed(1, ProxyError::io(refused())), "dns");
  EXPECT_EQ(passthrough.kind(), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(passthrough.os_code(), ECONNREFUSED);

  IoError other = proxy_error_to_io_error(ProxyError::http_connect_failed(502), "ctx");
  EXPECT_EQ(other.kind(), IoErrorKind::Other);
  EXPECT_EQ(other.message(), "ctx: HTTP CONNECT failed with status 502");
}

TEST(ProxyError, WithContext) {
  ProxyError os = proxy_error_with_context("ss", refused());
  EXPECT_EQ(os.kind(), ProxyErrorKind::Io);
  ProxyError unsupported = proxy_error_with_context("ss", IoError(IoErrorKind::Unsupported));
  EXPECT_EQ(unsupported.kind(), ProxyErrorKind::Io);
  ProxyError plain = proxy_error_with_context("ss", timed_out());
  EXPECT_EQ(plain.to_string(), "Proxy error: ss: dial timed out");
}

TEST(ProxyError, PreferAndPick) {
  // An OS-level error survives a later generic one, in either order.
  EXPECT_EQ(prefer_proxy_error(ProxyError::io(refused()), ProxyError::proxy("late")).kind(),
            ProxyErrorKind::Io);
  EXPECT_EQ(prefer_proxy_error(ProxyError::proxy("early"), ProxyError::io(refused())).kind(),
            ProxyErrorKind::Io);
  // Same grade: the later wins.
  EXPECT_EQ(prefer_proxy_error(ProxyError::proxy("early"), ProxyError::proxy("late")).text(),
            "late");
  EXPECT_EQ(prefer_proxy_error(ProxyError::io(refused()),
                               ProxyError::io(IoError::from_errno(ECONNRESET)))
                .io_error()
                .kind(),
            IoErrorKind::ConnectionReset);
  EXPECT_EQ(prefer_proxy_error(std::nullopt, ProxyError::proxy("only")).text(), "only");
  // Through relay-chain wrappers.
  EXPECT_EQ(prefer_proxy_error(ProxyError::relay_chain_failed(1, ProxyError::io(refused())),
                               ProxyError::no_proxy_available())
                .kind(),
            ProxyErrorKind::RelayChainFailed);

  EXPECT_EQ(pick_dial_error(refused(), timed_out()).kind(), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(pick_dial_error(timed_out(), refused()).kind(), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(pick_dial_error(timed_out(), IoError(IoErrorKind::InvalidData, "x")).kind(),
            IoErrorKind::InvalidData);
  EXPECT_EQ(pick_dial_error(IoError(IoErrorKind::OutOfMemory, "oom"), timed_out()).kind(),
            IoErrorKind::OutOfMemory);
  EXPECT_EQ(pick_dial_error(std::nullopt, timed_out()).kind(), IoErrorKind::TimedOut);
}

}  // namespace
}  // namespace vesk::common
