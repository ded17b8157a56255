/*
 * Carries application data over an established restls session, sealing writes into records shaped
 * by a script and opening what the server sends. With an authenticated server, a sealed record
 * that asks for a response starts a hold: later bytes wait in pending_ until read meets a tagged
 * record and seals them. In cover mode both directions use the TLS session ciphers alone. Reader
 * and writer meet at the outbox lock, which guards the queue, the hold flags and the write
 * counter, and no coroutine here suspends while holding it. The end of the stream or a failed read
 * ends holds for good through end_answers.
 */
#include "transport/restls_connection.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/bytes/byte_reader.hpp"
#include "common/io_error.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;

constexpr std::string_view kRestlsConnectionLabel = "restls";
constexpr std::size_t kCoverPiece = 16384;
constexpr std::uint8_t kRestlsConnectionCloseNotify[] = {1, 0};
constexpr std::uint8_t kHelloRequest = 0;
constexpr std::uint8_t kRestlsConnectionKeyUpdate = 24;
constexpr std::uint8_t kRestlsConnectionUpdateRequested = 1;
constexpr std::uint8_t kWarning = 1;

[[noreturn]] void invalid(std::string_view text) { throw IoError(IoErrorKind::InvalidData, std::string(text)); }

}  // namespace

std::optional<RestlsCoverCipher::Opened> RestlsCoverCipher::open(std::span<std::uint8_t> record,
                                                                 std::vector<std::uint8_t>& scratch) {
  if (auto* keys = std::get_if<Tls13TrafficKeys>(&keys_)) {
    if (record.size() <= kTls13RecordHeaderLen) return std::nullopt;
    auto opened = tls13_open_record(*keys, record.first<kTls13RecordHeaderLen>(),
                                    record.subspan(kTls13RecordHeaderLen));
    if (!opened) return std::nullopt;
    return Opened{opened->content_type, opened->data};
  }
  if (record.empty()) return std::nullopt;
  auto opened = tls12_open_record(std::get<Tls12RecordKeys>(keys_), record);
  if (!opened) return std::nullopt;
  // The returned data points into scratch, so it stays valid only until the next open with the
  // same buffer.
  scratch = std::move(*opened);
  return Opened{record[0], scratch};
}

bool RestlsCoverCipher::seal_piece(std::uint8_t type, std::span<const std::uint8_t> data, common::ByteQueue& out) {
  if (auto* keys = std::get_if<Tls13TrafficKeys>(&keys_)) {
    const auto room = out.append_space(tls13_sealed_len(data.size()));
    if (tls13_seal_record_into(*keys, type, data, room)) return true;
    // The space was reserved before sealing, so a failure has to take it back; otherwise unsealed
    // filler would be sent as if it were a record.
    out.drop_back(room.size());
    return false;
  }
  const auto room = out.append_space(kTls12RecordOverhead + data.size());
  if (tls12_seal_record_into(std::get<Tls12RecordKeys>(keys_), type, data, room)) return true;
  out.drop_back(room.size());
  return false;
}

bool RestlsCoverCipher::seal(std::span<const std::uint8_t> data, common::ByteQueue& out) {
  while (!data.empty()) {
    const auto piece = data.first(std::min(data.size(), kCoverPiece));
    if (!seal_piece(kTlsApplicationData, piece, out)) return false;
    data = data.subspan(piece.size());
  }
  return true;
}

void RestlsCoverCipher::close(common::ByteQueue& out) { seal_piece(kTlsAlert, kRestlsConnectionCloseNotify, out); }

void RestlsCoverCipher::update_read_keys() {
  if (auto* keys = std::get_if<Tls13TrafficKeys>(&keys_)) tls13_update_traffic_keys(*keys);
}

std::optional<std::vector<std::uint8_t>> RestlsCoverCipher::key_update_record() {
  if (auto* keys = std::get_if<Tls13TrafficKeys>(&keys_)) return tls13_seal_key_update(*keys);
  return std::nullopt;
}

RestlsConnection::RestlsConnection(RestlsConnectionParams p)
    : inner_(std::move(p.inner)),
      outbox_(*inner_, kRestlsConnectionLabel, "restls: write zero"),
      keys_(p.keys),
      authenticated_(p.authenticated),
      tls12_(p.tls12),
      server_nonce_(p.tls12 && !p.server_records_without_nonce),
      cover_handshake_(std::move(p.cover_handshake)),
      read_cover_(std::move(p.read_cover)),
      cover_read_counter_(p.cover_read_counter),
      script_(std::move(p.script)),
      mac_prefix_(std::move(p.mac_prefix)),
      write_cover_(std::move(p.write_cover)) {
  const std::size_t limit = tls12_ ? kRestlsMaxRecord12 : kRestlsMaxRecord13;
  header_check_ = [limit](std::span<const std::uint8_t, common::kTlsRecordHeaderLen> h) {
    // Joins the two length bytes in big-endian order: 0x41 0x00 is 16640 and passes under TLS 1.3,
    // 0x41 0x01 is 16641 and fails.
    if (((std::size_t{h[3]} << 8) | h[4]) > limit) invalid("restls: record too large");
  };
}

