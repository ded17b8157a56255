#include "transport/boring_stream.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/async/mutex.hpp"
#include "common/log.hpp"
#include "common/stream/asio_error.hpp"
#include "common/stream/tcp_stream.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;

constexpr const char* kStreamTarget = "vesk_transport::tls::boring_stream";
// The library asks its transport for at most one whole record at a time: the
// 5-byte header, then the rest of a body of at most 2^14 + 2048 bytes.
constexpr std::size_t kInCapacity = 5 + 16384 + 2048;
// Room for a few records of output before the buffer has to grow; handshake
// flights with long chains may grow it once.
constexpr std::size_t kOutReserve = 64 * 1024;
// A write seals at most three records of this much plaintext each, one
// library call each, and sends them together: their ciphertext fits `out`
// without growing even when the socket takes none of it.
constexpr std::size_t kRecordPlain = 16384;
constexpr std::size_t kBatchPlain = 3 * kRecordPlain;
// The library takes an int length.
constexpr std::size_t kMaxCallLen = INT_MAX;

int call_len(std::size_t n) { return static_cast<int>(std::min(n, kMaxCallLen)); }

IoError library_io_error(int ssl_error, const BoringErrors& errors) {
  if (ssl_error == SSL_ERROR_SYSCALL && errors.empty())
    return IoError(IoErrorKind::UnexpectedEof, "boring: unexpected EOF");
  return IoError(IoErrorKind::Other, "boring: " + errors.text());
}

}  // namespace

void SslFree::operator()(ssl_st* ssl) const noexcept { SSL_free(ssl); }

struct BoringStream::Bridge {
  std::mutex mu;
  // Ciphertext read from the inner stream that the library has not taken
  // yet: in[in_head, in_tail). Only filled while empty.
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kInCapacity);
  std::size_t in_head = 0;
  std::size_t in_tail = 0;
  // What the library asked for when it last found `in` empty.
  std::size_t want = 0;
  bool in_eof = false;
  // Ciphertext the library produced, out[out_head, end) first, then
  // `overflow`. While `draining`, the drained span of `out` is being written
  // by the inner stream, so `out` must not reallocate: bytes that would not
  // fit go to `overflow`.
  std::vector<std::uint8_t> out;
  std::size_t out_head = 0;
  std::vector<std::uint8_t> overflow;
  bool draining = false;
  // Held by whoever writes `out` to the inner stream.
  common::AsyncMutex drain_lock;
  // A write whose bytes the library took and whose ciphertext is not all
  // sent yet.
  bool write_pending = false;
  // The inner stream when it is a plain TCP socket, else null. While
  // `direct` (set by a write holding `drain_lock`, for its one library
  // call), the library's records go straight to the socket behind what is
  // queued, sparing a copy into `out`; what the socket does not take is
  // queued. A failed send is kept in `direct_error` for the write to throw.
  common::TcpStream* tcp = nullptr;
  bool direct = false;
  boost::system::error_code direct_error;
  bool close_sent = false;
  // Record framing of the ciphertext handed to the library, to know whether
  // it holds part of a record: header bytes seen (0 at a record boundary,
  // 5 inside a body) and body bytes still to come.
  std::uint8_t header[5] = {};
  std::size_t header_seen = 0;
  std::size_t body_left = 0;
  // Declared last, so freed first: the connection's transport points here.
  SslPtr ssl;

  bool out_queued() const { return out_head < out.size() || !overflow.empty(); }
  bool mid_record() const { return header_seen > 0; }

  void track_records(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (header_seen < sizeof header) {
        const std::size_t take = std::min(sizeof header - header_seen, n);
        std::memcpy(header + header_seen, p, take);
        header_seen += take;
        p += take;
        n -= take;
        if (header_seen == sizeof header) {
          body_left = (std::size_t{header[3]} << 8) | header[4];
          if (body_left == 0) header_seen = 0;
        }
      } else {
        const std::size_t take = std::min(body_left, n);
        body_left -= take;
        p += take;
        n -= take;
        if (body_left == 0) header_seen = 0;
      }
    }
  }

  void append_out(const char* data, std::size_t len) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    if (!overflow.empty() || (draining && out.size() + len > out.capacity()))
      overflow.insert(overflow.end(), p, p + len);
    else
      out.insert(out.end(), p, p + len);
  }

  // send_direct: one non-blocking send of the queued bytes and `data`
  // behind them; the unsent rest stays queued in order. Only while `direct`
  // (nobody else is writing to the socket, and nothing is draining).
  void send_direct(const char* data, std::size_t len) {
    if (!overflow.empty() || direct_error) {
      append_out(data, len);
      return;
    }
    const std::size_t queued = out.size() - out_head;
    const std::array<boost::asio::const_buffer, 2> bufs = {boost::asio::buffer(out.data() + out_head, queued),
                                                           boost::asio::buffer(data, len)};
    boost::system::error_code ec;
    std::size_t sent = tcp->socket().write_some(bufs, ec);
    if (ec) {
      sent = 0;
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) direct_error = ec;
    }
    if (sent < queued) {
      out_head += sent;
      append_out(data, len);
      return;
    }
    out.clear();
    out_head = 0;
    sent -= queued;
    if (sent < len) append_out(data + sent, len - sent);
  }
};

