/*
 * Checks two pure conversions, each from a table of cases, with no connection or event loop
 * involved. The first test turns HTTP/2 errors into stream and transport errors and compares kind
 * and text, then looks at which resets count as graceful. The second splits absolute URIs into
 * scheme, authority and path, or expects a refusal with a fixed text. Rows run under a trace that
 * names them, so a failure points at its case.
 */
#include "transport/h2_error.hpp"

#include <gtest/gtest.h>

#include "transport/h2_request_target.hpp"

namespace vesk::transport {
namespace {

using common::IoError;
using common::IoErrorKind;
using common::TransportError;
using Initiator = H2Error::Initiator;

// An inner IoError passes through with its kind and text. Without one, the IoError kind is Other
// and the transport error comes from the wrapper given by the caller, even for an error made with
// H2Error::io. The initiator chooses the wording: reset(8, Remote) gives "stream error received:
// CANCEL", while a Local one says "sent". A code without a name is printed in hex.
TEST(H2Error, ConversionsKeepInnerIoErrorsAndWrapTheRest) {
  struct Case {
    const char* name;
    H2Error error;
    IoErrorKind io_kind;
    const char* io_text;
    TransportError::Kind transport_kind;
    const char* transport_display;
  };
  const Case cases[] = {
      {"io", H2Error::io(IoError(IoErrorKind::ConnectionReset, "reset by peer")), IoErrorKind::ConnectionReset,
       "reset by peer", TransportError::Kind::Io, "io: reset by peer"},
      {"io without an inner error", H2Error::io(std::nullopt), IoErrorKind::Other, "h2 io error",
       TransportError::Kind::Grpc, "grpc framing: h2 io error"},
      {"reset received", H2Error::reset(8, Initiator::Remote), IoErrorKind::Other, "stream error received: CANCEL",
       TransportError::Kind::Grpc, "grpc framing: stream error received: CANCEL"},
      {"reset sent", H2Error::reset(1, Initiator::Local), IoErrorKind::Other, "stream error sent: PROTOCOL_ERROR",
       TransportError::Kind::Grpc, "grpc framing: stream error sent: PROTOCOL_ERROR"},
      {"goaway", H2Error::go_away(0xb, Initiator::Remote), IoErrorKind::Other,
       "connection error received: ENHANCE_YOUR_CALM", TransportError::Kind::Grpc,
       "grpc framing: connection error received: ENHANCE_YOUR_CALM"},
      {"unknown code", H2Error::go_away(0x42, Initiator::Local), IoErrorKind::Other,
       "connection error sent: unknown error code 0x42", TransportError::Kind::Grpc,
       "grpc framing: connection error sent: unknown error code 0x42"},
      {"library", H2Error::library("request not submitted: Invalid argument"), IoErrorKind::Other,
       "request not submitted: Invalid argument", TransportError::Kind::Grpc,
       "grpc framing: request not submitted: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IoError io = h2_error_to_io(c.error);
    EXPECT_EQ(io.kind(), c.io_kind);
    EXPECT_EQ(io.message(), c.io_text);
    // TransportError::grpc is the fallback wrapper and accounts for the "grpc framing: " prefix.
    // The row with an inner error comes out as "io: reset by peer", so the fallback is not applied
    // there.
    const TransportError t = h2_error_to_transport(c.error, TransportError::grpc);
    EXPECT_EQ(t.kind(), c.transport_kind);
    EXPECT_EQ(t.display(), c.transport_display);
  }
  // Code 0 is NO_ERROR. The two false cases change one thing each: who sent the reset, and whether
  // it was a reset or a GOAWAY.
  EXPECT_TRUE(H2Error::reset(0, Initiator::Remote).is_graceful_remote_reset());
  EXPECT_FALSE(H2Error::reset(0, Initiator::Local).is_graceful_remote_reset());
  EXPECT_FALSE(H2Error::go_away(0, Initiator::Remote).is_graceful_remote_reset());
}

// An empty path becomes "/", and a query straight after the host gains one, so "?x=1" turns into
// "/?x=1". The fragment is dropped, as it is not sent in requests. A port above 65535 is refused,
// but a bare colon is accepted and stays in the authority.
TEST(H2RequestTarget, SplitsAbsoluteUris) {
  struct Case {
    const char* uri;
    const char* authority;  // null: refused with `error`
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"http://vesk.test/", "vesk.test", "/", nullptr},
      {"http://vesk.test", "vesk.test", "/", nullptr},
      {"http://vesk.test?x=1", "vesk.test", "/?x=1", nullptr},
      {"http://vesk.test:8443/a/b?c=d#frag", "vesk.test:8443", "/a/b?c=d", nullptr},
      {"http://[::1]:80/p", "[::1]:80", "/p", nullptr},
      {"http://10.0.0.1/%20x", "10.0.0.1", "/%20x", nullptr},
      // A path without its leading "/" runs into the authority, as URIs read.
      {"http://vesk.testabc", "vesk.testabc", "/", nullptr},
      {"http://vesk.test/a b", nullptr, nullptr, "invalid uri character"},
      {"http://ves k.test/", nullptr, nullptr, "invalid uri character"},
      {"http:///p", nullptr, nullptr, "invalid authority"},
      {"http://user@vesk.test/", nullptr, nullptr, "invalid authority"},
      {"http://[::1/", nullptr, nullptr, "invalid authority"},
      {"http://[::1]x/", nullptr, nullptr, "invalid authority"},
      {"http://vesk.test:/", "vesk.test:", "/", nullptr},
      {"http://vesk.test:99999/", nullptr, nullptr, "invalid port"},
      {"http://vesk.test:8x/", nullptr, nullptr, "invalid port"},
      {"vesk.test/", nullptr, nullptr, "invalid format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto got = parse_request_uri(c.uri);
    // A refused row has no parts to compare, so the loop moves on once the error text matches.
    if (c.authority == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    // ASSERT leaves the test here on failure, before the lines below would dereference a result
    // that holds an error.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->scheme, "http");
    EXPECT_EQ(got->authority, c.authority);
    EXPECT_EQ(got->path, c.path);
  }
}

}  // namespace
}  // namespace vesk::transport