RestlsConnection::~RestlsConnection() = default;

// ---- sealing ----

void RestlsConnection::seal_plan_locked(common::ByteQueue& out, const RecordPlan& plan,
                                        std::span<const std::uint8_t> data) {
  // The plan must have been made with the current write_counter_, since the same number seals the
  // record and moves on only afterwards.
  const auto room = out.append_space(restls_sealed_len(plan));
  restls_seal_record_into(keys_, RestlsDirection::ClientToServer, plan, write_counter_, data, tls12_, mac_prefix_,
                          room);
  // The prefix is covered by the first record only.
  mac_prefix_.clear();
  ++write_counter_;
}

std::size_t RestlsConnection::seal_from_locked(common::ByteQueue& out, std::span<const std::uint8_t> src,
                                               bool ignore_hold) {
  std::size_t taken = 0;
  ignore_hold = ignore_hold || answers_ended_;
  // Each turn plans one record for what remains and takes plan.data_len bytes of it. If a plan
  // takes 300 of 5000 bytes and asks for a response, holding_ is set, the loop stops and 300 is
  // returned; the caller keeps the other 4700. With ignore_hold, or once the answers have ended,
  // the loop runs on until all is sealed.
  while (taken < src.size() && (ignore_hold || !holding_)) {
    const auto waiting = src.subspan(taken);
    const auto plan = restls_plan_record(waiting.size(), write_counter_, script_, overhead());
    seal_plan_locked(out, plan, waiting);
    taken += plan.data_len;
    if (plan.response) holding_ = true;
  }
  return taken;
}

bool RestlsConnection::seal_pending_locked(common::ByteQueue& out, bool ignore_hold) {
  // The result is true when sealing was tried, meaning data was waiting and no hold stood in the
  // way. on_authenticated_record uses it to lower the number of padding records it owes.
  if (pending_.empty() || (holding_ && !ignore_hold && !answers_ended_)) return false;
  pending_.consume(seal_from_locked(out, pending_.front(), ignore_hold));
  return true;
}

void RestlsConnection::accept_data_locked(common::ByteQueue& out, std::span<const std::uint8_t> data) {
  // Sealed straight from the caller's bytes when nothing waits before them;
  // only what a hold leaves over is copied.
  if (pending_.empty()) data = data.subspan(seal_from_locked(out, data, false));
  pending_.append(data);
  seal_pending_locked(out, false);
}

void RestlsConnection::seal_padding_locked(common::ByteQueue& out, std::size_t count) {
  // The server chooses count, so the queue size is tested before each record and padding stops
  // once the bound is passed.
  for (std::size_t i = 0; i < count && out.size() <= kRestlsQueueBound; ++i)
    seal_plan_locked(out, restls_plan_record(0, write_counter_, script_, overhead()), {});
}

// ---- reading ----

void RestlsConnection::count_useless(std::size_t n) {
  // Both the argument and the sum are capped at 255 so the eight-bit counter cannot wrap: 30 plus
  // 300 becomes 285, then 255, and fails the test below. A count of 32 still passes; 33 throws.
  useless_ = static_cast<std::uint8_t>(std::min<std::size_t>(useless_ + std::min<std::size_t>(n, 255), 255));
  if (useless_ > kRestlsMaxUselessRecords) invalid("restls: too many useless records");
}

// Messages may be split across records, so bytes gather in cover_handshake_ and only whole
// messages are taken off its front. The outbox lock is taken inside, so callers come here without
// it.
std::size_t RestlsConnection::restls_process_cover_handshake(std::span<const std::uint8_t> bytes) {
  if (cover_handshake_.size() + bytes.size() > kRestlsCoverHandshakeCap)
    invalid("restls: oversized cover handshake message");
  cover_handshake_.insert(cover_handshake_.end(), bytes.begin(), bytes.end());
  std::size_t taken = 0;
  std::size_t at = 0;
  for (;;) {
    common::ByteReader r(std::span<const std::uint8_t>(cover_handshake_).subspan(at));
    std::uint8_t type = 0;
    common::ByteReader body;
    if (!r.read_u8(type) || !r.read_u24_prefixed(body)) break;
    if (type == kHelloRequest) invalid("restls: cover renegotiation unsupported");
    if (type == kRestlsConnectionKeyUpdate && !body.empty()) {
      // The server's next record is already under the new keys, so they must move on before
      // another record is opened.
      if (read_cover_) read_cover_->update_read_keys();
      if (body.rest()[0] == kRestlsConnectionUpdateRequested) {
        auto locked = outbox_.lock();
        if (write_cover_) {
          if (auto answer = write_cover_->key_update_record()) locked.queue().append(*answer);
        }
      }
    }
    // With 30 bytes buffered and a first message of 14, 16 remain unread and at becomes 14.
    at = cover_handshake_.size() - r.remaining();
    ++taken;
  }
  cover_handshake_.erase(cover_handshake_.begin(), cover_handshake_.begin() + static_cast<std::ptrdiff_t>(at));
  return taken;
}

