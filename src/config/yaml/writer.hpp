// Writes one YAML document in block style through libyaml's emitter: no line
// length limit (nothing is folded), non-ASCII text as it is, two-space
// indentation. The counterpart of reader.hpp: what it writes reads back as
// the values it was given.
//
// Strings follow one rule (write_string): a string holding a line feed is a
// literal block ("|"); one that the plain-scalar reading (scalar.hpp) would
// take for null, a boolean or a number, the empty string, a leading-zero
// digit run ("0123", "-007"), "<<" (a merge key when plain), and what other
// common readers take for non-strings ("1_000", "1e400", "yes", "=",
// "2001-12-14") are single quoted; anything else is left to the emitter, which writes it plain where
// YAML allows and quoted otherwise. Breaks other than the line feed (CR,
// NEL, LS, PS) would be normalised to a line feed by every reader when
// written raw in a block or single-quoted scalar, so such strings are double
// quoted, where they are escaped.
//
// Floats: ".inf", "-.inf", ".nan", otherwise the shortest decimal text that
// reads back as the same double and still reads as a float ("1.0", "1e+20").
//
// Tags: "!name" is written as is, a URI tag ("tag:example.com,2000:x")
// verbatim ("!<...>"), any other text with a leading "!" added.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "config/yaml/reader.hpp"
#include "config/yaml/value.hpp"

namespace vesk::config::yaml {

// The output buffer's first reservation; it grows as needed.
inline constexpr std::size_t kWriterInitialCapacity = 128;

class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Collections; every begin_* needs its end_*. In a mapping, keys and values
  // alternate.
  void begin_mapping(std::string_view tag = {});
  void end_mapping();
  void begin_sequence(std::string_view tag = {});
  void end_sequence();

  void write_null(std::string_view tag = {});
  void write_bool(bool b, std::string_view tag = {});
  void write_int(Int i, std::string_view tag = {});
  void write_float(double f, std::string_view tag = {});
  void write_string(std::string_view s, std::string_view tag = {});
  // write_value writes `v` recursively with its tags.
  void write_value(const Value& v);

  // finish closes the document and returns the text, or the emitter's first
  // error (every call after an error is ignored). Call once.
  std::expected<std::string, YamlError> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// format_float: the float text described above.
std::string format_float(double f);

// must_quote: the string would not read back as itself when written plain.
bool must_quote(std::string_view s);

}  // namespace vesk::config::yaml
