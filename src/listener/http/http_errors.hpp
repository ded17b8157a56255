// The errors of the HTTP proxy inbound: those of reading, checking and
// routing a client's request (IntakeError), and those of forwarding it
// (ForwardError). Every text is in http_errors.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace vesk::listener::http {

enum class IntakeErrorKind : std::uint8_t {
  // Reading the head.
  HandshakeTimedOut,
  ClosedBeforeHeaders,
  ReadFailed,  // the stream's own error text is the detail
  BareCrLf,
  HeadersTooLarge,
  // Parsing the head.
  InvalidLineEnding,
  NonAsciiRequestLine,
  InvalidRequestLine,
  HeaderMissingColon,
  InvalidHeaderName,
  InvalidHeaderValue,
  // Framing.
  InvalidContentLength,
  ConflictingContentLength,
  InvalidTransferEncoding,
  InvalidTransferEncodingParameter,
  InvalidTransferEncodingParameterValue,
  InvalidTransferEncodingQuotedString,
  InvalidTransferEncodingQuotedPair,
  UnterminatedTransferEncodingQuotedString,
  TransferEncodingWithContentLength,
  TransferEncodingOnHttp10,
  InvalidRequestTransferEncoding,
  // Connection and Upgrade.
  InvalidConnection,
  ConnectionNamesFramingField,
  UpgradeRequiresHttp11,
  UpgradeWithBody,
  InvalidUpgradeProtocol,
  UpgradeMissingProtocol,
  // Target.
  UnsupportedScheme,
  // Authentication.
  AuthenticationRequired,
  AuthenticationFailed,  // the user name is the detail
  // Routing.
  UnmappedFakeIp,
  NoMatchingRule,
};

// The fixed reply an intake error gets before the connection closes.
enum class IntakeReply : std::uint8_t { None, BadRequest, AuthenticationRequired, BadGateway };

struct IntakeError {
  IntakeErrorKind kind;
  // ReadFailed: the stream error; AuthenticationFailed: the user name as the
  // client sent it (escape before logging). Never a password.
  std::string detail;

  friend bool operator==(const IntakeError&, const IntakeError&) = default;
};

// intake_error_text: the display text ("request headers too large", "HTTP
// auth failed for user alice", ...), not yet escaped for a log.
std::string intake_error_text(const IntakeError& e);
IntakeReply intake_error_reply(IntakeErrorKind kind) noexcept;

enum class ForwardError : std::uint8_t {
  // Request body tracking.
  ChunkSizeTooLarge,
  InvalidChunkExtension,
  InvalidChunkSize,
  ChunkSizeBareLf,
  ChunkSizeCrWithoutLf,
  EmptyChunkSize,
  ChunkSizeLineTooLarge,
  ChunkDataWithoutCrlf,
  InvalidTrailerByte,
  TrailerCrWithoutLf,
  TrailerBareLf,
  TrailersTooLarge,
  BytesAfterBoundary,
  // Client bytes around the request.
  TooManyBytesAfterBoundary,
  BodyEndedEarly,
  TooManyBytesBeforeUpgrade,
  // Upstream response heads.
  ResponseHeadersTooLarge,
  ResponseBareCrLf,
  InvalidStatusLine,
  Unexpected101,
  Missing101Connection,
  InvalidUpgradeProtocol,
  Missing101Upgrade,
  UpstreamClosedBeforeHeaders,
  MissingStatusLine,
  MalformedResponseHeader,
  ResponseHeaderMissingColon,
  InvalidResponseHeaderName,
  InvalidUpstreamConnection,
  UpstreamConnectionNamesFramingField,
  RewrittenHeadersTooLarge,
  // Writing to the client.
  WriteZeroToClient,
};

std::string_view forward_error_text(ForwardError e) noexcept;
// forward_io_error: the error as the relay throws it: kind UnexpectedEof for
// the two early-end errors, WriteZero for the zero write, InvalidData else.
common::IoError forward_io_error(ForwardError e);

}  // namespace vesk::listener::http
