// The TCP relay: copies both directions of a connection between the client
// stream and the remote stream, counting bytes into the connection's record,
// until both sides ended, a half-closed connection lingered too long, or an
// I/O error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "common/stream/proxy_stream.hpp"
#include "tunnel/statistics.hpp"

namespace vesk::tunnel {

// The buffer a direction starts with. A direction whose source is a plain
// TCP socket holds its buffer (this one or the heap buffer) only while bytes
// flow: it waits for the socket to turn readable without one, so an idle
// connection holds no buffer at all.
inline constexpr std::size_t kRelayFirstBuffer = 4096;
// The heap buffer a direction switches to once it has moved
// kRelayHeapBufferAfter bytes.
inline constexpr std::size_t kRelayHeapBuffer = 32768;
inline constexpr std::uint64_t kRelayHeapBufferAfter = 131072;
// A direction yields to the executor after this many progressing steps or
// bytes in one turn, so one busy connection cannot hold a worker thread.
inline constexpr std::size_t kRelayTurnSteps = 64;
inline constexpr std::size_t kRelayTurnBytes = 262144;
// A spliced direction's bytes never pass through user space: its turn may
// move more of them for the same time on the thread.
inline constexpr std::size_t kRelaySpliceTurnBytes = 4 << 20;
// While exactly one direction is done, the other must move within this long.
inline constexpr std::chrono::seconds kHalfCloseLinger{30};
// The pipe a bulk direction between two plain TCP sockets splices through
// asks for this much room; a pipe the kernel leaves smaller than
// kRelaySpliceMinPipe is given up for the copy loop.
inline constexpr std::size_t kRelaySplicePipe = 1 << 20;
inline constexpr std::size_t kRelaySpliceMinPipe = 16384;
// A spliced direction whose turn read this much sets its source socket's
// SO_RCVLOWAT to it, so the socket wakes the relay (and the sender's CPU,
// which runs the loopback receive path, pays for waking it) once per mark
// instead of once per segment or two. A tail below the mark is released by
// the relay's tail watch, which lowers the mark of a direction that waited
// through a whole kRelayTailTick; end of stream and errors wake at once.
inline constexpr std::size_t kRelayRcvLowat = 262144;
inline constexpr std::chrono::microseconds kRelayTailTick{500};

// SplicePipe: a direction's kernel pipe once it splices (Linux). Bytes in
// it were read from the source and are not yet written, like those between
// pos and cap of the buffer.
class SplicePipe {
 public:
  SplicePipe() = default;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  // open makes the pipe and sizes it; false (nothing open) when the
  // process is out of descriptors or the pipe stays too small to pay off.
  bool open() noexcept;
  bool is_open() const noexcept { return read_end_ >= 0; }

  int read_end() const noexcept { return read_end_; }
  int write_end() const noexcept { return write_end_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Bytes in the pipe, not yet written to the destination.
  std::size_t held = 0;

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t capacity_ = 0;
};

// CopyDirection: the state of one direction (client -> remote is up,
// remote -> client is down). The buffer holds unwritten bytes in [pos, cap).
struct CopyDirection {
  // kRelayFirstBuffer bytes, until the direction moves to heap_buffer.
  std::unique_ptr<std::uint8_t[]> first_buffer;
  std::unique_ptr<std::uint8_t[]> heap_buffer;
  std::size_t pos = 0;
  std::size_t cap = 0;
  // Bytes written in this direction so far.
  std::uint64_t amount = 0;
  // The source returned end of stream.
  bool read_done = false;
  // Bytes were written since the last flush.
  bool need_flush = false;
  // Everything was written and flushed and the destination's write side shut down.
  bool done = false;
  // Set up once the direction splices (see relay_streams); a direction
  // whose pipe could not be made copies through its buffer instead.
  SplicePipe pipe;
  bool splice_refused = false;
  // The source socket's SO_RCVLOWAT while the direction splices (1 is the
  // kernel's default), and the direction's waits for it to turn readable.
  int rcvlowat = 1;
  std::uint64_t read_waits = 0;
  bool waiting_read = false;

  // buffer: the one in use, the first buffer made on demand.
  std::span<std::uint8_t> buffer() {
    if (heap_buffer) return {heap_buffer.get(), kRelayHeapBuffer};
    if (!first_buffer) first_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayFirstBuffer);
    return {first_buffer.get(), kRelayFirstBuffer};
  }
};

// RelayState: both directions, kept by the connection for its lifetime.
struct RelayState {
  CopyDirection up;
  CopyDirection down;
};

struct RelayAmounts {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

struct RelayOptions {
  std::chrono::steady_clock::duration linger = kHalfCloseLinger;
  // The relay also ends, with the amounts so far, once the guard's record is
  // closed (its close signal set).
  bool end_on_close = false;
  // How often a raised low mark is looked at (see kRelayRcvLowat).
  std::chrono::steady_clock::duration tail_tick = kRelayTailTick;
};

// relay_streams copies client -> remote (up) and remote -> client (down) in
// two coroutines joined here, on the caller's executor, which must be a
// strand (every common::spawn task has one) or a single-threaded context.
// Each write of n bytes adds n to the guard's record and the totals (upload
// for up, download for down). A direction that reads end of stream flushes
// its destination and shuts down its write side. Ends normally with both
// amounts when both directions are done, or when one is done and the other
// moved nothing for `linger`, or with options.end_on_close when the record is
// closed; there is no idle time-out otherwise. Ends with
// the first I/O error of either direction (a write that accepts nothing is
// WriteZero "write zero bytes to writer"), which stops the other. The
// streams, `state` and `guard` are borrowed until it completes; `state` may
// already hold progress (the directions resume from it). Cancelling the
// caller cancels both directions and throws.
// Where both streams are plain TCP sockets (common::TcpStream), a direction
// that moved kRelayHeapBufferAfter bytes, with its buffer empty, moves on
// with splice(2) through a pipe of its own instead of its heap buffer: the
// bytes never enter user space, and the counts, flushes (none are needed),
// shutdown and linger stay as above. A layered stream on either side, or a
// pipe that cannot be made, keeps the copy loop. A spliced direction that
// finds the sender ahead of it waits for a low mark of bytes (see
// kRelayRcvLowat); the relay puts both marks back to 1 before it returns.
boost::asio::awaitable<std::expected<RelayAmounts, common::IoError>> relay_streams(
    common::ProxyStream& client, common::ProxyStream& remote, RelayState& state, ConnectionGuard& guard,
    RelayOptions options = {});

}  // namespace vesk::tunnel
