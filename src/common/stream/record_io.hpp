// Moving whole TLS records over an inner stream: the record reader and the
// queued writer that the TLS camouflage transports build their streams on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/bytes/default_init_allocator.hpp"
#include "common/stream/byte_queue.hpp"
#include "common/stream/proxy_stream.hpp"

namespace vesk::common {

inline constexpr std::size_t kTlsRecordHeaderLen = 5;
// The most read_tls_record asks of the inner stream per read.
inline constexpr std::size_t kRecordReadChunk = 8192;

using RecordBuffer = UninitBytes;

// RecordReadState is the per-direction state of the record reader: `buf`
// holds the record being assembled (header included) and `need` is the total
// size of the current record, 0 when no record is in progress. A completed
// record stays in `buf` until the next read_tls_record call clears it.
struct RecordReadState {
  RecordBuffer buf;
  std::size_t need = 0;
};

enum class RecordRead { Record, CleanEof };

// Called with the 5 header bytes once they are in; throws IoError to abort.
using RecordHeaderCheck = std::function<void(std::span<const std::uint8_t, kTlsRecordHeaderLen>)>;

// read_tls_record assembles one whole TLS record into `state.buf` and returns
// Record (then `state.need` is 0), or CleanEof when the inner stream ended
// before the first byte of a record and `eof_at_boundary_is_clean` is set.
// `check_header` (optional) is called with the 5 header bytes once they are
// in and may throw IoError to abort. Bytes queued in `prefix` (optional) are consumed before the inner
// stream is read again. It never asks the inner stream for more than the
// current record still lacks, so bytes of the next record stay unread.
// The type, version and length of the record are not checked here; callers do
// that in `check_header` or after completion.
// Errors: IoError UnexpectedEof "<label>: EOF mid-record" for an end of stream
// inside a record (or at a boundary when that is not clean); errors of the
// inner stream and of `check_header` pass through unchanged. On any error or
// cancellation the partial record stays in `state` and a later call resumes
// it with nothing lost. Everything passed by pointer or reference (and the
// text behind `label`) is borrowed until the returned awaitable completes.
boost::asio::awaitable<RecordRead> read_tls_record(ProxyStream& inner, RecordReadState& state,
                                                   std::string_view label,
                                                   const RecordHeaderCheck* check_header,
                                                   ByteQueue* prefix,
                                                   bool eof_at_boundary_is_clean);

// write_pending_bytes writes every byte of `queue` (already framed) to
// `inner`, consuming bytes as they are accepted; it returns once the queue is
// empty. Errors: IoError WriteZero "<label>: write zero" when the inner stream
// accepts nothing; inner errors pass through. What was not accepted stays
// queued after an error or cancellation.
boost::asio::awaitable<void> write_pending_bytes(ProxyStream& inner, ByteQueue& queue,
                                                 std::string_view label);

}  // namespace vesk::common
