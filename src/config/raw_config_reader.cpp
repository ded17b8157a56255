/*
 * Turns a configuration file or text into a RawConfig in stages, each returning a ConfigError at
 * its first failure. read_raw_config_file loads the bytes, drops a byte order mark, checks the
 * UTF-8 and passes the text to parse_raw_config, which does the YAML work. A caller that enters at
 * parse_raw_config skips the first three steps.
 */
#include "config/raw_config_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "config/yaml/merge.hpp"
#include "config/yaml/nesting.hpp"
#include "config/yaml/reader.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::size_t kReadChunk = 64 * 1024;

// Reads the whole file; the error is the OS error's text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::from_errno(errno).message());
  std::string data;
  // A regular file's size is known: one buffer, filled without zeroing it
  // first. Reads go on to the end all the same, so a file that grows or
  // shrinks meanwhile, or one whose size says nothing, still reads whole.
  struct stat st {};
  // The extra byte lets the end be seen without growing the buffer: with a capacity of 1001 for a
  // 1000-byte file, the first read gets 1000 and the second asks for 1 and gets 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    const std::size_t old = data.size();
    // Room is never zero, since a zero-length read would return 0 and pass for the end of the
    // file.
    const std::size_t room = data.capacity() > old ? data.capacity() - old : kReadChunk;
    ssize_t n = 0;
    int err = 0;
    data.resize_and_overwrite(old + room, [&](char* p, std::size_t) {
      n = ::read(fd, p + old, room);
      // Saved at once, because later calls such as close may change errno.
      err = errno;
      // A failed read counts as 0 bytes, so the data keeps its old length and an EINTR retry loses
      // nothing.
      return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (err == EINTR) continue;
      ::close(fd);
      return std::unexpected(common::IoError::from_errno(err).message());
    }
    if (n == 0) break;
  }
  ::close(fd);
  return data;
}

}  // namespace

ConfigResult<RawConfig> parse_raw_config(std::string_view text) {
  // Runs on the raw text, so a document nested too deeply is refused before a tree is built from
  // it.
  if (!config::yaml::check_yaml_nesting(text))
    return std::unexpected(ConfigError{
        fmt::format("YAML document exceeds {} levels of nesting", config::yaml::kYamlNestingLimit)});
  auto doc = config::yaml::read_document(text);
  if (!doc) return std::unexpected(ConfigError{std::move(doc.error().message)});
  // Expands in place, so read_record below sees merged keys as ordinary ones.
  if (auto merged = config::yaml::expand_merge_keys(*doc); !merged)
    return std::unexpected(ConfigError{std::move(merged.error().message)});
  doc->clear_tag();
  // A null document is valid and leaves every field unset.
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
