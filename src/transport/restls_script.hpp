// The restls script: per client record after the handshake, the length it is
// padded to and whether the server is asked to answer with records of its
// own. Parsing, the random lengths, and the plan of one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/crypto/random.hpp"
#include "common/stream/transport_error.hpp"

namespace vesk::transport {

// RestlsScriptLine: one comma-separated piece of a script. With a range, the
// record is `target_len` plus a draw from [0, range) bytes long.
struct RestlsScriptLine {
  std::uint32_t target_len = 0;
  std::uint32_t random_range = 0;
  std::optional<std::uint8_t> response;

  friend bool operator==(const RestlsScriptLine&, const RestlsScriptLine&) = default;
};

using RestlsScript = std::vector<RestlsScriptLine>;

// RecordPlan: the shape of one client record. `record_len` is the record's
// payload length: overhead + data + padding.
struct RecordPlan {
  std::size_t record_len = 0;
  std::size_t data_len = 0;
  std::size_t padding_len = 0;
  bool response = false;
  std::uint8_t response_count = 0;

  friend bool operator==(const RecordPlan&, const RecordPlan&) = default;
};

// The script used when none is configured.
inline constexpr std::string_view kRestlsDefaultScript = "250?100<1,350~100<1,600~100,300~200,300~100";
// The most a record's payload may be.
inline constexpr std::size_t kRestlsMaxRecordLen = 16384;
// Record overhead: MAC 8, length 2, command 2; TLS 1.2 adds the 8-byte
// explicit nonce.
inline constexpr std::size_t kRestlsOverhead13 = 12;
inline constexpr std::size_t kRestlsOverhead12 = 20;

// parse_restls_script reads "target[~range|?range][<count]" lines separated
// by commas; spaces are ignored and empty lines skipped. A '?' range is drawn
// here, once; a '~' range at each use. Errors (Config): "restls: invalid
// script <line>: <reason>" with the line (spaces removed) and one of "target
// len overflow", "target len > 32767", "random range overflow", "random
// target range > 32767", "random target len > 32768", "unexpected content",
// "response count overflow", "trailing garbage after '<'", "response count
// >= 255".
std::expected<RestlsScript, common::TransportError> parse_restls_script(
    std::string_view text, common::crypto::RandomSource& random = common::crypto::system_random());

// restls_sample_length: `target` plus a uniform draw from [0, range); the
// target itself when the range is 0.
std::uint32_t restls_sample_length(std::uint32_t target, std::uint32_t range,
                                   common::crypto::RandomSource& random = common::crypto::system_random());

// restls_plan_record plans record `index` for `waiting` bytes of data: a
// scripted record carries at most its target and is padded up to it; a
// target of 0 (or no data and no line left) gives a padding-only record of
// overhead + 19..118 bytes; past the script, the data goes unpadded. Never
// more than kRestlsMaxRecordLen.
RecordPlan restls_plan_record(std::size_t waiting, std::uint64_t index, const RestlsScript& script,
                              std::size_t overhead,
                              common::crypto::RandomSource& random = common::crypto::system_random());

}  // namespace vesk::transport
