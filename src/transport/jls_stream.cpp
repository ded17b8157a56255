#include "transport/jls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/bytes/byte_reader.hpp"
#include "common/io_error.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;
using common::TransportError;

constexpr std::string_view kLabel = "jls";
// Handshake message type of KeyUpdate and its two bodies (RFC 8446 4.6.3).
constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::uint8_t kUpdateRequested = 1;
// close_notify (RFC 8446 6.1): level warning, description 0.
constexpr std::uint8_t kCloseNotify[] = {1, 0};

const common::RecordHeaderCheck kHeaderCheck = [](std::span<const std::uint8_t, common::kTlsRecordHeaderLen> h) {
  const std::size_t length = (std::size_t{h[3]} << 8) | h[4];
  if (length > kJlsMaxRecordLen) throw IoError(IoErrorKind::InvalidData, "jls: record too large");
};

// The alert and message bytes are shown as a list of numbers, "[2, 40]".
std::string byte_list(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// jls_count_useless_record adds `n` records that brought no application data
// to the saturating counter; past kJlsMaxUselessRecords reading fails.
void jls_count_useless_record(std::uint8_t& counter, std::size_t n) {
  counter = static_cast<std::uint8_t>(std::min<std::size_t>(counter + std::min<std::size_t>(n, 255), 255));
  if (counter > kJlsMaxUselessRecords) throw IoError(IoErrorKind::InvalidData, "jls: too many useless records");
}

}  // namespace

JlsStream::JlsStream(common::BoxedStream inner, Tls13TrafficKeys read_keys, Tls13TrafficKeys write_keys,
                     common::ByteQueue prefix)
    : inner_(std::move(inner)),
      outbox_(*inner_, kLabel, "jls: write zero"),
      read_keys_(std::move(read_keys)),
      prefix_(std::move(prefix)),
      write_keys_(std::move(write_keys)) {}

JlsStream::~JlsStream() = default;

asio::awaitable<std::size_t> JlsStream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  // Records queued earlier (a KeyUpdate answer, a cancelled write's) go out
  // as far as they can now, the rest beside the record reads.
  co_await outbox_.send_ready();
  while (plaintext_.empty()) {
    if (close_notify_received_) co_return 0;
    const auto got = co_await outbox_.read_record(record_, &kHeaderCheck, &prefix_,
                                                  /*eof_at_boundary_is_clean=*/true);
    if (got == common::RecordRead::CleanEof) {
      close_notify_received_ = true;
      co_return 0;
    }
    const std::span<const std::uint8_t, kTls13RecordHeaderLen> header(record_.buf.data(), kTls13RecordHeaderLen);
    // Middlebox compatibility (RFC 8446 D.4): sent in the clear, skipped.
    if (header[0] == kTlsChangeCipherSpec) {
      jls_count_useless_record(useless_records_, 1);
      continue;
    }
    const auto body = std::span(record_.buf).subspan(kTls13RecordHeaderLen);
    // A caller's buffer with room for the whole inner plaintext takes it
    // straight from the cipher, saving a copy; the bytes past the data
    // (content type, padding) land there too.
    const std::span<std::uint8_t> room(static_cast<std::uint8_t*>(buf.data()), buf.size());
    const bool direct = body.size() >= kTls13TagLen && room.size() >= body.size() - kTls13TagLen;
    auto opened = direct ? tls13_open_record_into(read_keys_, header, body, room)
                         : tls13_open_record(read_keys_, header, body);
    if (!opened) throw IoError(IoErrorKind::InvalidData, opened.error().display());
    if (opened->content_type == kTlsApplicationData) {
      if (opened->data.empty()) {
        jls_count_useless_record(useless_records_, 1);
        continue;
      }
      useless_records_ = 0;
      if (direct) co_return opened->data.size();
      plaintext_ = opened->data;
      break;
    }
    const auto consumed = jls_process_record(*this, opened->content_type, opened->data);
    if (!consumed)
      throw IoError(opened->content_type == kTlsAlert ? IoErrorKind::ConnectionAborted : IoErrorKind::InvalidData,
                    consumed.error().display());
    if (*consumed > 0) jls_count_useless_record(useless_records_, *consumed);
  }
  const std::size_t n = std::min(buf.size(), plaintext_.size());
  std::memcpy(buf.data(), plaintext_.data(), n);
  plaintext_ = plaintext_.subspan(n);
  co_return n;
}

