#include "rules/mrs_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes/byte_reader.hpp"
#include "common/ip_addr.hpp"
#include "common/utf8.hpp"
#include "rules/mrs_stream.hpp"
#include "rules/zstd_reader.hpp"

namespace vesk::rules {
namespace {

constexpr std::size_t kHeaderLen = 10;
constexpr std::size_t kMagicLen = 4;
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kLumbraMagic[4] = {'M', 'R', 'S', 0x01};
// Word arrays of the domain set: a count above this cannot be a byte size.
constexpr std::int64_t kMaxWordCount = (std::int64_t{1} << 61) - 1;
constexpr std::uint8_t kTagV4 = 4;
constexpr std::uint8_t kTagV6 = 16;

using Unexpected = std::unexpected<MrsError>;

// Feeder: strict feeding remembers the first entry error and feeds nothing
// after it; lenient feeding logs and skips.
class Feeder {
 public:
  // `name` matters to classical sets only, which only the own layout holds.
  Feeder(RuleSetBehavior behavior, const GeodataIndexes& indexes, bool strict, std::string_view name = {})
      : builder_(behavior, indexes, name), strict_(strict) {}

  void entry(std::string_view text) {
    if (!strict_) return builder_.add_lenient(text);
    if (first_error_) return;
    if (auto r = builder_.add(text); !r) first_error_ = std::move(r.error());
  }
  void network(const common::IpNet& net) { builder_.add_network(net); }
  void reserve_domains(std::size_t count) { builder_.reserve_domains(count); }
  std::uint64_t networks() const noexcept { return builder_.network_count(); }

  std::expected<RuleSetMatcherPtr, std::string> finish() {
    if (first_error_) return std::unexpected(std::move(*first_error_));
    return builder_.finish();
  }

