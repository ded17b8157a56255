/*
 * Turns the error codes of the HTTP proxy inbound into what the rest of the program needs: a
 * display text, the class of reply a client gets, and the I/O error a relay throws. Intake errors
 * may carry run-time detail, so their text is an owned string; forwarding errors have fixed texts,
 * which also become the message of the I/O error. The functions are plain mappings with no shared
 * state, and they can be called in any order.
 */
#include "listener/http/http_errors.hpp"

#include <fmt/format.h>

namespace vesk::listener::http {

// The detail is used for two kinds, a failed read and a failed authentication; for the others it
// is ignored.
std::string intake_error_text(const IntakeError& e) {
  using K = IntakeErrorKind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind without a text.
  switch (e.kind) {
    case K::HandshakeTimedOut: return "HTTP proxy handshake timed out";
    case K::ClosedBeforeHeaders: return "connection closed before headers complete";
    // The detail is the entire text here, so an empty detail gives an empty message.
    case K::ReadFailed: return e.detail;
    case K::BareCrLf: return "bare CR or LF in request headers";
    case K::HeadersTooLarge: return "request headers too large";
    case K::InvalidLineEnding: return "invalid HTTP line ending";
    case K::NonAsciiRequestLine: return "non-ASCII HTTP request line";
    case K::InvalidRequestLine: return "invalid HTTP request line";
    case K::HeaderMissingColon: return "HTTP header missing colon";
    case K::InvalidHeaderName: return "invalid HTTP header name";
    case K::InvalidHeaderValue: return "invalid HTTP header value";
    case K::InvalidContentLength: return "invalid Content-Length";
    case K::ConflictingContentLength: return "conflicting Content-Length values";
    case K::InvalidTransferEncoding: return "invalid Transfer-Encoding";
    case K::InvalidTransferEncodingParameter: return "invalid Transfer-Encoding parameter";
    case K::InvalidTransferEncodingParameterValue: return "invalid Transfer-Encoding parameter value";
    case K::InvalidTransferEncodingQuotedString: return "invalid Transfer-Encoding quoted string";
    case K::InvalidTransferEncodingQuotedPair: return "invalid Transfer-Encoding quoted pair";
    case K::UnterminatedTransferEncodingQuotedString: return "unterminated Transfer-Encoding quoted string";
    case K::TransferEncodingWithContentLength: return "Transfer-Encoding with Content-Length is ambiguous";
    case K::TransferEncodingOnHttp10: return "Transfer-Encoding on an HTTP/1.0 request";
    case K::InvalidRequestTransferEncoding: return "invalid request Transfer-Encoding";
    case K::InvalidConnection: return "invalid Connection header";
    case K::ConnectionNamesFramingField: return "Connection header names an HTTP framing field";
    case K::UpgradeRequiresHttp11: return "HTTP Upgrade requires HTTP/1.1";
    case K::UpgradeWithBody: return "HTTP Upgrade request must not have a body";
    case K::InvalidUpgradeProtocol: return "invalid Upgrade protocol";
    case K::UpgradeMissingProtocol: return "Connection: upgrade requires an Upgrade protocol";
    case K::UnsupportedScheme: return "unsupported absolute-form scheme";
    case K::AuthenticationRequired: return "proxy authentication required";
    // The name goes in exactly as the client sent it, control characters included, so the result
    // must be escaped before it reaches a log.
    case K::AuthenticationFailed: return fmt::format("HTTP auth failed for user {}", e.detail);
    case K::UnmappedFakeIp: return "unmapped fake-ip destination";
    case K::NoMatchingRule: return "no matching rule";
  }
  // Reached only if the value matches no enumerator, for example after a cast from an integer.
  return "HTTP proxy error";
}

// Picks the reply from the kind alone, so a caller needs no detail text, and nothing the client
// sent influences the choice beyond the kind.
IntakeReply intake_error_reply(IntakeErrorKind kind) noexcept {
  using K = IntakeErrorKind;
  switch (kind) {
    // These three arise while the head is still being read, so there is no complete request to
    // answer.
    case K::HandshakeTimedOut:
    case K::ClosedBeforeHeaders:
    case K::ReadFailed:
      return IntakeReply::None;
    // Missing and rejected credentials get the same reply; only the text tells them apart.
    case K::AuthenticationRequired:
    case K::AuthenticationFailed:
      return IntakeReply::AuthenticationRequired;
    // The request itself was acceptable but no route to its destination was found, so the reply
    // does not blame the client's syntax.
    case K::UnmappedFakeIp:
    case K::NoMatchingRule:
      return IntakeReply::BadGateway;
    // Covers the remaining head, framing, Connection, Upgrade and scheme errors; HeadersTooLarge,
    // for instance, gets this general reply and no status of its own. A new kind lands here
    // without a compiler warning unless it is given a case above.
    default:
      return IntakeReply::BadRequest;
  }
}

// Each view refers to a string literal, so it stays valid for the life of the program and the call
// allocates nothing.
std::string_view forward_error_text(ForwardError e) noexcept {
  using E = ForwardError;
  switch (e) {
    case E::ChunkSizeTooLarge: return "chunk size is too large";
    case E::InvalidChunkExtension: return "invalid chunk extension";
    case E::InvalidChunkSize: return "invalid chunk size";
    case E::ChunkSizeBareLf: return "chunk size contains a bare LF";
    case E::ChunkSizeCrWithoutLf: return "chunk size CR is not followed by LF";
    case E::EmptyChunkSize: return "empty chunk size";
    case E::ChunkSizeLineTooLarge: return "chunk size line is too large";
    case E::ChunkDataWithoutCrlf: return "chunk data is not followed by CRLF";
    case E::InvalidTrailerByte: return "invalid chunked trailer byte";
    case E::TrailerCrWithoutLf: return "trailer CR is not followed by LF";
    case E::TrailerBareLf: return "chunked trailers contain a bare LF";
    case E::TrailersTooLarge: return "chunked trailers are too large";
    case E::BytesAfterBoundary: return "bytes arrived after the request body boundary";
    case E::TooManyBytesAfterBoundary: return "too many client bytes after the request boundary";
    case E::BodyEndedEarly: return "request body ended before its framing boundary";
    case E::TooManyBytesBeforeUpgrade: return "too many client bytes before the upgrade decision";
    case E::ResponseHeadersTooLarge: return "upstream response headers are too large";
    case E::ResponseBareCrLf: return "bare CR or LF in upstream response headers";
    case E::InvalidStatusLine: return "invalid upstream HTTP status line";
    case E::Unexpected101: return "unexpected upstream 101 response";
    case E::Missing101Connection: return "upstream 101 response is missing Connection: upgrade";
    // The same words as the intake error of this name, so the text alone does not show whether the
    // client or the upstream sent the bad value.
    case E::InvalidUpgradeProtocol: return "invalid Upgrade protocol";
    case E::Missing101Upgrade: return "upstream 101 response is missing an Upgrade protocol";
    case E::UpstreamClosedBeforeHeaders: return "upstream closed before its final response headers completed";
    case E::MissingStatusLine: return "upstream response is missing a status line";
    case E::MalformedResponseHeader: return "malformed upstream response header";
    case E::ResponseHeaderMissingColon: return "upstream response header is missing a colon";
    case E::InvalidResponseHeaderName: return "invalid upstream response header name";
    case E::InvalidUpstreamConnection: return "invalid upstream Connection header";
    case E::UpstreamConnectionNamesFramingField: return "upstream Connection header names an HTTP framing field";
    case E::RewrittenHeadersTooLarge: return "rewritten upstream response headers are too large";
    case E::WriteZeroToClient: return "write zero bytes to HTTP proxy client";
  }
  // A fallback for values outside the enumeration; a new enumerator without a case would also end
  // up with this vague text.
  return "HTTP forwarding error";
}

// Keeps the kind apart from the message so that a handler can tell a connection that ended early
// from a peer that broke the protocol without comparing texts.
common::IoError forward_io_error(ForwardError e) {
  // The starting value is the answer for most errors, so a new enumerator counts as invalid data
  // until it is named below.
  common::IoErrorKind kind = common::IoErrorKind::InvalidData;
  if (e == ForwardError::BodyEndedEarly || e == ForwardError::UpstreamClosedBeforeHeaders)
    kind = common::IoErrorKind::UnexpectedEof;
  else if (e == ForwardError::WriteZeroToClient)
    kind = common::IoErrorKind::WriteZero;
  // The text is copied into a string, so the error owns its message.
  return common::IoError(kind, std::string(forward_error_text(e)));
}

}  // namespace vesk::listener::http
