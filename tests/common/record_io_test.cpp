#include "common/stream/record_io.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::common {
namespace {
namespace asio = boost::asio;
using test::make_pipe;
using test::PipeOptions;

// Records what the reader asks of the stream beneath it.
class CountingStream final : public ProxyStream {
 public:
  explicit CountingStream(BoxedStream inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    ++reads;
    max_request = std::max(max_request, buf.size());
    co_return co_await inner_->read(buf);
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf) override {
    co_return co_await inner_->write(buf);
  }
  asio::awaitable<void> flush() override { co_await inner_->flush(); }
  asio::awaitable<void> shutdown() override { co_await inner_->shutdown(); }

  std::size_t reads = 0;
  std::size_t max_request = 0;

 private:
  BoxedStream inner_;
};

std::vector<std::uint8_t> record_io_record(std::uint8_t type, std::size_t body_len, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> r{type, 0x03, 0x03, static_cast<std::uint8_t>(body_len >> 8),
                              static_cast<std::uint8_t>(body_len)};
  const auto body = test::pattern_bytes(body_len, seed);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

std::vector<std::uint8_t> as_vec(const RecordBuffer& b) { return {b.begin(), b.end()}; }

class RecordIoTest : public test::AsyncTest {
 protected:
  // Reader side: `inner` (counting) over pipe end a; the test writes on `peer`.
  void make(PipeOptions opts = {}) {
    auto p = make_pipe(io_.get_executor(), {}, opts);
    auto counting = std::make_unique<CountingStream>(std::move(p.a));
    inner_ = counting.get();
    stream_ = std::move(counting);
    peer_ = std::move(p.b);
  }
  void send(const std::vector<std::uint8_t>& bytes, bool then_eof = false) {
    run(test::write_all(*peer_, bytes));
    if (then_eof) run(peer_->shutdown());
  }
  RecordRead read(RecordReadState& st, bool clean_eof = true, ByteQueue* prefix = nullptr,
                  const RecordHeaderCheck& check = {}) {
    return run(read_tls_record(*stream_, st, "shadow-tls", &check, prefix, clean_eof));
  }

  BoxedStream stream_;
  CountingStream* inner_ = nullptr;
  BoxedStream peer_;
};

TEST_F(RecordIoTest, ZeroLengthRecordIsTheHeaderAlone) {
  make();
  const auto first = record_io_record(0x17, 0);
  const auto second = record_io_record(0x17, 3, 2);
  auto both = first;
  both.insert(both.end(), second.begin(), second.end());
  send(both);
  RecordReadState st;
  EXPECT_EQ(read(st), RecordRead::Record);
  EXPECT_EQ(as_vec(st.buf), first);
  EXPECT_EQ(st.need, 0u);
  EXPECT_EQ(read(st), RecordRead::Record);
  EXPECT_EQ(as_vec(st.buf), second);
}

TEST_F(RecordIoTest, OneByteReadsCallTheHeaderCheckOnce) {
  make({.capacity = 64 * 1024, .max_read_chunk = 1, .max_write_chunk = SIZE_MAX, .fault = {}});
  const auto rec = record_io_record(0x16, 40);
  send(rec);
  int checks = 0;
  std::size_t reads_at_check = 0;
  RecordReadState st;
  EXPECT_EQ(read(st, true, nullptr,
                 [&](std::span<const std::uint8_t, 5> h) {
                   ++checks;
                   reads_at_check = inner_->reads;
                   EXPECT_TRUE(std::equal(h.begin(), h.end(), rec.begin()));
                 }),
            RecordRead::Record);
  EXPECT_EQ(as_vec(st.buf), rec);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(reads_at_check, 5u);
  EXPECT_EQ(inner_->reads, 45u);
}

TEST_F(RecordIoTest, EndOfStreamPlacement) {
  struct Case {
    const char* name;
    std::size_t bytes_before_eof;  // of a record with a 10-byte body
    bool clean_allowed;
    bool want_clean;
  };
  const Case cases[] = {
      {"at boundary, allowed", 0, true, true},
      {"at boundary, not allowed", 0, false, false},
      {"after 1 header byte", 1, true, false},
      {"after 4 header bytes", 4, true, false},
      {"after the header", 5, true, false},
      {"inside the body", 9, true, false},
      {"one byte short", 14, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    const auto rec = record_io_record(0x17, 10);
    send({rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(c.bytes_before_eof)}, true);
    RecordReadState st;
    if (c.want_clean) {
      EXPECT_EQ(read(st, c.clean_allowed), RecordRead::CleanEof);
      continue;
    }
    try {
      read(st, c.clean_allowed);
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::UnexpectedEof);
      EXPECT_EQ(e.message(), "shadow-tls: EOF mid-record");
    }
  }
}

TEST_F(RecordIoTest, PrefixIsConsumedBeforeTheInnerStream) {
  make();
  const auto rec = record_io_record(0x17, 6);
  ByteQueue prefix(std::span<const std::uint8_t>(rec).first(3));
  RecordReadState st;
  bool done = false;
  asio::co_spawn(io_, read_tls_record(*stream_, st, "shadow-tls", nullptr, &prefix, true),
                 [&](std::exception_ptr e, RecordRead) {
                   EXPECT_FALSE(e);
                   done = true;
                 });
  io_.restart();
  io_.poll();
  // The 3 queued bytes are in; the reader now waits on the empty stream.
  EXPECT_FALSE(done);
  EXPECT_TRUE(prefix.empty());
  EXPECT_EQ(inner_->reads, 1u);
  EXPECT_EQ(inner_->max_request, 2u);  // only what the header still lacks
  send({rec.begin() + 3, rec.end()});
  while (!done) io_.run_one();
  EXPECT_EQ(as_vec(st.buf), rec);
}

TEST_F(RecordIoTest, LongRecordIsReadInBoundedPiecesAndNeverPastItsEnd) {
  make();
  const auto big = record_io_record(0x17, 20000, 4);
  const auto next = record_io_record(0x15, 2, 5);
  auto both = big;
  both.insert(both.end(), next.begin(), next.end());
  RecordReadState st;
  const auto got = run([&]() -> asio::awaitable<RecordRead> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (test::write_all(*peer_, both) &&
                        read_tls_record(*stream_, st, "shadow-tls", nullptr, nullptr, true));
  }());
  EXPECT_EQ(got, RecordRead::Record);
  EXPECT_EQ(as_vec(st.buf), big);
  EXPECT_LE(inner_->max_request, kRecordReadChunk);
  EXPECT_GE(inner_->reads, 4u);  // header, then 20000 bytes in reads of at most 8192
  run(peer_->shutdown());
  // Exactly the next record is left in the stream.
  EXPECT_EQ(run(test::read_to_end(*stream_)), next);
}

TEST_F(RecordIoTest, HeaderCheckErrorPassesThroughAndKeepsTheHeader) {
  make();
  send(record_io_record(0x99, 4));
  RecordReadState st;
  auto reject = [](std::span<const std::uint8_t, 5> h) {
    if (h[0] != 0x17) throw IoError(IoErrorKind::InvalidData, "bad record type");
  };
  try {
    read(st, true, nullptr, reject);
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(e.message(), "bad record type");
  }
  EXPECT_EQ(st.buf.size(), 5u);
  EXPECT_EQ(st.need, 5u);
}

TEST_F(RecordIoTest, CancelledReadResumesWithNothingLost) {
  make();
  const auto rec = record_io_record(0x17, 30);
  send({rec.begin(), rec.begin() + 12});
  RecordReadState st;
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io_, read_tls_record(*stream_, st, "shadow-tls", nullptr, nullptr, true),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, RecordRead) {
                   error = e;
                   done = true;
                 }));
  io_.restart();
  io_.poll();
  ASSERT_FALSE(done);
  cancel.emit(asio::cancellation_type::terminal);
  while (!done) io_.run_one();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), boost::system::system_error);
  EXPECT_EQ(st.buf.size(), 12u);
  send({rec.begin() + 12, rec.end()});
  EXPECT_EQ(read(st), RecordRead::Record);
  EXPECT_EQ(as_vec(st.buf), rec);
}