namespace {
template <class B>
B* bridge_of(BIO* bio) {
  return static_cast<B*>(BIO_get_data(bio));
}
}  // namespace

// The transport of the connection: reads take from `in`, writes append to
// `out`. Called only from library calls made under the bridge's lock.
struct BridgeBio {
  static int read(BIO* bio, char* out, int len) {
    auto* b = bridge_of<BoringStream::Bridge>(bio);
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    const std::size_t avail = b->in_tail - b->in_head;
    if (avail == 0) {
      if (b->in_eof) return 0;
      b->want = static_cast<std::size_t>(len);
      BIO_set_retry_read(bio);
      return -1;
    }
    const std::size_t n = std::min(avail, static_cast<std::size_t>(len));
    std::memcpy(out, b->in.data() + b->in_head, n);
    b->track_records(b->in.data() + b->in_head, n);
    b->in_head += n;
    if (b->in_head == b->in_tail) b->in_head = b->in_tail = 0;
    return static_cast<int>(n);
  }
  static int write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    auto* b = bridge_of<BoringStream::Bridge>(bio);
    if (b->direct)
      b->send_direct(data, static_cast<std::size_t>(len));
    else
      b->append_out(data, static_cast<std::size_t>(len));
    return len;
  }
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk bridge");
      BIO_meth_set_read(made, &BridgeBio::read);
      BIO_meth_set_write(made, &BridgeBio::write);
      BIO_meth_set_ctrl(made, &BridgeBio::ctrl);
      BIO_meth_set_create(made, &BridgeBio::create);
      return made;
    }();
    return m;
  }
};

BoringStream::BoringStream(SslPtr ssl, common::BoxedStream inner)
    : bridge_(std::make_unique<Bridge>()), inner_(std::move(inner)) {
  bridge_->out.reserve(kOutReserve);
  bridge_->ssl = std::move(ssl);
  bridge_->tcp = dynamic_cast<common::TcpStream*>(inner_.get());
  BIO* bio = BIO_new(BridgeBio::method());
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, bridge_.get());
  // One BIO serves both directions; the connection owns it.
  SSL_set_bio(bridge_->ssl.get(), bio, bio);
}

BoringStream::~BoringStream() = default;

ssl_st* BoringStream::native_handle() const noexcept { return bridge_->ssl.get(); }

common::BoxedStream BoringStream::release_inner() noexcept {
  bridge_->tcp = nullptr;
  return std::move(inner_);
}

namespace {
// Clears the bridge's `draining` mark however the inner write ends.
template <class B>
struct DrainMark {
  B& b;
  ~DrainMark() {
    std::lock_guard lock(b.mu);
    b.draining = false;
  }
};
}  // namespace

asio::awaitable<void> BoringStream::drain_out() {
  Bridge& b = *bridge_;
  for (;;) {
    asio::const_buffer chunk;
    {
      std::lock_guard lock(b.mu);
      if (b.out_head == b.out.size()) {
        b.out.clear();
        b.out_head = 0;
        if (b.overflow.empty()) {
          b.write_pending = false;
          co_return;
        }
        b.out.swap(b.overflow);
      }
      chunk = asio::buffer(b.out.data() + b.out_head, b.out.size() - b.out_head);
      b.draining = true;
    }
    std::size_t n;
    {
      DrainMark<Bridge> mark{b};
      n = co_await inner_->write(chunk);
    }
    if (n == 0) throw IoError(IoErrorKind::WriteZero, "boring: write zero");
    std::lock_guard lock(b.mu);
    b.out_head += n;
  }
}

