// The gun framing: message encoding and decoding with the exact texts of
// each check, the reassembly of messages from DATA payloads split anywhere,
// and the call status read from trailers.
#include "transport/grpc_frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::transport {
namespace {

using common::IoErrorKind;
using test::from_hex;

std::vector<std::uint8_t> grpc_frame_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(GrpcFrame, EncodesOneMessagePerPayload) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    // Hex text for what comes before the payload: one flag byte, a four-byte big-endian length L,
    // the field tag 0x0a and the payload's length as a varint. L counts the tag and the varint as
    // well as the payload, but not the flag or itself.
    std::string header;  // the bytes before the payload
  };
  // The rows sit where the varint grows. For 200 bytes the low seven bits give 0x48, with the
  // continuation bit 0xc8, then 01; L is 1 + 2 + 200 = 203 = 0xcb. For 16384 bytes the varint
  // takes three bytes, so L is 1 + 3 + 16384 = 16388 = 0x4004, which also shows that L is written
  // high byte first.
  const Case cases[] = {
      {"abc", grpc_frame_bytes_of("abc"), "00 00000005 0a 03"},
      {"200 bytes: two-byte varint", test::pattern_bytes(200, 1), "00 000000cb 0a c801"},
      {"empty", {}, "00 00000002 0a 00"},
      {"16 KiB: L above one byte", test::pattern_bytes(16384, 2), "00 00004004 0a 808001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = from_hex(c.header);
    want.insert(want.end(), c.payload.begin(), c.payload.end());
    const auto frame = encode_grpc_frame(c.payload);
    EXPECT_EQ(frame, want);
    auto back = decode_grpc_frame(frame);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), c.payload);
  }
  // One frame spelled out whole, so that the layout is also pinned without the concatenation the
  // loop uses to build its expected bytes.
  EXPECT_EQ(encode_grpc_frame(grpc_frame_bytes_of("abc")), from_hex("00 00 00 00 05 0A 03 61 62 63"));
}

