// Golden vectors: files under tests/vectors/ that hold known answers made by
// an oracle or published with an algorithm, never by our own code.
//
// File format (one case after another):
//   # oracle: <the command that produced the file, or the publication>
//   # any other comment line
//   [case name]
//   field = 00a1ff...        hex bytes (empty for no bytes)
//   field = "text"           the bytes of an ASCII text, no escapes
//       0badf00d...          an indented line continues the previous hex field
// Every file names its oracle; a file without one, or without cases, fails
// to load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::test {

struct VectorCase {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> fields;

  bool has(std::string_view field) const;
  // bytes: the field's bytes; a missing field fails the current test and
  // yields an empty vector.
  const std::vector<std::uint8_t>& bytes(std::string_view field) const;
  // text: the field's bytes as a string.
  std::string text(std::string_view field) const;
};

struct VectorFile {
  std::string name;    // relative to tests/vectors/
  std::string oracle;  // what the "# oracle:" line names
  std::vector<VectorCase> cases;
};

// hex_bytes decodes hexadecimal (either case); bad input fails the current
// test and yields what was decoded before it.
std::vector<std::uint8_t> hex_bytes(std::string_view hex);

// load_vectors reads tests/vectors/<name>; a missing file or a malformed line
// fails the current test (with the line number) and yields no cases.
VectorFile load_vectors(std::string_view name);

// for_each_vector runs `check` on every case of tests/vectors/<name> under a
// SCOPED_TRACE naming the file and the case.
void for_each_vector(std::string_view name, const std::function<void(const VectorCase&)>& check);

}  // namespace vesk::test
