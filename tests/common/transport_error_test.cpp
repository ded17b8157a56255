/*
 * Pins the text that a transport error yields: display() with its variant prefix, the same text
 * through fmt, and debug(), where the io variant nests the debug form of the error it wraps.
 * Separate tests check that the io variant hands the wrapped error back with kind and errno
 * intact, and that the quoting helper escapes what it should.
 */
#include "common/stream/transport_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

TEST(TransportErrorTest, DisplayAndDebug) {
  struct Case {
    TransportError error;
    const char* display;
    const char* debug;
  };
  // The last row depends on the platform: 111 is ECONNREFUSED on Linux, and both forms take number
  // and wording from the errno.
  const Case cases[] = {
      {TransportError::config("abc"), "invalid config: abc", "Config(\"abc\")"},
      {TransportError::tls("bad cert"), "tls handshake: bad cert", "Tls(\"bad cert\")"},
      {TransportError::websocket("status 403"), "websocket handshake: status 403",
       "WebSocket(\"status 403\")"},
      {TransportError::grpc("x"), "grpc framing: x", "Grpc(\"x\")"},
      {TransportError::h2("goaway"), "h2: goaway", "H2(\"goaway\")"},
      {TransportError::http_upgrade("no 101"), "http upgrade: no 101", "HttpUpgrade(\"no 101\")"},
      {TransportError::xhttp("y"), "xhttp: y", "Xhttp(\"y\")"},
      {TransportError::config("say \"hi\"\n"), "invalid config: say \"hi\"\n",
       "Config(\"say \\\"hi\\\"\\n\")"},
      {TransportError::io(IoError(IoErrorKind::UnexpectedEof)), "io: unexpected end of file",
       "Io(Kind(UnexpectedEof))"},
      {TransportError::io(IoError(IoErrorKind::TimedOut, "tls: handshake timed out")),
       "io: tls: handshake timed out",
       "Io(Custom { kind: TimedOut, error: \"tls: handshake timed out\" })"},
      {TransportError::io(IoError::from_errno(ECONNREFUSED)),
       "io: Connection refused (os error 111)",
       "Io(Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TransportErrorTest, IoVariantKeepsTheError) {
  const auto e = TransportError::io(IoError::from_errno(ETIMEDOUT));
  ASSERT_EQ(e.kind(), TransportError::Kind::Io);
  EXPECT_EQ(e.io_error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(e.io_error().os_code(), ETIMEDOUT);
}

TEST(TransportErrorTest, DebugQuotedEscapesControls) {
  EXPECT_EQ(debug_quoted(std::string_view("a\x01\x7f\t\\", 5)), "\"a\\u{1}\\u{7f}\\t\\\\\"");
  // The two UTF-8 bytes of a printable letter pass through unescaped.
  EXPECT_EQ(debug_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace vesk::common