void RestlsConnection::on_cover_alert(std::span<const std::uint8_t> alert) {
  if (alert.size() == 2 && alert[1] == 0) {
    eof_ = true;
    return;
  }
  if (tls12_ && alert.size() == 2 && alert[0] == kWarning) {
    count_useless(1);
    return;
  }
  throw IoError(IoErrorKind::ConnectionAborted, "restls: cover alert");
}

void RestlsConnection::on_authenticated_record(std::span<std::uint8_t> record) {
  const std::uint8_t type = record[0];
  if (type == kTlsChangeCipherSpec) {
    count_useless(1);
    return;
  }
  if (type == kTlsAlert) throw IoError(IoErrorKind::ConnectionAborted, "restls: alert record");
  const auto tagged =
      restls_open_tagged(keys_, RestlsDirection::ServerToClient, read_counter_, server_nonce_, {}, record);
  if (!tagged) {
    on_cover_fallback(record);
    return;
  }
  // Advances for tagged and cover records alike, here and at the end of on_cover_fallback, because
  // the tag check takes this number as the record's position; ChangeCipherSpec records do not
  // count.
  ++read_counter_;
  // The shortcut is allowed only with readable_ empty, or newer bytes would overtake older ones,
  // and only if the whole payload fits.
  if (readable_.empty() && tagged->data.size() <= direct_.size()) {
    // Straight into the caller's buffer, saving a copy.
    std::memcpy(direct_.data(), tagged->data.data(), tagged->data.size());
    direct_len_ = tagged->data.size();
  } else {
    readable_.append(tagged->data);
  }
  if (tagged->data.empty())
    count_useless(1);
  else
    useless_ = 0;
  bool released = false;
  {
    auto locked = outbox_.lock();
    if (holding_) {
      holding_ = false;
      released = seal_pending_locked(locked.queue(), false);
    }
    if (tagged->command == kRestlsCommandRespond) {
      const std::size_t n = tagged->count;
      // Released data stands for the first of the requested answers: for a count of 3, two padding
      // records follow it, or three when nothing was waiting.
      seal_padding_locked(locked.queue(), released && n > 0 ? n - 1 : n);
    }
  }
  released_.notify_one();
}

void RestlsConnection::on_cover_fallback(std::span<std::uint8_t> record) {
  if (!read_cover_) invalid("restls: record failed authentication");
  if (server_nonce_) {
    if (record.size() < 13) invalid("restls: record failed authentication");
    std::uint64_t v = cover_read_counter_++;
    // Overwrites the eight nonce bytes after the five-byte header with the local count in
    // big-endian order, so 258 puts 1 in byte 11 and 2 in byte 12.
    for (int i = 12; i >= 5; --i, v >>= 8) record[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  }
  const auto opened = read_cover_->open(record, scratch_);
  if (!opened) invalid("restls: record failed authentication");
  switch (opened->content_type) {
    case kTlsHandshake:
      count_useless(std::min<std::size_t>(restls_process_cover_handshake(opened->data), 255));
      break;
    case kTlsAlert:
      on_cover_alert(opened->data);
      break;
    // Application data lands here too and is dropped, since its record did not pass the restls tag
    // check; in cover mode the same type is delivered.
    default:
      count_useless(1);
      break;
  }
  ++read_counter_;
}

void RestlsConnection::on_cover_mode_record(std::span<std::uint8_t> record) {
  if (record[0] == kTlsChangeCipherSpec) {
    count_useless(1);
    return;
  }
  const auto opened = read_cover_ ? read_cover_->open(record, scratch_) : std::nullopt;
  if (!opened) invalid("restls: bad cover record");
  switch (opened->content_type) {
    case kTlsAlert:
      on_cover_alert(opened->data);
      break;
    case kTlsHandshake:
      count_useless(restls_process_cover_handshake(opened->data));
      break;
    case kTlsApplicationData:
      if (opened->data.empty()) {
        count_useless(1);
      } else {
        useless_ = 0;
        readable_.append(opened->data);
      }
      break;
    default:
      throw IoError(IoErrorKind::ConnectionAborted, fmt::format("restls: cover record type {}", opened->content_type));
  }
}

void RestlsConnection::end_answers() {
  {
    auto locked = outbox_.lock();
    if (answers_ended_) return;
    // No answer can come any more: what is held goes out as it is, and a
    // write parked on the hold is let go.
    answers_ended_ = true;
    holding_ = false;
    seal_pending_locked(locked.queue(), true);
  }
  released_.notify_one();
}

asio::awaitable<std::size_t> RestlsConnection::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buf.data()), buf.size());
  co_await outbox_.send_ready();
  try {
    for (;;) {
      // Left-over bytes are delivered before eof_ is looked at, so data that came ahead of a
      // close_notify is not lost.
      if (!readable_.empty()) co_return readable_.take_into(out);
      if (eof_) {
        end_answers();
        co_return 0;
      }
      const auto got = co_await outbox_.read_record(record_, &header_check_, nullptr,
                                                    /*eof_at_boundary_is_clean=*/true);
      if (got == common::RecordRead::CleanEof) {
        eof_ = true;
        continue;
      }
      const std::span<std::uint8_t> record(record_.buf.data(), record_.buf.size());
      if (authenticated_) {
        direct_ = out;
        direct_len_ = 0;
        on_authenticated_record(record);
        direct_ = {};
        if (direct_len_ > 0) {
          // Answers and released data go out as far as they can now; the
          // rest beside the next read or with the next write.
          co_await outbox_.send_ready();
          co_return direct_len_;
        }
      } else {
        on_cover_mode_record(record);
      }
    }
  } catch (const IoError&) {
    // Only IoError ends the hold. A cancellation that arrives as a system_error, the form
    // send_written expects, passes by and leaves the hold as it was.
    end_answers();
    throw;
  }
}

