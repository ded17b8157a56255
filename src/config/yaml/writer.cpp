#include "config/yaml/writer.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "config/yaml/scalar.hpp"

namespace vesk::config::yaml {
namespace {

// Line breaks that readers turn into a line feed when they appear raw in a
// block or single-quoted scalar: CR, NEL, LS and PS.
constexpr std::string_view kFoldedBreaks[] = {"\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

const yaml_char_t* chars(std::string_view s) { return reinterpret_cast<const yaml_char_t*>(s.data()); }

// A run of two or more digits that begins with 0, after an optional sign:
// octal to the readers of YAML 1.1.
bool is_leading_zero_run(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s.size() >= 2 && s.front() == '0' && std::all_of(s.begin(), s.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

// Words that YAML 1.1 readers take for booleans.
constexpr std::string_view kYaml11Booleans[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                                "on", "On", "ON", "off", "Off", "OFF"};

bool writer_is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain scalars that our reading keeps as strings but other common readers
// do not: numbers with digit separators ("1_000"), numbers out of the
// double range ("1e400"), YAML 1.1 booleans and value indicator ("="), and
// dates ("2001-12-14..."). Quoting them costs nothing and keeps the file
// the same to every reader.
bool read_otherwise_elsewhere(std::string_view s) {
  if (std::find(std::begin(kYaml11Booleans), std::end(kYaml11Booleans), s) != std::end(kYaml11Booleans)) return true;
  if (s == "=") return true;
  if (s.find('_') != std::string_view::npos) {
    std::string bare(s);
    std::erase(bare, '_');
    if (!bare.empty() && (reads_as_non_string(bare) || is_leading_zero_run(bare))) return true;
  }
  double ignored = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), ignored);
  if (!s.empty() && r.ptr == s.data() + s.size()) return true;
  return s.size() >= 8 && writer_is_digit(s[0]) && writer_is_digit(s[1]) && writer_is_digit(s[2]) && writer_is_digit(s[3]) && s[4] == '-' &&
         writer_is_digit(s[5]);
}

// The tag as libyaml wants it: a local "!name" or a URI, which it writes
// verbatim when no directive covers it.
std::string tag_text(std::string_view tag) {
  if (tag.empty() || tag.front() == '!' || tag.find(':') != std::string_view::npos) return std::string(tag);
  return "!" + std::string(tag);
}

}  // namespace

struct Writer::Impl {
  yaml_emitter_t emitter{};
  std::string out;
  std::string error;
  bool failed = false;

  static int on_output(void* data, unsigned char* buffer, size_t size) {
    static_cast<Impl*>(data)->out.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  Impl() {
    out.reserve(kWriterInitialCapacity);
    yaml_emitter_initialize(&emitter);
    yaml_emitter_set_output(&emitter, &Impl::on_output, this);
    yaml_emitter_set_unicode(&emitter, 1);
    yaml_emitter_set_width(&emitter, -1);
    yaml_emitter_set_indent(&emitter, 2);
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev, true);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, /*implicit=*/1);
    emit(ev, true);
  }
  ~Impl() { yaml_emitter_delete(&emitter); }

  // emit hands `ev` to the emitter, which owns it from then on. `made` is
  // the result of the event's initialisation (0: invalid text, nothing to
  // hand over).
  void emit(yaml_event_t& ev, bool made) {
    if (failed) {
      if (made) yaml_event_delete(&ev);
      return;
    }
    if (!made) return fail("invalid UTF-8 in YAML output");
    if (!yaml_emitter_emit(&emitter, &ev))
      fail(emitter.problem ? emitter.problem : "YAML emitter error");
  }

  void fail(std::string_view problem) {
    if (failed) return;
    failed = true;
    error = fmt::format("YAML emitter: {}", problem);
  }

