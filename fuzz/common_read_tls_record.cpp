// Feeds read_tls_record an arbitrary byte stream, delivered in chunk sizes the
// input chooses, optionally with part of it in the prefix queue. Checks that
// every completed record is exactly header + announced length taken in order
// from the input, that the reader never consumes past the record it builds,
// and that a stream ends only with a clean end or the EOF error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/io_error.hpp"
#include "common/stream/record_io.hpp"
#include "stream_fuzz.hpp"

namespace {
namespace asio = boost::asio;
using namespace vesk::common;

void check(bool cond) {
  if (!cond) std::abort();
}

asio::awaitable<void> drive(std::span<const std::uint8_t> input) {
  if (input.size() < 2) co_return;
  const bool clean_allowed = input[0] & 1;
  const std::size_t n_chunks = input[1] % 8;
  input = input.subspan(2);
  if (input.size() < n_chunks) co_return;
  const auto chunks = input.first(n_chunks);
  input = input.subspan(n_chunks);
  const std::size_t prefix_len = input.empty() ? 0 : input[0] % 16;
  input = input.subspan(input.empty() ? 0 : 1);
  const std::size_t split = std::min(prefix_len, input.size());
  ByteQueue prefix(input.first(split));
  vesk::fuzz::ChunkedStream inner(input.subspan(split), chunks);

  RecordReadState st;
  std::size_t offset = 0;  // of the next record in `input`
  for (;;) {
    try {
      const auto r = co_await read_tls_record(inner, st, "fuzz", nullptr, &prefix, clean_allowed);
      if (r == RecordRead::CleanEof) {
        check(clean_allowed && offset == input.size());
        co_return;
      }
    } catch (const IoError& e) {
      check(e.kind() == IoErrorKind::UnexpectedEof);
      check(inner.pos() + split == input.size());
      check(offset != input.size() || !clean_allowed);
      co_return;
    }
    check(st.need == 0 && st.buf.size() >= kTlsRecordHeaderLen);
    const std::size_t len = (std::size_t{st.buf[3]} << 8) | st.buf[4];
    check(st.buf.size() == kTlsRecordHeaderLen + len);
    check(std::equal(st.buf.begin(), st.buf.end(), input.begin() + static_cast<std::ptrdiff_t>(offset)));
    offset += st.buf.size();
    // Nothing past the record was taken.
    check(prefix.size() + (input.size() - split - inner.pos()) == input.size() - offset);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::run_input(drive({data, size}));
  return 0;
}
