#include "rules/zstd_reader.hpp"

#include <algorithm>
#include <cstring>

#include <zstd.h>

namespace vesk::rules {
namespace {

constexpr std::string_view kCutFrame = "unexpected end of compressed data";
// Output grows in steps of this size while decoding a whole payload, so
// memory tracks the decoded bytes and never a declared size.
constexpr std::size_t kWholeChunk = 1 << 20;
constexpr unsigned kExpectedRatio = 4;

}  // namespace

struct ZstdReader::Impl {
  ZSTD_DCtx* dctx = nullptr;
  ZSTD_inBuffer in{};
  std::vector<std::uint8_t> buf;
  std::size_t pos = 0;  // next unread byte of buf
  std::size_t len = 0;  // decoded bytes in buf
  bool frame_open = false;

  ~Impl() { ZSTD_freeDCtx(dctx); }

  // decode_into decodes at least one byte into `target` (not empty), or
  // none at the clean end of the stream.
  std::expected<std::size_t, std::string> decode_into(std::span<std::uint8_t> target) {
    for (;;) {
      const bool input_done = in.pos == in.size;
      if (input_done && !frame_open) return 0;
      ZSTD_outBuffer out{target.data(), target.size(), 0};
      const std::size_t r = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(r)) return std::unexpected(std::string(ZSTD_getErrorName(r)));
      frame_open = r != 0;
      if (out.pos > 0) return out.pos;
      // No input left and nothing more flushed: the frame was cut.
      if (input_done && frame_open) return std::unexpected(std::string(kCutFrame));
    }
  }

  // refill decodes more into buf; false at the clean end of the stream.
  std::expected<bool, std::string> refill() {
    auto got = decode_into(buf);
    if (!got) return std::unexpected(std::move(got.error()));
    pos = 0;
    len = *got;
    return len > 0;
  }
};

ZstdReader::ZstdReader(std::span<const std::uint8_t> input) : impl_(std::make_unique<Impl>()) {
  impl_->in = ZSTD_inBuffer{input.data(), input.size(), 0};
}

ZstdReader::~ZstdReader() = default;

std::expected<void, std::string> ZstdReader::open() {
  impl_->dctx = ZSTD_createDCtx();
  if (impl_->dctx == nullptr) return std::unexpected(std::string("cannot create a decoder"));
  impl_->buf.resize(ZSTD_DStreamOutSize());
  return {};
}

std::expected<std::size_t, std::string> ZstdReader::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    Impl& s = *impl_;
    if (s.pos == s.len && out.size() - done >= s.buf.size()) {
      // A large read takes the decoder's output directly.
      auto got = s.decode_into(out.subspan(done));
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) break;
      done += *got;
      continue;
    }
    if (s.pos == s.len) {
      auto more = s.refill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
    }
    const std::size_t n = std::min(out.size() - done, s.len - s.pos);
    std::memcpy(out.data() + done, s.buf.data() + s.pos, n);
    s.pos += n;
    done += n;
  }
  consumed_ += done;
  return done;
}

std::expected<std::size_t, std::string> ZstdReader::skip(std::size_t n,
                                                         std::span<std::uint8_t> scratch) {
  std::size_t done = 0;
  while (done < n) {
    auto got = read(scratch.first(std::min(scratch.size(), n - done)));
    if (!got) return got;
    done += *got;
    if (*got == 0) break;
  }
  return done;
}

std::expected<common::UninitBytes, DecompressAllFailure> zstd_decompress_all(
    std::span<const std::uint8_t> input, std::uint64_t cap, const DecodeProgress& progress) {
  ZstdReader z(input);
  if (auto o = z.open(); !o) return std::unexpected(DecompressAllFailure{DecompressAllError::Decoder, o.error()});
  common::UninitBytes out;
  // Lists compress a few times over: room for that much saves most of the
  // copies of growing. It comes from the input's length, not from a size
  // the frames declare, and pages never written are never touched.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, std::uint64_t{kExpectedRatio} * input.size())));
  for (;;) {
    const std::size_t old = out.size();
    // One byte past the cap is enough to tell that the cap is passed.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kWholeChunk, cap + 1 - old));
    out.resize(old + want);
    auto got = z.read(std::span(out).subspan(old));
    if (!got) return std::unexpected(DecompressAllFailure{DecompressAllError::Decoder, got.error()});
    out.resize(old + *got);
    if (out.size() > cap) return std::unexpected(DecompressAllFailure{DecompressAllError::OverCap, {}});
    if (progress) progress(out);
    if (*got < want) break;
  }
  return out;
}

}  // namespace vesk::rules