TEST_F(RecordIoTest, WritePendingBytesDrainsTheQueue) {
  make();
  const auto bytes = test::pattern_bytes(100000, 6);
  ByteQueue q(bytes);
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto got = co_await ([&]() -> asio::awaitable<void> {
      co_await write_pending_bytes(*peer_, q, "shadow-tls");
      co_await peer_->shutdown();
    }() && test::read_to_end(*stream_));
    EXPECT_EQ(got, bytes);
  }());
  EXPECT_TRUE(q.empty());
}

TEST_F(RecordIoTest, WritePendingBytesReportsWriteZeroAndKeepsTheRest) {
  auto p = make_pipe(io_.get_executor(), {.capacity = 64 * 1024, .max_read_chunk = SIZE_MAX,
                                          .max_write_chunk = SIZE_MAX,
                                          .fault = test::PipeFault::write_zero_after(7)});
  const auto bytes = test::pattern_bytes(20, 7);
  ByteQueue q(bytes);
  try {
    run(write_pending_bytes(*p.a, q, "restls"));
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(e.message(), "restls: write zero");
  }
  EXPECT_EQ(q.size(), 13u);
  EXPECT_TRUE(std::equal(q.front().begin(), q.front().end(), bytes.begin() + 7));
}

}  // namespace
}  // namespace vesk::common