asio::awaitable<std::size_t> BoringStream::fill_in(std::size_t want) {
  Bridge& b = *bridge_;
  std::size_t ask;
  bool header_asked;
  {
    std::lock_guard lock(b.mu);
    if (b.in_tail > b.in_head) co_return b.in_tail - b.in_head;
    b.in_head = b.in_tail = 0;
    ask = std::clamp<std::size_t>(want, 1, kInCapacity);
    header_asked = !b.mid_record() && ask == sizeof b.header;
  }
  // Only what the library asked for: bytes past the current record stay in
  // the inner stream, where a switch to raw reads finds them.
  const std::size_t n = co_await inner_->read(asio::buffer(b.in.data(), ask));
  std::size_t body;
  {
    std::lock_guard lock(b.mu);
    if (n == 0) {
      b.in_eof = true;
      co_return 0;
    }
    b.in_tail = n;
    if (!header_asked || n != ask) co_return n;
    body = (std::size_t{b.in[3]} << 8) | b.in[4];
  }
  // A whole header names the body that follows, which the library asks for
  // next: read now, it spares the library a turn per record. The header is
  // kept above first, so a read cancelled here loses nothing.
  if (body == 0 || ask + body > kInCapacity) co_return n;
  const std::size_t more = co_await inner_->read(asio::buffer(b.in.data() + ask, body));
  std::lock_guard lock(b.mu);
  b.in_tail += more;
  co_return b.in_tail - b.in_head;
}

asio::awaitable<std::optional<HandshakeFailure>> BoringStream::handshake() {
  Bridge& b = *bridge_;
  std::optional<IoError> io;
  for (;;) {
    int ssl_error = SSL_ERROR_NONE;
    BoringErrors errors;
    std::size_t want = 0;
    {
      std::lock_guard lock(b.mu);
      ERR_clear_error();
      const int r = SSL_do_handshake(b.ssl.get());
      if (r != 1) {
        ssl_error = SSL_get_error(b.ssl.get(), r);
        errors = BoringErrors::take();
        want = b.want;
      }
    }
    try {
      if (ssl_error == SSL_ERROR_NONE) {
        co_await drain_out();
        co_return std::nullopt;
      }
      if (ssl_error != SSL_ERROR_WANT_READ) {
        HandshakeFailure failure;
        failure.kind = ssl_error == SSL_ERROR_SSL || ssl_error == SSL_ERROR_SYSCALL ||
                               ssl_error == SSL_ERROR_ZERO_RETURN
                           ? HandshakeFailure::Kind::Failed
                           : HandshakeFailure::Kind::Interrupted;
        failure.ssl_error = ssl_error;
        failure.errors = std::move(errors);
        // The alert the library queued tells the peer why. The peer may be
        // gone already; the handshake's own failure is what gets reported.
        try {
          co_await drain_out();
        } catch (const IoError&) {
        }
        co_return failure;
      }
      co_await drain_out();
      co_await fill_in(want);
      continue;
    } catch (const IoError& e) {
      io = e;
    }
    HandshakeFailure failure;
    failure.ssl_error = SSL_ERROR_SYSCALL;
    failure.io = std::move(io);
    co_return failure;
  }
}

asio::awaitable<std::size_t> BoringStream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  Bridge& b = *bridge_;
  for (;;) {
    std::size_t want = 0;
    bool send_queued = false;
    {
      std::lock_guard lock(b.mu);
      // Decrypted leftovers come before the raw bytes.
      if (raw_read_.load(std::memory_order_acquire) && SSL_pending(b.ssl.get()) == 0) {
        want = SIZE_MAX;
      } else {
        ERR_clear_error();
        const int r = SSL_read(b.ssl.get(), buf.data(), call_len(buf.size()));
        if (r > 0) co_return static_cast<std::size_t>(r);
        const int e = SSL_get_error(b.ssl.get(), r);
        if (e == SSL_ERROR_ZERO_RETURN) co_return 0;
        if (e != SSL_ERROR_WANT_READ) throw library_io_error(e, BoringErrors::take());
        want = b.want;
        send_queued = b.out_queued();
      }
    }
    if (want == SIZE_MAX) co_return co_await inner_->read(buf);
    if (send_queued) {
      if (auto guard = b.drain_lock.try_lock()) co_await drain_out();
    }
    co_await fill_in(want);
  }
}