// ---- writing ----

asio::awaitable<void> RestlsConnection::send_written() {
  try {
    co_await outbox_.send();
  } catch (const boost::system::system_error& e) {
    // The bytes already count as written; passing the cancellation on would lead the caller to
    // send them twice.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

asio::awaitable<std::size_t> RestlsConnection::write(asio::const_buffer buf) {
  const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.data()), buf.size());
  if (data.empty()) co_return 0;
  if (!authenticated_) {
    bool backlog = false;
    {
      auto locked = outbox_.lock();
      backlog = locked.queue().size() > kRestlsQueueBound;
    }
    if (backlog) co_await outbox_.send();
    {
      auto locked = outbox_.lock();
      if (!write_cover_) throw IoError(IoErrorKind::BrokenPipe, "restls: no cover cipher");
      if (!write_cover_->seal(data, locked.queue())) invalid("restls: cover seal failed");
    }
    co_await send_written();
    co_return data.size();
  }
  for (;;) {
    bool wait = false;
    {
      auto locked = outbox_.lock();
      if (holding_) {
        // The server's answer has not come: the data waits, unsealed,
        // within the bound.
        if (pending_.size() + data.size() <= kRestlsQueueBound) {
          pending_.append(data);
          co_return data.size();
        }
        // With 262000 bytes held, a write of 200 would pass the bound of 262144 and has to wait. A
        // write larger than the bound waits as well, and is taken whole once the hold ends.
        wait = true;
      }
    }
    if (wait) {
      // A wake-up does not prove the hold is over, as the reader notifies after each tagged
      // record, so the state is read again under the lock.
      co_await released_.notified();
      continue;
    }
    // Nothing is accepted before what is queued is out; cancelled here, the
    // write took nothing.
    if (outbox_.has_output()) co_await outbox_.send();
    auto locked = outbox_.lock();
    // Sealing by the reader may have started a new hold meanwhile.
    if (holding_) continue;
    // The lock lasts to the end of the loop body, so break releases it before the sending below
    // suspends.
    accept_data_locked(locked.queue(), data);
    break;
  }
  // The data is accepted from here on.
  co_await send_written();
  co_return data.size();
}

asio::awaitable<void> RestlsConnection::flush() {
  // Covers sealed records only: bytes held in pending_ stay there, as a flush does not end a hold.
  co_await outbox_.send();
  co_await inner_->flush();
}

asio::awaitable<void> RestlsConnection::shutdown() {
  {
    auto locked = outbox_.lock();
    if (!shutdown_started_) {
      // Set before the first suspension, so a shutdown repeated after a cancellation sends what is
      // left without queueing a second close_notify.
      shutdown_started_ = true;
      // Held data goes out before the close: no more answers will be waited
      // for, and data reported written must not be dropped.
      if (authenticated_) seal_pending_locked(locked.queue(), true);
      if (write_cover_) write_cover_->close(locked.queue());
    }
  }
  co_await outbox_.send();
  co_await inner_->shutdown();
}

}  // namespace vesk::transport