void JlsStream::seal_application_data(std::span<const std::uint8_t> data) {
  auto locked = outbox_.lock();
  auto& queue = locked.queue();
  while (!data.empty()) {
    const auto piece = data.first(std::min(data.size(), kJlsWritePiece));
    const auto out = queue.append_space(tls13_sealed_len(piece.size()));
    if (auto sealed = tls13_seal_record_into(write_keys_, kTlsApplicationData, piece, out); !sealed) {
      // Pieces sealed before stay queued; the stream is done for.
      queue.drop_back(out.size());
      throw IoError(IoErrorKind::Other, sealed.error().display());
    }
    data = data.subspan(piece.size());
  }
}

asio::awaitable<std::size_t> JlsStream::write(asio::const_buffer buf) {
  bool backlog = false;
  {
    auto locked = outbox_.lock();
    if (close_notify_sent_) throw IoError(IoErrorKind::BrokenPipe, "jls: write after close_notify");
    backlog = locked.queue().size() > kJlsQueueThreshold;
  }
  if (buf.size() == 0) co_return 0;
  // Nothing is accepted until the backlog is out; cancelled here, the write
  // took nothing.
  if (backlog) co_await outbox_.send();
  seal_application_data({static_cast<const std::uint8_t*>(buf.data()), buf.size()});
  // The data is accepted from here on: a cancellation only stops the sending,
  // and the next operation sends the rest.
  try {
    co_await outbox_.send();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return buf.size();
}

asio::awaitable<void> JlsStream::flush() {
  co_await outbox_.send();
  co_await inner_->flush();
}

asio::awaitable<void> JlsStream::shutdown() {
  {
    auto locked = outbox_.lock();
    if (!close_notify_sent_) {
      close_notify_sent_ = true;
      auto& queue = locked.queue();
      const auto out = queue.append_space(tls13_sealed_len(sizeof kCloseNotify));
      // A close_notify that cannot be sealed is left out; the inner stream's
      // shutdown still ends the connection.
      if (!tls13_seal_record_into(write_keys_, kTlsAlert, kCloseNotify, out)) queue.drop_back(out.size());
    }
  }
  co_await outbox_.send();
  co_await inner_->shutdown();
}

std::expected<std::size_t, TransportError> jls_process_record(JlsStream& s, std::uint8_t content_type,
                                                              std::span<const std::uint8_t> plaintext) {
  if (content_type == kTlsAlert) {
    // close_notify at either level ends reading; any other alert is fatal.
    if (plaintext.size() == 2 && plaintext[1] == 0) {
      s.close_notify_received_ = true;
      return 0;
    }
    return std::unexpected(TransportError::tls(fmt::format("jls: TLS alert: {}", byte_list(plaintext))));
  }
  if (content_type != kTlsHandshake)
    return std::unexpected(TransportError::tls(fmt::format("jls: unexpected inner record type {}", content_type)));

  if (s.post_handshake_.size() + plaintext.size() > kJlsPostHandshakeCap)
    return std::unexpected(TransportError::tls("jls: post-handshake buffer overflow"));
  s.post_handshake_.append(plaintext);
  std::size_t taken = 0;
  for (;;) {
    // Handshake message: type, 24-bit length, body; an incomplete one waits
    // for the next record.
    common::ByteReader r(s.post_handshake_.front());
    std::uint8_t type = 0;
    common::ByteReader body;
    if (!r.read_u8(type) || !r.read_u24_prefixed(body)) break;
    if (type == kKeyUpdate) {
      const auto request = body.rest();
      if (request.size() != 1 || request[0] > kUpdateRequested)
        return std::unexpected(
            TransportError::tls(fmt::format("jls: malformed KeyUpdate body {}", byte_list(request))));
      tls13_update_traffic_keys(s.read_keys_);
      if (request[0] == kUpdateRequested) {
        auto locked = s.outbox_.lock();
        // The answer goes out under the keys in use so far, queued behind
        // every record sealed with them. After our close_notify nothing more
        // may be sent (RFC 8446 6.1), so the request goes unanswered.
        if (!s.close_notify_sent_) {
          if (auto answer = tls13_seal_key_update(s.write_keys_)) locked.queue().append(*answer);
        }
      }
    }
    // Other messages (NewSessionTicket) are dropped.
    s.post_handshake_.consume(s.post_handshake_.size() - r.remaining());
    ++taken;
  }
  return taken;
}

}  // namespace vesk::transport