asio::awaitable<std::size_t> BoringStream::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  if (raw_write_.load(std::memory_order_acquire)) co_return co_await inner_->write(buf);
  Bridge& b = *bridge_;
  std::optional<common::AsyncMutexGuard> guard = b.drain_lock.try_lock();
  if (!guard) guard.emplace(co_await b.drain_lock.lock());
  // The record of a write cancelled earlier goes out before new bytes are
  // taken: a cancellation here takes nothing.
  bool queued;
  {
    std::lock_guard lock(b.mu);
    queued = b.write_pending || b.out_queued();
  }
  if (queued) co_await drain_out();
  std::size_t count;
  bool sent;
  {
    std::lock_guard lock(b.mu);
    ERR_clear_error();
    // Our transport never refuses output, so each call takes its whole slice.
    // The records before the last are queued; the last goes out with them,
    // in one send, where the inner stream is a socket.
    const auto* data = static_cast<const std::uint8_t*>(buf.data());
    std::size_t left = std::min(buf.size(), kBatchPlain);
    count = 0;
    while (left > 0) {
      const std::size_t slice = std::min(left, kRecordPlain);
      b.direct = b.tcp != nullptr && slice == left;
      const int r = SSL_write(b.ssl.get(), data + count, static_cast<int>(slice));
      b.direct = false;
      if (r <= 0) {
        // Bytes already taken are written; the failure stays for the next call.
        if (count > 0) break;
        b.direct_error = {};
        throw library_io_error(SSL_get_error(b.ssl.get(), r), BoringErrors::take());
      }
      count += static_cast<std::size_t>(r);
      left -= static_cast<std::size_t>(r);
    }
    b.write_pending = true;
    if (b.direct_error) {
      // As a failed drain would: the bytes are taken, their record queued.
      const boost::system::error_code ec = std::exchange(b.direct_error, {});
      common::throw_stream_error(ec);
    }
    sent = !b.out_queued();
    if (sent) b.write_pending = false;
  }
  if (sent) co_return count;
  try {
    co_await drain_out();
  } catch (const boost::system::system_error& e) {
    // The bytes are the library's now and their ciphertext stays queued: they
    // were written, and the caller sees the cancellation at its next step.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return count;
}

asio::awaitable<std::size_t> BoringStream::write_vectored(std::span<const asio::const_buffer> bufs) {
  if (raw_write_.load(std::memory_order_acquire)) co_return co_await inner_->write_vectored(bufs);
  co_return co_await ProxyStream::write_vectored(bufs);
}

bool BoringStream::is_write_vectored() const {
  return raw_write_.load(std::memory_order_acquire) && inner_->is_write_vectored();
}

asio::awaitable<void> BoringStream::flush() {
  if (!raw_write_.load(std::memory_order_acquire)) {
    Bridge& b = *bridge_;
    std::optional<common::AsyncMutexGuard> guard = b.drain_lock.try_lock();
    if (!guard) guard.emplace(co_await b.drain_lock.lock());
    co_await drain_out();
  }
  co_await inner_->flush();
}

asio::awaitable<void> BoringStream::shutdown() {
  if (!raw_write_.load(std::memory_order_acquire)) {
    Bridge& b = *bridge_;
    std::optional<common::AsyncMutexGuard> guard = b.drain_lock.try_lock();
    if (!guard) guard.emplace(co_await b.drain_lock.lock());
    co_await drain_out();
    {
      std::lock_guard lock(b.mu);
      if (!b.close_sent) {
        ERR_clear_error();
        const int r = SSL_shutdown(b.ssl.get());
        if (r < 0) {
          const int e = SSL_get_error(b.ssl.get(), r);
          BoringErrors errors = BoringErrors::take();
          // A connection the library already closed (an alert either way, or
          // close_notify sent) has nothing left to say.
          const bool closed = e == SSL_ERROR_ZERO_RETURN ||
                              (SSL_get_shutdown(b.ssl.get()) & SSL_SENT_SHUTDOWN) != 0 ||
                              errors.has_reason(ERR_LIB_SSL, SSL_R_PROTOCOL_IS_SHUTDOWN);
          if (!closed) throw library_io_error(e, errors);
        }
        b.close_sent = true;
      }
    }
    co_await drain_out();
  }
  co_await inner_->shutdown();
}

bool BoringStream::switch_raw_read() {
  Bridge& b = *bridge_;
  bool refused;
  {
    std::lock_guard lock(b.mu);
    SSL* ssl = b.ssl.get();
    // The library reports decrypted bytes only; a record it has partly
    // taken is known from the framing the bridge follows.
    refused = (SSL_pending(ssl) == 0 && SSL_has_pending(ssl)) || b.mid_record() || b.in_tail > b.in_head;
    if (!refused) raw_read_.store(true, std::memory_order_release);
  }
  if (refused) {
    VESK_WARN(kStreamTarget, "BoringSSL raw read switch refused: ciphertext already buffered");
    return false;
  }
  VESK_DEBUG(kStreamTarget, "BoringSSL TLS raw read passthrough enabled");
  return true;
}

bool BoringStream::switch_raw_write() {
  Bridge& b = *bridge_;
  bool refused;
  {
    std::lock_guard lock(b.mu);
    // Queued ciphertext would otherwise follow raw bytes, or never leave.
    refused = b.write_pending || b.out_queued();
    if (!refused) raw_write_.store(true, std::memory_order_release);
  }
  if (refused) {
    VESK_WARN(kStreamTarget, "BoringSSL raw write switch refused: a TLS record is still pending");
    return false;
  }
  VESK_DEBUG(kStreamTarget, "BoringSSL TLS raw write passthrough enabled");
  return true;
}

}  // namespace vesk::transport
