/*
 * Assembles TLS records from a stream and drains framed output into one. The reader works in two
 * phases driven by the target size in the state: first the header, then header plus body. Progress
 * is measured by the buffer's size alone, which is what lets an interrupted call resume.
 */
#include "common/stream/record_io.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace vesk::common {

boost::asio::awaitable<RecordRead> read_tls_record(ProxyStream& inner, RecordReadState& state,
                                                   std::string_view label,
                                                   const RecordHeaderCheck* check_header,
                                                   ByteQueue* prefix,
                                                   bool eof_at_boundary_is_clean) {
  auto& buf = state.buf;
  // A nonzero need means an earlier call stopped partway, so its bytes are kept.
  if (state.need == 0) {
    buf.clear();
    state.need = kTlsRecordHeaderLen;
  }
  for (;;) {
    if (buf.size() == state.need) {
      if (state.need != kTlsRecordHeaderLen) {
        state.need = 0;
        co_return RecordRead::Record;
      }
      const std::span<const std::uint8_t, kTlsRecordHeaderLen> header(buf.data(),
                                                                      kTlsRecordHeaderLen);
      // If the check throws, header and need stay as they are, so the next call checks the same
      // header again.
      if (check_header != nullptr && *check_header) (*check_header)(header);
      // RFC 8446 5.1: type (1), legacy version (2), big-endian length (2).
      const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
      // An empty body needs its own exit: the target would stay at 5, and the loop would take the
      // header for unfinished forever. Otherwise, length bytes 01 2C give 300 and a target of 305.
      if (length == 0) {
        state.need = 0;
        co_return RecordRead::Record;
      }
      state.need = kTlsRecordHeaderLen + length;
      continue;
    }

    const std::size_t missing = state.need - buf.size();
    if (prefix != nullptr && !prefix->empty()) {
      const auto queued = prefix->front();
      const std::size_t n = std::min(missing, queued.size());
      buf.insert(buf.end(), queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(n));
      prefix->consume(n);
      continue;
    }

    // Read straight into the record's tail, never past the current record.
    const std::size_t have = buf.size();
    // The buffer never exceeds need and a full one was handled above, so want is at least 1 and a
    // zero count really means end of stream.
    const std::size_t want = std::min(missing, kRecordReadChunk);
    buf.resize(have + want);
    std::size_t n = 0;
    try {
      n = co_await inner.read(boost::asio::buffer(buf.data() + have, want));
    } catch (...) {
      // Drops the unfilled tail; left in place, it would count as received data on the next call.
      buf.resize(have);
      throw;
    }
    buf.resize(have + n);
    if (n == 0) {
      if (eof_at_boundary_is_clean && have == 0 && state.need == kTlsRecordHeaderLen) {
        state.need = 0;
        co_return RecordRead::CleanEof;
      }
      throw IoError(IoErrorKind::UnexpectedEof, fmt::format("{}: EOF mid-record", label));
    }
  }
}

boost::asio::awaitable<void> write_pending_bytes(ProxyStream& inner, ByteQueue& queue,
                                                 std::string_view label) {
  while (!queue.empty()) {
    const auto run = queue.front();
    const std::size_t n = co_await inner.write(boost::asio::buffer(run.data(), run.size()));
    // Without this, a stream that accepts nothing would keep the loop spinning on the same bytes.
    if (n == 0) throw IoError(IoErrorKind::WriteZero, fmt::format("{}: write zero", label));
    queue.consume(n);
  }
}

}  // namespace vesk::common
