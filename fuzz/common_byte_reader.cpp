// Drives ByteReader with an input that is both program and data: each step
// takes one op byte from the reader and applies that read to the same reader.
// Checks that a read consumes exactly what it says, that a failed read moves
// nothing, that slices stay inside the input, and that values written back
// through ByteWriter read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"

namespace {

using vesk::common::ByteReader;
using vesk::common::ByteWriter;
using vesk::common::ReadResult;

const std::uint8_t* g_begin;
const std::uint8_t* g_end;

void check(bool cond) {
  if (!cond) std::abort();
}

void check_inside(std::span<const std::uint8_t> s) {
  if (s.empty()) return;
  check(s.data() >= g_begin && s.data() + s.size() <= g_end);
}

// A read either succeeds having consumed `width` bytes (when known), or fails
// having consumed nothing.
void check_step(const ByteReader& before, const ByteReader& after, const ReadResult& res,
                std::size_t width) {
  if (!res) {
    check(after.remaining() == before.remaining());
    check(after.rest().data() == before.rest().data());
    return;
  }
  check(after.remaining() <= before.remaining());
  if (width != 0) check(before.remaining() - after.remaining() == width);
}

template <typename Put, typename Get>
void check_round_trip(std::uint64_t v, Put put, Get get) {
  ByteWriter w;
  put(w, v);
  auto bytes = w.finish();
  check(bytes.has_value());
  ByteReader back(*bytes);
  std::uint64_t again = 0;
  check(static_cast<bool>(get(back, again)) && again == v && back.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_begin = data;
  g_end = data + size;
  ByteReader r(std::span<const std::uint8_t>(data, size));
  std::uint8_t op = 0;
  while (r.read_u8(op)) {
    const ByteReader before = r;
    // The op's high bits pick a cap for the prefixed reads.
    const std::uint64_t cap = (op & 0x80) ? (op & 0x70) : vesk::common::kNoLengthCap;
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    std::span<const std::uint8_t> span;
    ByteReader sub;
    ReadResult res;
    std::size_t width = 0;
    switch (op & 0x0f) {
      case 0: res = r.read_u8(u8); width = 1; break;
      case 1: res = r.read_u16(u16); width = 2; break;
      case 2: res = r.read_u24(u32); width = 3; check(!res || u32 <= 0xFFFFFF); break;
      case 3: res = r.read_u32_le(u32); width = 4; break;
      case 4: res = r.read_u64(u64); width = 8; break;
      case 5:
        res = r.read_varint(u64);
        if (res)
          check_round_trip(u64, [](ByteWriter& w, std::uint64_t v) { w.put_varint(v); },
                           [](ByteReader& b, std::uint64_t& v) { return b.read_varint(v); });
        break;
      case 6:
        res = r.read_quic_varint(u64);
        if (res)
          check_round_trip(u64, [](ByteWriter& w, std::uint64_t v) { w.put_quic_varint(v); },
                           [](ByteReader& b, std::uint64_t& v) { return b.read_quic_varint(v); });
        break;
      case 7: res = r.read_u8_prefixed(sub, cap); break;
      case 8: res = r.read_u16_prefixed(sub, cap); break;
      case 9: res = r.read_u24_prefixed(sub, cap); break;
      case 10: res = r.read_u32_prefixed(sub, cap); break;
      case 11: res = r.read_varint_prefixed(sub, cap); break;
      case 12: res = r.read_until(op, span); check_inside(span); break;
      case 13: res = r.peek_bytes(op >> 4, span); check(r.remaining() == before.remaining()); break;
      case 14: res = r.skip(op >> 4); width = op >> 4; break;
      default: res = r.read_bytes(op >> 4, span); width = op >> 4; check_inside(span); break;
    }
    check_step(before, r, res, width);
    if (res && (op & 0x0f) >= 7 && (op & 0x0f) <= 11) {
      check(sub.remaining() <= cap);
      check_inside(sub.rest());
      // The slice ends where the reader now stands.
      check(sub.rest().data() + sub.remaining() == r.rest().data());
    }
  }
  check(r.empty());
  return 0;
}
