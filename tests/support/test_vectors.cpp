/*
 * Parses golden vector files into named cases of byte fields and hands them to a test's check. A
 * single pass over the lines sorts each into blank, comment, continuation, header or field, with
 * one flag carrying the state from line to line. Problems become failures of the current gtest
 * test instead of exceptions, and a failed load leaves no cases, so the check does not run on
 * half-read data.
 */
#include "support/test_vectors.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vesk::test {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length is refused before anything is appended, but a bad digit keeps the pairs decoded
// before it: "0azz" leaves 0a in out. Empty text succeeds, which makes a field with nothing after
// the equals sign valid.
bool append_hex(std::string_view hex, std::vector<std::uint8_t>& out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> out;
  if (!append_hex(hex, out)) ADD_FAILURE() << "not hex: " << hex;
  return out;
}

bool VectorCase::has(std::string_view field) const {
  for (const auto& [k, v] : fields)
    if (k == field) return true;
  return false;
}

const std::vector<std::uint8_t>& VectorCase::bytes(std::string_view field) const {
  for (const auto& [k, v] : fields)
    if (k == field) return v;
  ADD_FAILURE() << "vector case '" << name << "' has no field '" << field << "'";
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<std::uint8_t> kNone;
  return kNone;
}

std::string VectorCase::text(std::string_view field) const {
  const auto& b = bytes(field);
  return std::string(b.begin(), b.end());
}

VectorFile load_vectors(std::string_view name) {
  VectorFile file;
  file.name = std::string(name);
  const auto path = std::filesystem::path(VESK_SOURCE_DIR) / "tests/vectors" / name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return file;
  }
  bool continuable = false;  // the last line was a hex field
  int line_no = 0;
  auto fail = [&](std::string_view why) {
    ADD_FAILURE() << path.string() << ":" << line_no << ": " << why;
    file.cases.clear();
    return file;
  };
  for (std::string raw; std::getline(in, raw);) {
    ++line_no;
    const std::string_view line = trim(raw);
    if (line.empty()) {
      continuable = false;
      continue;
    }
    if (line.front() == '#') {
      constexpr std::string_view kOracle = "# oracle:";
      if (line.starts_with(kOracle)) file.oracle = std::string(trim(line.substr(kOracle.size())));
      // A comment leaves continuable alone, so it may stand between a hex field and its
      // continuation.
      continue;
    }
    // Indentation is looked up in raw, since line is already trimmed; a non-empty line means raw
    // has a first character.
    if (raw.front() == ' ' || raw.front() == '\t') {
      // continuable is true only once a hex field has been stored, so both back() calls have an
      // element; that test must come first.
      if (!continuable || !append_hex(line, file.cases.back().fields.back().second))
        return fail("a continuation line must be hex after a hex field");
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') return fail("a case header is [name]");
      file.cases.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      continuable = false;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || file.cases.empty()) return fail("expected [case] or field = value");
    const std::string key(trim(line.substr(0, eq)));
    const std::string_view value = trim(line.substr(eq + 1));
    std::vector<std::uint8_t> bytes;
    continuable = false;
    // The size test keeps a lone quote mark from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      bytes.assign(value.begin() + 1, value.end() - 1);
    } else if (append_hex(value, bytes)) {
      continuable = true;
    } else {
      return fail("a value is hex or a quoted text");
    }
    file.cases.back().fields.emplace_back(key, std::move(bytes));
  }
  if (file.oracle.empty()) return fail("no '# oracle:' line names where the answers come from");
  if (file.cases.empty()) return fail("no cases");
  return file;
}

void for_each_vector(std::string_view name, const std::function<void(const VectorCase&)>& check) {
  const VectorFile file = load_vectors(name);
  for (const VectorCase& c : file.cases) {
    SCOPED_TRACE(file.name + " [" + c.name + "]");
    check(c);
  }
}

}  // namespace vesk::test
