// read_file_bounded: a whole small file (certificates, keys) read with a cap,
// so a wrong path pointing at something huge fails instead of filling memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "common/io_error.hpp"

namespace vesk::common {

inline constexpr std::size_t kMaxBoundedFileBytes = 1'048'576;

// read_file_bounded returns the file's bytes; a file over `max_bytes` fails
// with InvalidData "file exceeds <max_bytes> bytes"; open and read errors
// come back as OS errors. Only regular files are read (links are followed):
// a directory fails with the OS error EISDIR, anything else (a FIFO, a
// device, a socket) with InvalidInput "not a regular file", without
// waiting for a writer. Blocking: call it on the blocking pool.
std::expected<std::vector<std::uint8_t>, IoError> read_file_bounded(
    const std::filesystem::path& path, std::size_t max_bytes = kMaxBoundedFileBytes);

}  // namespace vesk::common
