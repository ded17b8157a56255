#include "config/raw_config_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/yaml/merge.hpp"
#include "common/yaml/nesting.hpp"
#include "common/yaml/reader.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::size_t kReadChunk = 64 * 1024;

// Reads the whole file; the error is the OS error's text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::from_errno(errno).message());
  std::string data;
  for (;;) {
    std::size_t old = data.size();
    data.resize(old + kReadChunk);
    ssize_t n = ::read(fd, data.data() + old, kReadChunk);
    if (n < 0) {
      if (errno == EINTR) {
        data.resize(old);
        continue;
      }
      int err = errno;
      ::close(fd);
      return std::unexpected(common::IoError::from_errno(err).message());
    }
    data.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return data;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Fault> utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // A fault at `at` of the sequence starting at i: `len` bytes were bad, or
  // the text ended (len 0) before the sequence did.
  auto fault = [&](std::size_t len) {
    if (len == 0) return Utf8Fault{i, fmt::format("incomplete utf-8 byte sequence from index {}", i)};
    return Utf8Fault{i, fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i)};
  };
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return fault(1);
    if (i + 1 >= n) return fault(0);
    unsigned char c1 = s[i + 1];
    bool second_ok = false;
    if (width == 2) {
      second_ok = is_continuation(c1);
    } else if (width == 3) {
      second_ok = (b == 0xE0 && c1 >= 0xA0 && c1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && is_continuation(c1)) ||
                  (b == 0xED && c1 >= 0x80 && c1 <= 0x9F) || (b >= 0xEE && is_continuation(c1));
    } else {
      second_ok = (b == 0xF0 && c1 >= 0x90 && c1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && is_continuation(c1)) ||
                  (b == 0xF4 && c1 >= 0x80 && c1 <= 0x8F);
    }
    if (!second_ok) return fault(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return fault(0);
      if (!is_continuation(s[i + k])) return fault(k);
    }
    i += width;
  }
  return std::nullopt;
}

ConfigResult<RawConfig> parse_raw_config(std::string_view text) {
  if (!common::yaml::check_yaml_nesting(text))
    return std::unexpected(ConfigError{
        fmt::format("YAML document exceeds {} levels of nesting", common::yaml::kYamlNestingLimit)});
  auto doc = common::yaml::read_document(text);
  if (!doc) return std::unexpected(ConfigError{std::move(doc.error().message)});
  if (auto merged = common::yaml::expand_merge_keys(*doc); !merged)
    return std::unexpected(ConfigError{std::move(merged.error().message)});
  doc->clear_tag();
  if (doc->is_null()) return RawConfig{};
  if (!doc->is_mapping()) return std::unexpected(invalid_type(*doc, "struct RawConfig"));
  return read_record<RawConfig>(*doc);
}

ConfigResult<RawConfig> read_raw_config_file(const std::filesystem::path& path) {
  auto data = read_whole_file(path);
  if (!data)
    return std::unexpected(
        ConfigError{fmt::format("failed to read config file {}: {}", path.string(), data.error())});
  std::string_view text = *data;
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  if (auto fault = utf8_fault(text))
    return std::unexpected(ConfigError{fmt::format(
        "config file {} is not valid UTF-8 at byte {}: {}. Re-save the file with UTF-8 encoding.",
        path.string(), fault->offset, fault->description)});
  return parse_raw_config(text);
}

}  // namespace vesk::config
