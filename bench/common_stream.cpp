// read_tls_record against a plain read loop over the same bytes: the record
// reader's cost is the header bookkeeping and reads cut at record ends.
// Two sources: a stream that always has data (the reader's own overhead),
// and the in-memory pipe with a writer task feeding it (wake-ups included).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/stream/byte_pipe.hpp"
#include "common/stream/record_io.hpp"

namespace {
namespace asio = boost::asio;
using namespace vesk::common;

constexpr std::size_t kRecordBody = 16384;  // the TLS maximum
constexpr std::size_t kRecords = 256;
// The plain loop reads with the record reader's own chunk size.
constexpr std::size_t kPlainChunk = kRecordReadChunk;
// One record is 5 + 16384 = 16389 bytes, so the 65536-byte pipe holds three whole records and most
// of a fourth.
constexpr std::size_t kPipeCapacity = 64 * 1024;

std::vector<std::uint8_t> records() {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < kRecords; ++i) {
    // A TLS header: application data, version bytes 3 and 3, then the body length high byte first.
    // 16384 gives 0x40, 0x00. All 256 records come to 256 * 16389 = 4195584 bytes.
    out.insert(out.end(), {0x17, 0x03, 0x03, kRecordBody >> 8, kRecordBody & 0xff});
    out.resize(out.size() + kRecordBody, static_cast<std::uint8_t>(i));
  }
  return out;
}

// Serves a byte buffer; every read is answered at once.
class MemoryStream final : public ProxyStream {
 public:
  // Keeps a reference, so the buffer must outlive the stream.
  explicit MemoryStream(const std::vector<std::uint8_t>& data) : data_(data) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    // Once pos_ reaches the end, n is 0, which readers take as end of stream.
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<std::size_t> write(asio::const_buffer b) override { co_return b.size(); }
  asio::awaitable<void> flush() override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  const std::vector<std::uint8_t>& data_;
  std::size_t pos_ = 0;
};

class PipeReader final : public ProxyStream {
 public:
  explicit PipeReader(std::shared_ptr<BytePipe> p) : p_(std::move(p)) {}
  // Hands on the pipe's awaitable instead of awaiting it, so no extra coroutine frame enters the
  // measurement.
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override { return p_->read(buf); }
  asio::awaitable<std::size_t> write(asio::const_buffer b) override { co_return b.size(); }
  asio::awaitable<void> flush() override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  std::shared_ptr<BytePipe> p_;
};

asio::awaitable<std::size_t> record_loop(ProxyStream& s) {
  // Kept across calls, since it holds the reader's state from one record to the next. The total
  // matches BM_Read's check only when st.buf counts the 5-byte header along with the body.
  RecordReadState st;
  std::size_t total = 0;
  while (co_await read_tls_record(s, st, "bench", nullptr, nullptr, true) == RecordRead::Record)
    total += st.buf.size();
  co_return total;
}

asio::awaitable<std::size_t> plain_loop(ProxyStream& s) {
  std::vector<std::uint8_t> buf(kPlainChunk);
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = co_await s.read(asio::buffer(buf));
    if (n == 0) co_return total;
    total += n;
  }
}

asio::awaitable<void> feed(std::shared_ptr<BytePipe> p, const std::vector<std::uint8_t>& data) {
  std::size_t pos = 0;
  // A write may take fewer bytes than offered, so pos moves by the count returned. Closing
  // afterwards gives the reading loop its end; without it the reader would wait for more.
  while (pos < data.size())
    pos += co_await p->write(asio::buffer(data.data() + pos, data.size() - pos));
  p->close_write();
}

template <bool kRecordsLoop, bool kPipe>
void BM_Read(benchmark::State& state) {
  const auto data = records();
  asio::io_context io;
  for (auto _ : state) {
    std::size_t total = 0;
    std::unique_ptr<ProxyStream> s;
    if constexpr (kPipe) {
      auto p = std::make_shared<BytePipe>(kPipeCapacity);
      // The coroutine's by-value p keeps the pipe alive, while data is held by reference and
      // outlives io.run(). Nothing runs until then.
      asio::co_spawn(io, feed(p, data), asio::detached);
      s = std::make_unique<PipeReader>(p);
    } else {
      s = std::make_unique<MemoryStream>(data);
    }
    // Only the chosen loop is created. The handler drops the exception, but a failed loop delivers
    // n = 0, so the size check below still catches it. total and *s are used by reference and must
    // live until io.run() returns.
    asio::co_spawn(io, kRecordsLoop ? record_loop(*s) : plain_loop(*s),
                   [&](std::exception_ptr, std::size_t n) { total = n; });
    // run() leaves the context stopped when its work runs out. Without restart(), the next
    // iteration's run() would return at once with the coroutines still queued.
    io.restart();
    io.run();
    if (total != data.size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_Read<true, false>)->Name("read_tls_record/memory");
BENCHMARK(BM_Read<false, false>)->Name("plain_read/memory");
BENCHMARK(BM_Read<true, true>)->Name("read_tls_record/pipe");
BENCHMARK(BM_Read<false, true>)->Name("plain_read/pipe");

}  // namespace

BENCHMARK_MAIN();
