// Replacing persisted files without ever exposing a half-written one: the
// bytes go to a temporary sibling that is then renamed over the target, so
// readers see the old content or the new, never a mixture.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/io_error.hpp"

namespace vesk::common {

// A temporary sibling older than this is left over from a crashed writer.
inline constexpr std::chrono::seconds kStaleTempAge{3600};

// temp_sibling_path returns the target path with ".<pid>.<n>.tmp" appended to
// its file name, n being a process-wide counter that every call increments.
std::filesystem::path temp_sibling_path(const std::filesystem::path& target);

// remove_stale_temp_siblings removes, from the target's directory ("." when
// it has none), the temporaries of this target last modified more than
// kStaleTempAge ago: "<name>.tmp" and "<name>.<digits>.<digits>.tmp". Newer
// ones, or ones dated in the future, are another writer's and stay. Never
// fails; every error is ignored. Does nothing for a target whose file name is
// not valid UTF-8.
void remove_stale_temp_siblings(const std::filesystem::path& target);

// write_file_atomic replaces the target with `bytes`: removes stale
// temporaries, creates a fresh temporary sibling exclusively (never through a
// symbolic link; with the target's permission bits, or 0600 for a new file),
// writes and fsyncs it, renames it over the target and fsyncs the directory.
// On failure the temporary is removed, the target is untouched, and the error
// of the failed step is returned. The target's directory must exist; callers
// add their own context to the error.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes);
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes);

// AtomicWriteError: which step of write_file_atomic_steps failed. A failed
// rename names the temporary it tried to move (already removed again).
struct AtomicWriteError {
  enum class Step { Write, Rename };
  Step step = Step::Write;
  std::filesystem::path temp;  // set for Step::Rename
  IoError error;
};

// write_file_atomic_steps: write_file_atomic, telling the rename apart from
// the steps before it.
std::expected<void, AtomicWriteError> write_file_atomic_steps(const std::filesystem::path& target,
                                                              std::span<const std::uint8_t> bytes);

// write_file_atomic_with_backup: write_file_atomic that also keeps the
// target's previous content at `backup` when the target exists. Once the
// temporary is complete, the target is hard-linked under a temporary name
// (copied there where the file system refuses links) and that is renamed
// over `backup`; then the temporary is renamed over the target. The target
// never goes missing on the way. A failed backup does not stop the write.
std::expected<void, IoError> write_file_atomic_with_backup(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           const std::filesystem::path& backup);

}  // namespace vesk::common