 private:
  RuleSetBuilder builder_;
  bool strict_;
  std::optional<std::string> first_error_;
};

std::expected<void, MrsError> check_behavior(RuleSetBehavior configured, std::uint8_t file) {
  if (static_cast<std::uint8_t>(configured) == file) return {};
  return Unexpected(MrsError::mismatch(fmt_rule_set_behavior(configured),
                                       fmt_rule_set_behavior(static_cast<RuleSetBehavior>(file))));
}

// ---- Own layout -----------------------------------------------------------------

// The fields of a body come from one of two sources with the same errors.
// next(field, n, end_ok) gives the field's n bytes, or nothing where the
// body ends before the field's first byte and `end_ok` allows that.
using FieldBytes = std::expected<std::optional<std::span<const std::uint8_t>>, MrsError>;

// whole_string_length: the length of the string entry at `pos` of a string
// body, when the body holds all of it.
std::optional<std::size_t> whole_string_length(std::span<const std::uint8_t> body, std::size_t pos) noexcept {
  const std::size_t have = body.size() - pos;
  if (have < 2) return std::nullopt;
  const std::size_t n = std::size_t{body[pos]} << 8 | body[pos + 1];
  if (n > have - 2) return std::nullopt;
  return n;
}

// DecodedFields reads a body decoded whole; the bytes stay where they are.
class DecodedFields {
 public:
  explicit DecodedFields(std::span<const std::uint8_t> bytes)
      : bytes_(bytes),
        ascii_(common::is_ascii(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {}

  // all_ascii: no byte of the body, and so of no entry, is above 0x7F.
  bool all_ascii() const noexcept { return ascii_; }

  FieldBytes next(MrsField field, std::size_t n, bool end_ok) {
    // The stream's order: the cap, then a cut (a 2-byte length cut after
    // one byte is placed at that byte).
    if (pos_ + n > mrs_max_decompressed())
      return Unexpected(MrsError::length_unsigned(MrsField::DecompressedPayload, mrs_max_decompressed()));
    const std::size_t have = bytes_.size() - pos_;
    if (n > have) {
      if (have == 0 && end_ok) return std::nullopt;
      if (n == 2 && have == 1) return Unexpected(MrsError::truncated(field, pos_ + 1, 2, 1));
      return Unexpected(MrsError::truncated(field, pos_, n, 0));
    }
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // whole_string takes the next length-prefixed string when the body holds
  // all of it; otherwise it takes nothing and next() reports the fault.
  bool whole_string(std::span<const std::uint8_t>& out) noexcept {
    const std::optional<std::size_t> n = whole_string_length(bytes_, pos_);
    if (!n || pos_ + 2 + *n > mrs_max_decompressed()) return false;
    out = bytes_.subspan(pos_ + 2, *n);
    pos_ += 2 + *n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool ascii_;
  std::size_t pos_ = 0;
};

// StreamFields decodes the body as it is read.
class StreamFields {
 public:
  explicit StreamFields(std::span<const std::uint8_t> body) : s_(body) {}

  std::expected<void, MrsError> open() { return s_.open(); }

  FieldBytes next(MrsField field, std::size_t n, bool end_ok) {
    buf_.resize(n);
    auto got = s_.read(field, buf_, end_ok);
    if (!got) return Unexpected(std::move(got.error()));
    if (!*got) return std::nullopt;
    return std::span<const std::uint8_t>(buf_);
  }

  bool whole_string(std::span<const std::uint8_t>&) noexcept { return false; }
  bool all_ascii() const noexcept { return false; }

 private:
  MrsStream s_;
  std::vector<std::uint8_t> buf_;
};

// EntryCounter counts the non-empty entries of a string body that are
// there in full, as the body is decoded: each step goes on from where the
// last one stopped. A cut at the end is left for the reading pass.
class EntryCounter {
 public:
  void advance(std::span<const std::uint8_t> body) noexcept {
    while (const std::optional<std::size_t> n = whole_string_length(body, pos_)) {
      pos_ += 2 + *n;
      if (*n > 0) ++count_;
    }
  }
  std::uint64_t count() const noexcept { return count_; }

 private:
  std::size_t pos_ = 0;
  std::uint64_t count_ = 0;
};

template <class Fields>
std::expected<void, MrsError> read_own_entries(Fields& f, Feeder& feed, RuleSetBehavior behavior) {
  if (behavior != RuleSetBehavior::IpCidr) {
    for (;;) {
      std::span<const std::uint8_t> entry;
      if (!f.whole_string(entry)) {
        auto len = f.next(MrsField::StringLength, 2, /*end_ok=*/true);
        if (!len) return Unexpected(std::move(len.error()));
        if (!*len) return {};
        const std::size_t n = std::size_t{(**len)[0]} << 8 | (**len)[1];
        auto bytes = f.next(MrsField::StringEntry, n, /*end_ok=*/false);
        if (!bytes) return Unexpected(std::move(bytes.error()));
        entry = **bytes;
      }
      const std::string_view text(reinterpret_cast<const char*>(entry.data()), entry.size());
      if (!f.all_ascii() && !common::is_ascii(text)) {
        if (auto fault = common::utf8_fault(text))
          return Unexpected(MrsError::utf8(MrsField::StringEntry, fault->description));
      }
      feed.entry(text);
    }
  }
  for (;;) {
    auto tag = f.next(MrsField::Behavior, 1, /*end_ok=*/true);
    if (!tag) return Unexpected(std::move(tag.error()));
    if (!*tag) return {};
    const std::uint8_t kind = (**tag)[0];
    if (kind != kTagV4 && kind != kTagV6) return Unexpected(MrsError::behavior_value(kind));
    const bool v4 = kind == kTagV4;
    auto addr_bytes = f.next(v4 ? MrsField::Ipv4Address : MrsField::Ipv6Address, kind, /*end_ok=*/false);
    if (!addr_bytes) return Unexpected(std::move(addr_bytes.error()));
    std::array<std::uint8_t, 16> addr{};
    std::copy((*addr_bytes)->begin(), (*addr_bytes)->end(), addr.begin());
    auto prefix = f.next(v4 ? MrsField::Ipv4Prefix : MrsField::Ipv6Prefix, 1, /*end_ok=*/false);
    if (!prefix) return Unexpected(std::move(prefix.error()));
    const common::IpAddr ip =
        v4 ? common::IpAddr::v4({addr[0], addr[1], addr[2], addr[3]}) : common::IpAddr::v6(addr);
    const auto net = common::IpNet::make(ip, (**prefix)[0]);
    if (!net)
      return Unexpected(MrsError::length(v4 ? MrsField::Ipv4Prefix : MrsField::Ipv6Prefix, (**prefix)[0]));
    feed.network(*net);
  }
}

std::expected<void, MrsError> read_own_body(std::span<const std::uint8_t> body, Feeder& feed,
                                            RuleSetBehavior behavior) {
  // A body is decoded whole where it can be: one pass, and the entries used
  // in place. One that does not decode within the cap can only fail; it is
  // read as a stream, without making room first, so that a fault in an
  // entry before the bad part of the data is still the error reported.
  EntryCounter counter;
  DecodeProgress count_entries;
  if (behavior == RuleSetBehavior::Domain)
    count_entries = [&counter](std::span<const std::uint8_t> so_far) { counter.advance(so_far); };
  auto decoded = zstd_decompress_all(body, mrs_max_decompressed(), count_entries);
  if (!decoded) {
    StreamFields f(body);
    if (auto o = f.open(); !o) return o;
    return read_own_entries(f, feed, behavior);
  }
  // Room for what the body proves it holds. Repeated entries would make
  // that far more than the set needs, so the hint also stays within the
  // compressed size: the tables then grow no faster than for a text list
  // of the same download.
  if (behavior == RuleSetBehavior::Domain)
    feed.reserve_domains(static_cast<std::size_t>(std::min(
        {counter.count(), static_cast<std::uint64_t>(body.size()), mrs_max_output_entries()})));
  DecodedFields f(*decoded);
  return read_own_entries(f, feed, behavior);
}

std::expected<RuleSetMatcherPtr, std::string> read_own(std::span<const std::uint8_t> bytes,
                                                       RuleSetBehavior behavior, const GeodataIndexes& indexes,
                                                       bool strict, std::string_view name) {
  auto header = read_geosite_mrs_header(bytes);
  if (!header) return std::unexpected(header.error().text());
  if (header->type > static_cast<std::uint8_t>(RuleSetBehavior::Classical))
    return std::unexpected(MrsError::type_tag(header->type).text());
  if (auto m = check_behavior(behavior, header->type); !m) return std::unexpected(m.error().text());
  Feeder feed(behavior, indexes, strict, name);
  if (auto r = read_own_body(header->body, feed, behavior); !r) return std::unexpected(r.error().text());
  return feed.finish();
}

// ---- `lumbra` layout -----------------------------------------------------------

// Reads over the decompressed content; truncations name the field's
// position in it and the bytes left there.
class ContentReader {
 public:
  explicit ContentReader(std::span<const std::uint8_t> content) : all_(content), r_(content) {}

  std::size_t remaining() const noexcept { return r_.remaining(); }

  MrsError truncated(MrsField f, std::uint64_t need) const {
    return MrsError::truncated(f, all_.size() - r_.remaining(), need, r_.remaining());
  }
  std::expected<std::uint8_t, MrsError> u8(MrsField f) {
    std::uint8_t v = 0;
    if (!r_.read_u8(v)) return Unexpected(truncated(f, 1));
    return v;
  }
  std::expected<std::int64_t, MrsError> i64(MrsField f) {
    std::uint64_t v = 0;
    if (!r_.read_u64(v)) return Unexpected(truncated(f, 8));
    return static_cast<std::int64_t>(v);
  }
  std::expected<std::span<const std::uint8_t>, MrsError> bytes(MrsField f, std::uint64_t n) {
    std::span<const std::uint8_t> out;
    if (n > r_.remaining() || !r_.read_bytes(static_cast<std::size_t>(n), out))
      return Unexpected(truncated(f, n));
    return out;
  }

 private:
  std::span<const std::uint8_t> all_;
  common::ByteReader r_;
};

U128 u128_of(std::span<const std::uint8_t> b) {
  U128 v = 0;
  for (std::uint8_t x : b) v = v << 8 | x;
  return v;
}

unsigned trailing_zeros(U128 v) noexcept {
  const auto low = static_cast<std::uint64_t>(v);
  if (low != 0) return static_cast<unsigned>(std::countr_zero(low));
  return 64 + static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(v >> 64)));
}

// The fewest aligned blocks covering lo..hi exactly, from the low end.
template <class Emit>
std::expected<void, MrsError> split_range(U128 lo, U128 hi, unsigned bits, Emit&& emit) {
  for (;;) {
    // Largest block aligned at lo that does not pass hi.
    unsigned size_log = lo == 0 ? bits : std::min(bits, trailing_zeros(lo));
    while (size_log > 0) {
      const U128 span_minus_one = size_log >= 128 ? ~U128{0} : (U128{1} << size_log) - 1;
      if (hi - lo >= span_minus_one) break;
      --size_log;
    }
    if (auto r = emit(lo, bits - size_log); !r) return r;
    const U128 last = size_log >= 128 ? ~U128{0} : lo + ((U128{1} << size_log) - 1);
    if (last >= hi) return {};
    lo = last + 1;
  }
}

std::expected<void, MrsError> read_ip_ranges(ContentReader& r, Feeder& feed) {
  auto version = r.u8(MrsField::IpcidrSetVersion);
  if (!version) return Unexpected(version.error());
  if (*version != kVersion) return Unexpected(MrsError::ip_set_version(*version));
  auto count = r.i64(MrsField::IpcidrSetRangesLen);
  if (!count) return Unexpected(count.error());
  if (*count < 1) return Unexpected(MrsError::length(MrsField::IpcidrSetRangesLen, *count));

  for (std::int64_t i = 0; i < *count; ++i) {
    auto from = r.bytes(MrsField::IpcidrFrom, 16);
    if (!from) return Unexpected(from.error());
    auto to = r.bytes(MrsField::IpcidrTo, 16);
    if (!to) return Unexpected(to.error());
    std::array<std::uint8_t, 16> a{}, b{};
    std::memcpy(a.data(), from->data(), 16);
    std::memcpy(b.data(), to->data(), 16);
    const auto fa = common::IpAddr::v6(a).to_ipv4_mapped();
    const auto fb = common::IpAddr::v6(b).to_ipv4_mapped();
    const bool v4 = fa && fb;
    U128 lo = v4 ? fa->to_u32() : u128_of(a);
    U128 hi = v4 ? fb->to_u32() : u128_of(b);
    const unsigned bits = v4 ? 32 : 128;
    auto emit = [&](U128 start, unsigned prefix) -> std::expected<void, MrsError> {
      common::IpAddr ip;
      if (v4) {
        ip = common::IpAddr::v4(static_cast<std::uint32_t>(start));
      } else {
        std::array<std::uint8_t, 16> o{};
        for (int k = 15; k >= 0; --k, start >>= 8) o[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(start);
        ip = common::IpAddr::v6(o);
      }
      feed.network(*common::IpNet::make(ip, static_cast<std::uint8_t>(prefix)));
      return {};
    };
    if (lo <= hi) {
      if (auto e = split_range(lo, hi, bits, emit); !e) return e;
    }
    if (feed.networks() > mrs_max_output_entries())
      return Unexpected(MrsError::length_unsigned(MrsField::IpcidrSetOutput, feed.networks()));
  }
  return {};
}

bool bit_at(std::span<const std::uint64_t> words, std::uint64_t i) noexcept {
  const std::uint64_t w = i / 64;
  return w < words.size() && ((words[w] >> (i % 64)) & 1) != 0;
}

// Word-parallel bit counting: baseline x86-64 has no popcount instruction,
// and the library call it falls back to dominated the walk below.
constexpr std::uint64_t kBytesOf1 = 0x0101010101010101ull;

// byte_counts: each byte of the result holds the 1 bits of that byte of w.
constexpr std::uint64_t byte_counts(std::uint64_t w) noexcept {
  w = w - ((w >> 1) & 0x5555555555555555ull);
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  return (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0full;
}

constexpr unsigned ones_in(std::uint64_t w) noexcept {
  return static_cast<unsigned>((byte_counts(w) * kBytesOf1) >> 56);
}

// select_in_word: the position of the k-th 1 bit (from 0) of w; k < ones_in(w).
constexpr unsigned select_in_word(std::uint64_t w, unsigned k) noexcept {
  // Byte i of `upto` counts the 1 bits of bytes 0..i; the bytes wholly
  // before the wanted bit are those whose count is at most k (counts stay
  // below 0x80, so the byte-wise subtraction never borrows).
  const std::uint64_t upto = byte_counts(w) * kBytesOf1;
  const std::uint64_t before = (((k * kBytesOf1) | (kBytesOf1 << 7)) - upto) & (kBytesOf1 << 7);
  const auto byte = static_cast<unsigned>(((before >> 7) * kBytesOf1) >> 56);
  unsigned left = k - static_cast<unsigned>(((upto << 8) >> (8 * byte)) & 0xff);
  auto b = static_cast<unsigned>((w >> (8 * byte)) & 0xff);
  for (; left > 0; --left) b &= b - 1;
  return 8 * byte + static_cast<unsigned>(std::countr_zero(b));
}

// OneBitIndex finds the position of the k-th 1 bit (from 0) of a bitmap.
class OneBitIndex {
 public:
  OneBitIndex(std::span<const std::uint64_t> words, std::uint64_t count) : words_(words), count_(count) {
    samples_.reserve(static_cast<std::size_t>(count / kSelectSample + 1));
    std::uint64_t seen = 0;
    for (std::size_t wi = 0; wi < words.size(); ++wi) {
      const std::uint64_t w = words[wi];
      const std::uint64_t n = ones_in(w);
      // The next sampled 1 bit falls in this word.
      while (samples_.size() * kSelectSample < seen + n) {
        const auto skip = static_cast<unsigned>(samples_.size() * kSelectSample - seen);
        samples_.push_back(wi * 64 + select_in_word(w, skip));
      }
      seen += n;
    }
  }

  std::uint64_t size() const noexcept { return count_; }

  // select: k < size().
  std::uint64_t select(std::uint64_t k) const noexcept {
    const std::uint64_t from = samples_[static_cast<std::size_t>(k / kSelectSample)];
    std::uint64_t left = k % kSelectSample;
    std::size_t wi = static_cast<std::size_t>(from / 64);
    std::uint64_t w = words_[wi] & (~std::uint64_t{0} << (from % 64));
    for (std::uint64_t n = ones_in(w); left >= n; n = ones_in(w)) {
      left -= n;
      w = words_[++wi];
    }
    return wi * 64 + select_in_word(w, static_cast<unsigned>(left));
  }

 private:
  static constexpr std::uint64_t kSelectSample = 64;

  std::span<const std::uint64_t> words_;
  std::uint64_t count_;
  std::vector<std::uint64_t> samples_;
};

std::expected<std::vector<std::uint64_t>, MrsError> read_words(ContentReader& r, MrsField f) {
  auto count = r.i64(f);
  if (!count) return Unexpected(count.error());
  if (*count < 1 || *count > kMaxWordCount) return Unexpected(MrsError::length(f, *count));
  const auto n = static_cast<std::uint64_t>(*count);
  // The bytes must be there before the words are allocated.
  if (n * 8 > r.remaining()) return Unexpected(r.truncated(f, n * 8));
  auto raw = r.bytes(f, n * 8);
  std::vector<std::uint64_t> words(static_cast<std::size_t>(n));
  common::ByteReader w(*raw);
  for (auto& word : words) (void)w.read_u64(word);
  return words;
}

std::expected<void, MrsError> read_domain_set(ContentReader& r, Feeder& feed) {
  auto version = r.u8(MrsField::DomainSetVersion);
  if (!version) return Unexpected(version.error());
  if (*version != kVersion) return Unexpected(MrsError::domain_set_version(*version));
  auto leaves = read_words(r, MrsField::DomainSetLeaves);
  if (!leaves) return Unexpected(leaves.error());
  auto bitmap = read_words(r, MrsField::DomainSetLabelBitmap);
  if (!bitmap) return Unexpected(bitmap.error());
  auto labels_len = r.i64(MrsField::DomainSetLabelsLen);
  if (!labels_len) return Unexpected(labels_len.error());
  if (*labels_len < 1) return Unexpected(MrsError::length(MrsField::DomainSetLabelsLen, *labels_len));
  auto labels = r.bytes(MrsField::DomainSetLabels, static_cast<std::uint64_t>(*labels_len));
  if (!labels) return Unexpected(labels.error());

  std::uint64_t ones_count = 0;
  for (std::uint64_t w : *bitmap) ones_count += ones_in(w);
  if (ones_count > labels->size() + 1)
    return Unexpected(MrsError::length_unsigned(MrsField::DomainSetTerminators, ones_count));
  // Where the run of node c starts: after the c-th 1 bit. Every
  // kSelectSample-th 1 bit's position is kept and the rest is counted from
  // there, so the index is small enough to stay in cache while the walk
  // jumps around the bitmap. Bounded by the labels.
  const OneBitIndex ones(*bitmap, ones_count);
  const std::uint64_t total_bits = bitmap->size() * 64;

  // Each leaf bit is a member, and each member needs a node of its own, so
  // the labels bound the count: room is made only for what the file holds.
  std::uint64_t leaf_count = 0;
  for (std::uint64_t w : *leaves) leaf_count += ones_in(w);
  feed.reserve_domains(static_cast<std::size_t>(
      std::min({leaf_count, ones_count, static_cast<std::uint64_t>(labels->size()) + 1, mrs_max_output_entries()})));

  // Members whose bytes are not UTF-8 are skipped; labels that are all
  // ASCII spare checking each member.
  const bool ascii = common::is_ascii(std::string_view(reinterpret_cast<const char*>(labels->data()), labels->size()));

  // The key read so far, reversed: the member it spells ends the buffer, so
  // each label byte goes in front of the ones before it. A key is one byte
  // shorter than the stack, which the depth limit bounds.
  std::vector<char> member_buf(kMrsMaxDepth);
  std::size_t key_len = 0;
  auto push_key = [&](std::uint8_t b) { member_buf[member_buf.size() - 1 - key_len++] = static_cast<char>(b); };
  std::uint64_t members = 0;
  std::uint64_t member_bytes = 0;
  auto emit = [&]() -> std::expected<void, MrsError> {
    ++members;
    member_bytes += key_len;
    if (members > mrs_max_output_entries())
      return Unexpected(MrsError::length_unsigned(MrsField::DomainSetOutput, members));
    if (member_bytes > mrs_max_member_bytes())
      return Unexpected(MrsError::length_unsigned(MrsField::DomainSetOutput, member_bytes));
    const std::string_view member(member_buf.data() + member_buf.size() - key_len, key_len);
    if (ascii || common::is_valid_utf8(member)) feed.entry(member);
    return {};
  };

  // One cursor per depth: (node, next bit). The node's run holds exactly
  // `node` 1 bits before it, so the 0 bit at p is edge number p - node: it
  // leads to node p - node + 1 and carries label p - node. The walk meets
  // the nodes of one depth in number order, and the run after one ending at
  // bit q starts at q + 1; so a cursor, once its node's run ends, already
  // holds the next node of its depth, and the select is needed only where
  // it does not (the first node of a depth, or a bitmap that breaks the
  // order). A cursor left anywhere else is marked unknown.
  struct Cursor {
    std::uint64_t node;
    std::uint64_t pos;
  };
  constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::vector<Cursor> cursors(kMrsMaxDepth, Cursor{kUnknown, 0});
  const std::uint8_t* const label_bytes = labels->data();
  const std::uint64_t node_limit = std::min<std::uint64_t>(labels->size(), ones.size());
  if (bit_at(*leaves, 0)) {
    if (auto e = emit(); !e) return e;
  }
  cursors[0] = Cursor{0, 0};
  std::size_t depth = 0;
  for (;;) {
    Cursor& c = cursors[depth];
    const std::uint64_t p = c.pos;
    const std::uint64_t label_index = p - c.node;
    const bool run_end = bit_at(*bitmap, p);
    if (p < total_bits && !run_end && label_index < node_limit) {
      c.pos = p + 1;
      push_key(label_bytes[label_index]);
      const std::uint64_t child = label_index + 1;
      if (bit_at(*leaves, child)) {
        if (auto e = emit(); !e) return e;
      }
      if (depth + 2 > kMrsMaxDepth)
        return Unexpected(MrsError::length_unsigned(MrsField::DomainSetDepth, depth + 2));
      Cursor& next = cursors[++depth];
      if (next.node != child) next = Cursor{child, ones.select(child - 1) + 1};
      continue;
    }
    // The node is done: at its run's end the cursor moves to the next node
    // of this depth; a walk cut short by a bad bitmap leaves it unknown.
    c = run_end ? Cursor{c.node + 1, p + 1} : Cursor{kUnknown, 0};
    if (depth == 0) break;
    --depth;
    if (key_len > 0) --key_len;
  }
  return {};
}

std::expected<RuleSetMatcherPtr, std::string> read_lumbra(std::span<const std::uint8_t> bytes,
                                                          RuleSetBehavior behavior,
                                                          const GeodataIndexes& indexes,
                                                          bool strict) {
  auto content = zstd_decompress_all(bytes, mrs_max_decompressed());
  if (!content) {
    if (content.error().kind == DecompressAllError::OverCap)
      return std::unexpected(
          MrsError::length_unsigned(MrsField::DecompressedPayload, mrs_max_decompressed()).text());
    return std::unexpected(MrsError::decompression(content.error().text).text());
  }
  ContentReader r(*content);
  auto fail = [](const MrsError& e) { return std::unexpected(e.text()); };

  auto magic = r.bytes(MrsField::UpstreamMagic, sizeof kLumbraMagic);
  if (!magic) return fail(magic.error());
  if (!std::equal(magic->begin(), magic->end(), std::begin(kLumbraMagic)))
    return fail(MrsError::wrong_format());
  auto file_behavior = r.u8(MrsField::Behavior);
  if (!file_behavior) return fail(file_behavior.error());
  if (*file_behavior > static_cast<std::uint8_t>(RuleSetBehavior::IpCidr))
    return fail(MrsError::behavior_value(*file_behavior));
  auto count = r.i64(MrsField::Count);
  if (!count) return fail(count.error());
  if (*count < 0) return fail(MrsError::length(MrsField::Count, *count));
  auto extra_len = r.i64(MrsField::ExtraLen);
  if (!extra_len) return fail(extra_len.error());
  if (*extra_len < 0) return fail(MrsError::reserved_length(*extra_len));
  if (auto extra = r.bytes(MrsField::Extra, static_cast<std::uint64_t>(*extra_len)); !extra)
    return fail(extra.error());
  if (auto m = check_behavior(behavior, *file_behavior); !m) return fail(m.error());

  Feeder feed(behavior, indexes, strict);
  auto done = *file_behavior == 0 ? read_domain_set(r, feed) : read_ip_ranges(r, feed);
  if (!done) return fail(done.error());
  // Sealing needs large work space: the decoded file is done with and its
  // memory, already mapped, is handed back first.
  *content = {};
  return feed.finish();
}

}  // namespace

bool is_mrs_payload(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < kMagicLen) return false;
  return std::equal(kMrsMagic.begin(), kMrsMagic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }) ||
         std::equal(std::begin(kZstdMagic), std::end(kZstdMagic), bytes.begin());
}

std::expected<MrsHeader, MrsError> read_geosite_mrs_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMagicLen ||
      std::memcmp(bytes.data(), kMrsMagic.data(), kMagicLen) != 0)
    return Unexpected(MrsError::wrong_format());
  if (bytes.size() < kHeaderLen)
    return Unexpected(MrsError::truncated(MrsField::Header, kMagicLen, kHeaderLen - kMagicLen,
                                          bytes.size() - kMagicLen));
  common::ByteReader r(bytes.subspan(kMagicLen));
  std::uint8_t version = 0;
  MrsHeader h;
  (void)r.read_u8(version);
  (void)r.read_u8(h.type);
  (void)r.read_u32(h.count);
  if (version != kVersion) return Unexpected(MrsError::version(version));
  h.body = r.take_rest();
  return h;
}

std::expected<RuleSetMatcherPtr, std::string> read_mrs_rule_set(std::span<const std::uint8_t> bytes,
                                                                RuleSetBehavior behavior,
                                                                const GeodataIndexes& indexes,
                                                                bool strict, std::string_view name) {
  if (bytes.size() >= kMagicLen && std::equal(std::begin(kZstdMagic), std::end(kZstdMagic), bytes.begin()))
    return read_lumbra(bytes, behavior, indexes, strict);
  return read_own(bytes, behavior, indexes, strict, name);
}

}  // namespace vesk::rules