TEST(GrpcFrame, DecodeChecksInOrder) {
  struct Case {
    const char* name;
    std::string frame;
    std::string error;  // empty: the payload "abc"
  };
  // Where a row breaks two rules, its text shows which check comes first: with flag 0xff and a
  // short body, the flag is reported. The later checks are bounded by L and not by the frame's
  // size. "0a 80 ff" with L = 2 is a cut varint although another byte follows, and a length of 4
  // needs 1 + 1 + 4 = 6 inner bytes where L grants 5, although a sixth byte is there. In the row
  // near 2^64, start 11 is the tag plus ten varint bytes, and adding the length to it would wrap
  // around.
  const Case cases[] = {
      {"four bytes", "00 000000", "frame too short for 5-byte header"},
      {"compressed", "01 00000005 0a 03 616263", "grpc: compressed messages not supported (compression flag = 0x01)"},
      {"flag 0xff before a short body", "ff 00000009 0a", "grpc: compressed messages not supported (compression flag = 0xff)"},
      {"body short", "00 00000005 0a 03 6162", "grpc: frame body truncated (need 10 bytes, have 9)"},
      {"L = 0", "00 00000000", "grpc: expected proto field tag 0x0A at inner[0], got 0x00"},
      {"tag 0x12", "00 00000005 12 03 616263", "grpc: expected proto field tag 0x0A at inner[0], got 0x12"},
      {"varint cut by L", "00 00000002 0a 80 ff", "grpc varint truncated"},
      {"no varint at all", "00 00000001 0a", "grpc varint truncated"},
      {"ten continuation bytes", "00 0000000b 0a ffffffffffffffffffff", "grpc varint overflow"},
      {"value above 64 bits", "00 0000000b 0a ffffffffffffffffff7f", "grpc varint overflow"},
      {"length near 2^64", "00 0000000b 0a feffffffffffffffff01",
       "grpc: payload length overflow (start 11, len 18446744073709551614)"},
      {"payload past L", "00 00000005 0a 04 616263 64", "grpc: payload truncated in inner (need 6 bytes, have 5)"},
      {"bytes after the field ignored", "00 00000007 0a 03 616263 1000", ""},
      {"bytes after the message ignored", "00 00000005 0a 03 616263 ffff", ""},
      {"non-minimal varint accepted", "00 00000006 0a 8300 616263", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = from_hex(c.frame);
    auto got = decode_grpc_frame(frame);
    // The accepted rows all carry the same payload, so an empty error text is enough to mark them.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(std::string(got->begin(), got->end()), "abc");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// read_all feeds `payloads` in order and collects the payload bytes handed
// out, taking them `take_size` at a time.
struct ReadOutcome {
  std::string bytes;
  std::string error;  // the IoError's text, if one came
  // Taken from the reader when the loop stops, whether input ran out or an error came.
  bool mid_message = false;
};

// The small default makes longer messages need several takes: "hello, world" comes out as 7 bytes
// and then 5, so the reader has to remember its place inside a payload.
ReadOutcome read_all(const std::vector<std::vector<std::uint8_t>>& payloads, std::size_t take_size = 7) {
  GrpcMessageReader reader;
  ReadOutcome out;
  std::vector<std::uint8_t> buf(take_size);
  std::size_t next = 0;
  for (;;) {
    // step() has three outcomes: an error, true when payload bytes can be taken, and false when it
    // needs more input. The loop feeds only after false, so whatever the earlier payloads hold is
    // drained first.
    auto ready = reader.step();
    if (!ready) {
      EXPECT_EQ(ready.error().kind(), IoErrorKind::InvalidData);
      out.error = ready.error().message();
      break;
    }
    if (*ready) {
      const std::size_t n = reader.take(buf);
      // Ready has to mean at least one byte. A stream that returns take()'s count from its read
      // would otherwise report an end of stream in the middle of the data, which is why empty
      // messages are skipped inside step().
      EXPECT_GT(n, 0u);
      out.bytes.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      continue;
    }
    // Tested only after step() has returned false, so messages still buffered from the last
    // payload are handed out before the loop ends.
    if (next == payloads.size()) break;
    reader.feed(payloads[next++]);
  }
  out.mid_message = reader.mid_message();
  return out;
}

std::vector<std::uint8_t> frame_of(std::string_view s) { return encode_grpc_frame(grpc_frame_bytes_of(s)); }

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(GrpcMessageReader, ReassemblesSplitAndJoinedMessages) {
  const auto hello = frame_of("hello, world");
  const auto empty = frame_of("");
  const auto again = frame_of("again");
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::string bytes;
    bool mid_message;
  };
  // The cuts fall in different parts of the frame. The first row splits at 3, inside the five-byte
  // header, and at 9, two bytes into the text, which starts at 7. The last two rows stop after
  // header plus tag and after the header alone; both count as inside a message although no payload
  // byte has arrived.
  const Case cases[] = {
      {"one message split over three payloads",
       {{hello.begin(), hello.begin() + 3}, {hello.begin() + 3, hello.begin() + 9}, {hello.begin() + 9, hello.end()}},
       "hello, world", false},
      {"two messages in one payload", {joined({hello, again})}, "hello, worldagain", false},
      {"an empty message is skipped", {joined({empty, again}), empty}, "again", false},
      {"an empty DATA payload changes nothing", {{}, hello, {}}, "hello, world", false},
      {"half a message at the end", {hello, {again.begin(), again.begin() + 6}}, "hello, world", true},
      {"a header alone at the end", {{again.begin(), again.begin() + 5}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = read_all(c.payloads);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.bytes, c.bytes);
    EXPECT_EQ(out.mid_message, c.mid_message);
  }
}

TEST(GrpcMessageReader, EverySplitOfThreeMessagesGivesTheSameBytes) {
  // The three frames take 12, 7 and 308 bytes, 327 in all. The 300-byte payload has a two-byte
  // varint, so cuts can also fall between the bytes of a length.
  const auto all = joined({frame_of("first"), frame_of(""), encode_grpc_frame(test::pattern_bytes(300, 4))});
  std::string want = "first";
  const auto big = test::pattern_bytes(300, 4);
  want.append(big.begin(), big.end());
  // The steps of 3 and 17 sample the pairs of cuts to keep the run short. Where a equals b the
  // middle payload is empty, and a = 0 or b = 327 leaves an outer one empty.
  for (std::size_t a = 0; a <= all.size(); a += 3) {
    for (std::size_t b = a; b <= all.size(); b += 17) {
      const auto out = read_all({{all.begin(), all.begin() + a}, {all.begin() + a, all.begin() + b},
                                 {all.begin() + b, all.end()}},
                                /*take_size=*/64);
      // ASSERT stops at the first bad pair, which the message names, instead of repeating the
      // failure for the pairs after it.
      ASSERT_EQ(out.bytes, want) << a << "," << b;
      ASSERT_FALSE(out.mid_message);
    }
  }
}

TEST(GrpcMessageReader, FailsOnTheHeaderOrTheWholeMessage) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::string bytes;  // handed out before the error
    std::string error;
  };
  // 0x01000001 is 16777217, one above the cap. The "ok" in that row shows that a message completed
  // before the bad header is still delivered, and the error follows it.
  const Case cases[] = {
      // Fails from the 5-byte header alone: the body is never waited for.
      {"length over the cap", {frame_of("ok"), from_hex("00 01000001")}, "ok",
       "grpc: frame inner_len 16777217 exceeds cap 16777216"},
      {"compressed, once whole", {from_hex("01 00000004"), from_hex("0a 02 6869")}, "",
       "grpc: compressed messages not supported (compression flag = 0x01)"},
      {"tag 0x12", {from_hex("00 00000004 12 02 6869")}, "", "grpc: expected proto field tag 0x0A at inner[0], got 0x12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = read_all(c.payloads);
    EXPECT_EQ(out.bytes, c.bytes);
    EXPECT_EQ(out.error, c.error);
  }
  // The cap itself is accepted: the reader waits for the body.
  GrpcMessageReader at_cap;
  // 0x01000000 is exactly 16777216, so the limit is inclusive. Only one body byte is fed, hence
  // step() is false without an error and the reader counts as inside a message.
  at_cap.feed(from_hex("00 01000000 0a"));
  auto ready = at_cap.step();
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  EXPECT_TRUE(at_cap.mid_message());
}

TEST(GrpcStatus, OnlyANonZeroStatusFails) {
  struct Case {
    const char* name;
    GrpcFields fields;
    const char* error;  // null: no failure
  };
  // A missing status is no failure, and a value that is not a number is one. The percent-decoded
  // row lists the message before the status, so fields are found by name, not by position.
  // Malformed escapes such as %zz and a cut-off %4 stay as they are. Escaping of controls runs
  // after decoding: %0A becomes a newline and then the two characters \n, so a peer cannot break
  // the error text into lines, while the UTF-8 bytes of é pass through.
  const Case cases[] = {
      {"no trailers", {}, nullptr},
      {"status 0", {{"grpc-status", "0"}, {"grpc-message", "fine"}}, nullptr},
      {"status 14 with a message", {{"grpc-status", "14"}, {"grpc-message", "unavailable"}},
       "grpc: call failed with status 14: unavailable"},
      {"no message", {{"grpc-status", "2"}}, "grpc: call failed with status 2: "},
      {"percent-decoded message", {{"grpc-message", "caf%C3%A9 100%25 %zz%4"}, {"grpc-status", "13"}},
       "grpc: call failed with status 13: caf\xC3\xA9 100% %zz%4"},
      {"controls escaped after decoding", {{"grpc-status", "3"}, {"grpc-message", "a%0Ab%1B"}},
       "grpc: call failed with status 3: a\\nb\\x1b"},
      {"a status that is no number", {{"grpc-status", "x\x7f"}}, "grpc: call failed with status x\\x7f: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = grpc_status_failure(c.fields);
    if (c.error == nullptr) {
      EXPECT_FALSE(failure) << failure->message();
      continue;
    }
    ASSERT_TRUE(failure);
    // The kind is the same for every failing status; the number appears only in the text.
    EXPECT_EQ(failure->kind(), IoErrorKind::ConnectionAborted);
    EXPECT_EQ(failure->message(), c.error);
  }
}

}  // namespace
}  // namespace vesk::transport
