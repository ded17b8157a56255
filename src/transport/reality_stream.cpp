#include "transport/reality_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/bytes/byte_reader.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;

constexpr std::string_view kRealityStreamLabel = "reality tls";
constexpr const char* kRealityStreamTarget = "vesk_transport::reality_tls";
// KeyUpdate (RFC 8446 4.6.3) and its two bodies.
constexpr std::uint8_t kRealityStreamKeyUpdate = 24;
constexpr std::uint8_t kRealityStreamUpdateRequested = 1;
// close_notify (RFC 8446 6.1): description 0, at either level.
constexpr std::uint8_t kRealityStreamCloseNotify = 0;

const common::RecordHeaderCheck kRealityStreamHeaderCheck = [](std::span<const std::uint8_t, common::kTlsRecordHeaderLen> h) {
  const std::size_t length = (std::size_t{h[3]} << 8) | h[4];
  if (length > kRealityMaxRecordLen) throw IoError(IoErrorKind::InvalidData, fmt::format("TLS record too large: {}", length));
};

// The alert and message bytes are shown as a list of numbers, "[2, 40]".
std::string reality_stream_byte_list(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

}  // namespace

RealityStream::RealityStream(common::BoxedStream inner, RealityRecordKeys read_keys, RealityRecordKeys write_keys)
    : inner_(std::move(inner)),
      outbox_(*inner_, kRealityStreamLabel, "reality tls: zero write"),
      read_keys_(std::move(read_keys)),
      write_keys_(std::move(write_keys)) {}

RealityStream::~RealityStream() = default;

void RealityStream::enable_raw_read() {
  raw_read_.store(true, std::memory_order_release);
  VESK_DEBUG(kRealityStreamTarget, "Reality TLS raw read passthrough enabled");
}

void RealityStream::enable_raw_write() {
  {
    // Under the lock, so that the reader never queues a KeyUpdate answer
    // behind raw bytes.
    auto locked = outbox_.lock();
    raw_write_.store(true, std::memory_order_release);
  }
  VESK_DEBUG(kRealityStreamTarget, "Reality TLS raw write passthrough enabled");
}

void RealityStream::handle_post_handshake(std::span<const std::uint8_t> plaintext) {
  if (post_handshake_.size() + plaintext.size() > kRealityPostHandshakeCap)
    throw IoError(IoErrorKind::InvalidData, "reality tls: post-handshake buffer overflow");
  post_handshake_.append(plaintext);
  for (;;) {
    // Handshake message: type, 24-bit length, body; an incomplete one waits
    // for the next record.
    common::ByteReader r(post_handshake_.front());
    std::uint8_t type = 0;
    common::ByteReader body;
    if (!r.read_u8(type) || !r.read_u24_prefixed(body)) break;
    if (type == kRealityStreamKeyUpdate) {
      const auto request = body.rest();
      if (request.size() != 1 || request[0] > kRealityStreamUpdateRequested)
        throw IoError(IoErrorKind::InvalidData,
                      fmt::format("reality tls: malformed KeyUpdate body {}", reality_stream_byte_list(request)));
      reality_update_traffic_keys(read_keys_);
      if (request[0] == kRealityStreamUpdateRequested) {
        auto locked = outbox_.lock();
        // The answer goes out under the keys in use so far, queued behind
        // every record sealed with them; raw output takes no sealed record.
        if (!raw_write_.load(std::memory_order_relaxed)) {
          if (auto answer = reality_seal_key_update(write_keys_)) locked.queue().append(*answer);
        }
      }
    }
    // Other messages (NewSessionTicket) are dropped.
    post_handshake_.consume(post_handshake_.size() - r.remaining());
  }
}

bool RealityStream::handle_record() {
  auto& buf = record_.buf;
  const std::span<const std::uint8_t, kTls13RecordHeaderLen> header(buf.data(), kTls13RecordHeaderLen);
  // Records other than application data (ChangeCipherSpec, plaintext
  // alerts) are dropped.
  if (header[0] != kTlsApplicationData) return false;
  auto opened = reality_open_record(read_keys_, header, std::span(buf).subspan(kTls13RecordHeaderLen));
  if (!opened) throw IoError(IoErrorKind::Other, opened.error().display());
  switch (opened->content_type) {
    case kTlsApplicationData: plaintext_ = opened->data; return !plaintext_.empty();
    case kTlsAlert:
      if (opened->data.size() == 2 && opened->data[1] == kRealityStreamCloseNotify) {
        read_closed_ = true;
        return true;
      }
      throw IoError(IoErrorKind::ConnectionAborted,
                    fmt::format("reality tls: TLS alert: {}", reality_stream_byte_list(opened->data)));
    case kTlsHandshake: handle_post_handshake(opened->data); return false;
    default: return false;
  }
}

asio::awaitable<std::size_t> RealityStream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  // Output queued earlier (a KeyUpdate answer, a cancelled write's record)
  // goes out as far as it can now, the rest beside the record reads.
  co_await outbox_.send_ready();
  while (plaintext_.empty()) {
    if (raw_read_.load(std::memory_order_acquire)) co_return co_await inner_->read(buf);
    if (read_closed_) co_return 0;
    const auto got = co_await outbox_.read_record(record_, &kRealityStreamHeaderCheck, nullptr,
                                                  /*eof_at_boundary_is_clean=*/true);
    if (got == common::RecordRead::CleanEof) {
      read_closed_ = true;
      co_return 0;
    }
    handle_record();
  }
  const std::size_t n = std::min(buf.size(), plaintext_.size());
  std::memcpy(buf.data(), plaintext_.data(), n);
  plaintext_ = plaintext_.subspan(n);
  co_return n;
}

asio::awaitable<std::size_t> RealityStream::write(asio::const_buffer buf) {
  auto guard = co_await outbox_.lock_drain();
  // What is pending goes first; cancelled here, this write took nothing.
  co_await outbox_.send_held();
  if (buf.size() == 0) co_return 0;
  if (raw_write_.load(std::memory_order_acquire)) co_return co_await inner_->write(buf);
  const std::size_t n = std::min(buf.size(), kRealityWritePiece);
  {
    auto locked = outbox_.lock();
    auto& queue = locked.queue();
    const auto out = queue.append_space(tls13_sealed_len(n));
    if (auto sealed = reality_seal_record_into(write_keys_, kTlsApplicationData,
                                               {static_cast<const std::uint8_t*>(buf.data()), n}, out);
        !sealed) {
      queue.drop_back(out.size());
      throw IoError(IoErrorKind::Other, sealed.error().display());
    }
  }
  // The data is accepted from here on: a cancellation only stops the
  // sending, and the next operation sends the rest.
  try {
    co_await outbox_.send_held();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return n;
}

asio::awaitable<void> RealityStream::flush() {
  co_await outbox_.send();
  co_await inner_->flush();
}

asio::awaitable<void> RealityStream::shutdown() {
  co_await outbox_.send();
  co_await inner_->shutdown();
}

}  // namespace vesk::transport
