/*
 * Two pipe ends share a pair of byte pipes, one per direction, and a set of coroutine helpers
 * drives any stream to its end or to an exact length. Chunk limits and faults are applied at the
 * ends, while the capacity goes to the byte pipes themselves. A write counts what its pipe
 * accepted, and that running count decides when the direction's fault takes effect.
 */
#include "support/stream_pipe.hpp"

#include <algorithm>

namespace vesk::test {
namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;

PipeStream::PipeStream(std::shared_ptr<common::BytePipe> in, PipeOptions in_opts,
                       std::shared_ptr<common::BytePipe> out, PipeOptions out_opts)
    : in_(std::move(in)), in_opts_(std::move(in_opts)), out_(std::move(out)),
      out_opts_(std::move(out_opts)) {
  // write() applies a fault only after moving bytes, so one due at 0 must be applied here for a
  // reader to see it before any write.
  if (out_opts_.fault && out_opts_.fault->after == 0) apply_fault();
}

PipeStream::~PipeStream() {
  in_->close_read();
  out_->close_write();
}

// The Error kind needs `error` set, since it is dereferenced here and in write(). WriteZero leaves
// the pipe open, so only write() acts on it.
void PipeStream::apply_fault() {
  fault_applied_ = true;
  switch (out_opts_.fault->kind) {
    case PipeFault::Kind::Eof: out_->close_write(); break;
    case PipeFault::Kind::Error: out_->fail(*out_opts_.fault->error); break;
    case PipeFault::Kind::WriteZero: break;
  }
}

asio::awaitable<std::size_t> PipeStream::read(asio::mutable_buffer buf) {
  const std::size_t n = std::min(buf.size(), in_opts_.max_read_chunk);
  co_return co_await in_->read(asio::buffer(buf.data(), n));
}

asio::awaitable<std::size_t> PipeStream::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return 0;
  std::size_t limit = std::min(buf.size(), out_opts_.max_write_chunk);
  if (const auto& f = out_opts_.fault) {
    if (fault_applied_) {
      switch (f->kind) {
        case PipeFault::Kind::Eof: co_return buf.size();
        case PipeFault::Kind::Error: throw *f->error;
        case PipeFault::Kind::WriteZero: co_return 0;
      }
    }
    // Stops the write exactly at the fault: with `after` 10 and 8 bytes written, a 5-byte write is
    // cut to 2. The subtraction can't wrap, because the fault is applied as soon as written_
    // reaches `after`.
    limit = std::min(limit, f->after - written_);
  }
  const std::size_t n = co_await out_->write(asio::buffer(buf.data(), limit));
  written_ += n;
  if (out_opts_.fault && !fault_applied_ && written_ >= out_opts_.fault->after) apply_fault();
  co_return n;
}

asio::awaitable<void> PipeStream::flush() {
  ++flushes_;
  co_return;
}

asio::awaitable<void> PipeStream::shutdown() {
  shut_down_ = true;
  out_->close_write();
  co_return;
}

void PipeStream::reset() {
  in_->fail(IoError(IoErrorKind::ConnectionReset));
  out_->fail(IoError(IoErrorKind::ConnectionReset));
}

PipePair make_pipe(PipeOptions a_to_b, PipeOptions b_to_a) {
  auto ab = std::make_shared<common::BytePipe>(a_to_b.capacity);
  auto ba = std::make_shared<common::BytePipe>(b_to_a.capacity);
  PipePair p;
  // The ends are crossed: `ab` is a's output and b's input, and each pipe's options travel with
  // it.
  p.a = std::make_unique<PipeStream>(ba, b_to_a, ab, a_to_b);
  p.b = std::make_unique<PipeStream>(ab, a_to_b, ba, b_to_a);
  return p;
}

asio::awaitable<std::vector<std::uint8_t>> read_to_end(common::ProxyStream& s, std::size_t chunk) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    const std::size_t n = co_await s.read(asio::buffer(buf));
    // `chunk` must not be 0, as an empty read also returns 0 and would pass for the end.
    if (n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

asio::awaitable<std::vector<std::uint8_t>> read_exact(common::ProxyStream& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t have = 0;
  while (have < n) {
    const std::size_t got = co_await s.read(asio::buffer(out.data() + have, n - have));
    if (got == 0) throw IoError(IoErrorKind::UnexpectedEof);
    have += got;
  }
  co_return out;
}

asio::awaitable<void> write_all(common::ProxyStream& s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = co_await s.write(asio::buffer(bytes.data(), bytes.size()));
    if (n == 0) throw IoError(IoErrorKind::WriteZero);
    bytes = bytes.subspan(n);
  }
}

std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  // The + 1 gives seed 0 a non-zero state; from zero, the shifts and xors below would yield only
  // zero bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace vesk::test