  // Opens a block mapping or sequence.
  void collection(std::string_view tag, bool mapping) {
    const std::string t = tag_text(tag);
    yaml_char_t* tag_chars = t.empty() ? nullptr : const_cast<yaml_char_t*>(chars(t));
    yaml_event_t ev;
    int made = 0;
    if (mapping)
      made = yaml_mapping_start_event_initialize(&ev, nullptr, tag_chars, t.empty(), YAML_BLOCK_MAPPING_STYLE);
    else
      made = yaml_sequence_start_event_initialize(&ev, nullptr, tag_chars, t.empty(), YAML_BLOCK_SEQUENCE_STYLE);
    emit(ev, made != 0);
  }

  void scalar(std::string_view text, std::string_view tag, yaml_scalar_style_t style) {
    const std::string t = tag_text(tag);
    const bool implicit = t.empty();
    yaml_event_t ev;
    const int made = yaml_scalar_event_initialize(
        &ev, nullptr, implicit ? nullptr : const_cast<yaml_char_t*>(chars(t)), const_cast<yaml_char_t*>(chars(text)),
        static_cast<int>(text.size()), implicit, implicit, style);
    emit(ev, made != 0);
  }
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::~Writer() = default;

void Writer::begin_mapping(std::string_view tag) { impl_->collection(tag, /*mapping=*/true); }

void Writer::end_mapping() {
  yaml_event_t ev;
  impl_->emit(ev, yaml_mapping_end_event_initialize(&ev) != 0);
}

void Writer::begin_sequence(std::string_view tag) { impl_->collection(tag, /*mapping=*/false); }

void Writer::end_sequence() {
  yaml_event_t ev;
  impl_->emit(ev, yaml_sequence_end_event_initialize(&ev) != 0);
}

void Writer::write_null(std::string_view tag) { impl_->scalar("null", tag, YAML_PLAIN_SCALAR_STYLE); }

void Writer::write_bool(bool b, std::string_view tag) {
  impl_->scalar(b ? "true" : "false", tag, YAML_PLAIN_SCALAR_STYLE);
}

void Writer::write_int(Int i, std::string_view tag) { impl_->scalar(format_int(i), tag, YAML_PLAIN_SCALAR_STYLE); }

void Writer::write_float(double f, std::string_view tag) {
  impl_->scalar(format_float(f), tag, YAML_PLAIN_SCALAR_STYLE);
}

void Writer::write_string(std::string_view s, std::string_view tag) {
  yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
  if (std::any_of(std::begin(kFoldedBreaks), std::end(kFoldedBreaks),
                  [&](std::string_view b) { return s.find(b) != std::string_view::npos; }))
    style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  else if (s.find('\n') != std::string_view::npos)
    style = YAML_LITERAL_SCALAR_STYLE;
  else if (must_quote(s))
    style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
  impl_->scalar(s, tag, style);
}

void Writer::write_value(const Value& v) {
  const std::string& tag = v.tag();
  switch (v.kind()) {
    case Kind::Null: return write_null(tag);
    case Kind::Bool: return write_bool(v.as_bool(), tag);
    case Kind::Int: return write_int(v.as_int(), tag);
    case Kind::Float: return write_float(v.as_float(), tag);
    case Kind::String: return write_string(v.as_string(), tag);
    case Kind::Sequence:
      begin_sequence(tag);
      for (const Value& item : v.items()) write_value(item);
      return end_sequence();
    case Kind::Mapping:
      begin_mapping(tag);
      for (const MapEntry& e : v.entries()) {
        write_value(e.key);
        write_value(e.value);
      }
      return end_mapping();
  }
}

std::expected<std::string, YamlError> Writer::finish() {
  yaml_event_t ev;
  impl_->emit(ev, yaml_document_end_event_initialize(&ev, /*implicit=*/1) != 0);
  impl_->emit(ev, yaml_stream_end_event_initialize(&ev) != 0);
  if (!impl_->failed && !yaml_emitter_flush(&impl_->emitter)) impl_->fail("cannot flush the output");
  if (impl_->failed) return std::unexpected(YamlError{impl_->error});
  return std::move(impl_->out);
}

std::string format_float(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  // "1" would read back as an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool must_quote(std::string_view s) {
  return s.empty() || reads_as_non_string(s) || is_leading_zero_run(s) || s == "<<" ||
         read_otherwise_elsewhere(s);
}

}  // namespace vesk::config::yaml
