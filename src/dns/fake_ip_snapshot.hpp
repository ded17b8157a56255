// PersistedSnapshot: the fake-IP table as a JSON file, so that addresses
// handed out before a restart keep pointing at the same names.
//
// The file is one compact object, keys in this order:
//   {"entries":{"example.org":"198.18.0.4"},"offset":"198.18.0.4","cycle":false}
// "entries" maps host to address text, "offset" is the pool's cursor (null
// when none is saved) and "cycle" its wrapped flag. On reading, "entries" and
// "cycle" are required, "offset" may be missing or null, other keys are
// ignored, and a repeated key or anything but white space after the object
// is an error.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/ip_addr.hpp"

namespace vesk::dns {

// A snapshot file larger than this is refused unread: it holds names we
// resolved, but the file sits in a folder others may write to.
inline constexpr std::size_t kMaxSnapshotBytes = std::size_t{256} << 20;

struct PersistedSnapshot {
  std::unordered_map<std::string, common::IpAddr> entries;  // host -> address
  std::optional<common::IpAddr> offset;
  bool cycle = false;
};

// serialize_snapshot renders the compact JSON. A host that is not valid
// UTF-8 is written with U+FFFD in place of its bad bytes.
std::string serialize_snapshot(const PersistedSnapshot& snapshot);

// parse_snapshot reads the JSON; the error says what is wrong.
std::expected<PersistedSnapshot, std::string> parse_snapshot(std::string_view json);

// load_snapshot reads the file: a missing file (or one whose metadata cannot
// be read) gives an empty snapshot silently; an unreadable or oversized one
// warns "fakeip: cannot read {} ({}); starting fresh" and a malformed one
// "fakeip: corrupt snapshot {} ({}); starting fresh", both with an empty
// snapshot. Hosts are taken as written. Blocking: run it on the blocking pool.
PersistedSnapshot load_snapshot(const std::filesystem::path& path);

// persist_snapshot replaces the file atomically (temporary sibling created
// exclusively with mode 0600 or the file's own, fsynced, renamed over it,
// folder fsynced; stale temporaries of crashed writers swept first), creating
// missing parent folders. On failure it warns "fakeip: persist {} failed: {}"
// and returns false; the previous file is untouched. Blocking.
bool persist_snapshot(const std::filesystem::path& path, const PersistedSnapshot& snapshot);

}  // namespace vesk::dns
