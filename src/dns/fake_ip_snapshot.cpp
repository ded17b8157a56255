/*
 * Turns the fake-IP table into JSON text and back, and moves that text to and from disk. Loading
 * runs from a size-bounded read into parse_snapshot, where the JSON library feeds events to a
 * small state machine that fills the result piece by piece; a failure on the way ends in an empty
 * snapshot. Saving renders the whole text in memory first and then hands it to the atomic writer.
 * Parse errors travel as plain text up to load_snapshot, which logs them. Nothing here keeps state
 * between calls.
 */
#include "dns/fake_ip_snapshot.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_error_text.hpp"
#include "common/log.hpp"
#include "common/read_file_bounded.hpp"

namespace vesk::dns {
namespace {

using common::IpAddr;
using Json = nlohmann::json;

constexpr std::string_view kFakeIpSnapshotLogTarget = "vesk_dns::fakeip";
constexpr std::size_t kInitialSerializeBuffer = 128;

// Lets the JSON library quote and escape, so a host holding a quote or backslash cannot break the
// document. The replace handler matters: the library's default throws on invalid UTF-8, and one
// bad name would then stop the whole snapshot from being written.
void append_json_string(std::string& out, std::string_view s) {
  out += Json(s).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// SnapshotReader checks the document's shape in one SAX pass, so that a
// repeated key is seen (a DOM parse keeps only one of them) and nothing but
// the three known keys is kept in memory.
class SnapshotReader {
 public:
  using string_t = Json::string_t;

  bool null() { return scalar(Kind::Null, {}); }
  bool boolean(bool v) { return scalar(Kind::Bool, {}, v); }
  bool number_integer(Json::number_integer_t) { return scalar(Kind::Other, {}); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(Kind::Other, {}); }
  bool number_float(Json::number_float_t, const string_t&) { return scalar(Kind::Other, {}); }
  bool string(string_t& s) { return scalar(Kind::String, s); }
  bool binary(Json::binary_t&) { return scalar(Kind::Other, {}); }

  bool start_object(std::size_t) { return open(/*object=*/true); }
  bool start_array(std::size_t) { return open(/*object=*/false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // At the top level a key sets field_, which decides how the next value is read. Inside "entries"
  // it is a host, parked in host_ until scalar() receives its address. Inside an ignored value it
  // means nothing.
  bool key(string_t& k) {
    if (skip_depth_ != 0) return true;
    if (in_entries_) {
      if (snapshot_.entries.contains(k)) return fail(fmt::format("duplicate entry \"{}\"", k));
      host_ = std::move(k);
      return true;
    }
    field_ = field_of(k);
    if (field_ == Field::Other) return true;
    // Other has already returned, so the index is 0, 1 or 2 and fits seen_. A new known field must
    // stand before Other in the enum, and seen_ must grow with it.
    bool& seen = seen_[static_cast<int>(field_)];
    if (seen) return fail(fmt::format("duplicate field \"{}\"", k));
    seen = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(common::json_error_text(e.what()));
  }

  // A recorded error text wins over the bare "invalid JSON", and required fields are checked after
  // both. A missing "offset" is no error and stays nullopt. The snapshot is moved out, so a reader
  // serves one parse.
  std::expected<PersistedSnapshot, std::string> finish(bool parsed) {
    if (!parsed || !error_.empty()) return std::unexpected(error_.empty() ? "invalid JSON" : error_);
    if (!seen_[static_cast<int>(Field::Entries)]) return std::unexpected("missing field \"entries\"");
    if (!seen_[static_cast<int>(Field::Cycle)]) return std::unexpected("missing field \"cycle\"");
    return std::move(snapshot_);
  }

 private:
  enum class Field { Entries, Offset, Cycle, Other };
  enum class Kind { Null, Bool, String, Other };

  static Field field_of(std::string_view k) {
    if (k == "entries") return Field::Entries;
    if (k == "offset") return Field::Offset;
    if (k == "cycle") return Field::Cycle;
    return Field::Other;
  }

  // Returning false makes the SAX parser stop. The first text is kept, so the message names the
  // earliest problem.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Takes each value that is not an object or array and judges it by position: ignored, root,
  // entry, or field. The text is filled for strings and the flag for booleans; the other kinds
  // pass neither.
  bool scalar(Kind kind, std::string_view text, bool flag = false) {
    if (skip_depth_ != 0) return true;
    // A root such as 42 or null arrives here before any object has been opened.
    if (!started_) return fail("the snapshot is not a JSON object");
    if (in_entries_) {
      if (kind != Kind::String) return fail(fmt::format("entry \"{}\" is not a string", host_));
      auto addr = common::parse_ip_addr(text);
      if (!addr) return fail(fmt::format("entry \"{}\": invalid address \"{}\"", host_, text));
      // Moving host_ away is fine because key() sets it again before the next value. key() has
      // also refused repeated hosts, so this emplace always inserts.
      snapshot_.entries.emplace(std::move(host_), *addr);
      return true;
    }
    switch (field_) {
      case Field::Entries:
        return fail("\"entries\" is not an object");
      case Field::Offset:
        if (kind == Kind::Null) return true;
        if (kind != Kind::String) return fail("\"offset\" is not a string or null");
        if (auto addr = common::parse_ip_addr(text)) {
          snapshot_.offset = *addr;
          return true;
        }
        return fail(fmt::format("\"offset\": invalid address \"{}\"", text));
      case Field::Cycle:
        if (kind != Kind::Bool) return fail("\"cycle\" is not a boolean");
        snapshot_.cycle = flag;
        return true;
      case Field::Other:
        return true;
    }
    return true;
  }

  // Called for the start of an object or array. Only the root object, the "entries" object and
  // values under unknown keys may open; the rest becomes an error.
  bool open(bool object) {
    if (skip_depth_ != 0) {
      ++skip_depth_;
      return true;
    }
    if (!started_) {
      if (!object) return fail("the snapshot is not a JSON object");
      started_ = true;
      return true;
    }
    if (in_entries_) return fail(fmt::format("entry \"{}\" is not a string", host_));
    if (field_ == Field::Entries && object) {
      in_entries_ = true;
      return true;
    }
    if (field_ == Field::Other) {
      // Counts nesting until the ignored value ends. For "x":{"y":[1]} the depth goes 1 at the
      // brace, 2 at the bracket, back to 1, then 0, and the next key is read as a field again.
      skip_depth_ = 1;
      return true;
    }
    // A container where a known field wants something else. No known field accepts Kind::Other, so
    // scalar() yields that field's own error: "offset":[] gives "offset" is not a string or null.
    return scalar(Kind::Other, {});
  }

  bool close() {
    if (skip_depth_ != 0) {
      --skip_depth_;
      return true;
    }
    in_entries_ = false;  // the end of "entries" or of the document
    return true;
  }

  PersistedSnapshot snapshot_;
  std::string error_;
  std::string host_;
  Field field_ = Field::Other;
  bool seen_[3] = {false, false, false};
  bool started_ = false;
  bool in_entries_ = false;
  std::size_t skip_depth_ = 0;  // nesting inside an ignored value
};

}  // namespace

// Entries come out in hash-map order, so two equal tables may give differently ordered text. Do
// not compare files byte by byte to detect a change.
std::string serialize_snapshot(const PersistedSnapshot& snapshot) {
  std::string out;
  out.reserve(kInitialSerializeBuffer);
  out += "{\"entries\":{";
  bool comma = false;
  for (const auto& [host, addr] : snapshot.entries) {
    if (comma) out += ',';
    comma = true;
    append_json_string(out, host);
    out += ":\"";
    out += addr.to_string();
    out += '"';
  }
  out += "},\"offset\":";
  if (snapshot.offset) {
    out += '"';
    out += snapshot.offset->to_string();
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"cycle\":";
  out += snapshot.cycle ? "true" : "false";
  out += '}';
  return out;
}

std::expected<PersistedSnapshot, std::string> parse_snapshot(std::string_view json) {
  SnapshotReader reader;
  const bool parsed = Json::sax_parse(json, &reader, Json::input_format_t::json, /*strict=*/true);
  return reader.finish(parsed);
}

PersistedSnapshot load_snapshot(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  auto bytes = common::read_file_bounded(path, kMaxSnapshotBytes);
  if (!bytes) {
    VESK_WARN(kFakeIpSnapshotLogTarget, "fakeip: cannot read {} ({}); starting fresh", path.string(), bytes.error().message());
    return {};
  }
  // The view points into bytes, which must outlive the parse. The parsed snapshot owns its strings
  // and does not depend on the buffer.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto snapshot = parse_snapshot(text);
  if (!snapshot) {
    VESK_WARN(kFakeIpSnapshotLogTarget, "fakeip: corrupt snapshot {} ({}); starting fresh", path.string(), snapshot.error());
    return {};
  }
  return std::move(*snapshot);
}

bool persist_snapshot(const std::filesystem::path& path, const PersistedSnapshot& snapshot) {
  const std::string json = serialize_snapshot(snapshot);
  // A bare file name has an empty parent path; there is no folder to create, and asking for one
  // could turn into an error.
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      VESK_WARN(kFakeIpSnapshotLogTarget, "fakeip: persist {} failed: {}", path.string(),
                common::IoError::from_error_code(ec).message());
      return false;
    }
  }
  // The helper sweeps stale temporaries, then writes a fresh 0600 sibling.
  if (auto written = common::write_file_atomic(path, json); !written) {
    VESK_WARN(kFakeIpSnapshotLogTarget, "fakeip: persist {} failed: {}", path.string(), written.error().message());
    return false;
  }
  return true;
}

}  // namespace vesk::dns
