#pragma once
// File helpers: whole-file reads, crash-safe whole-file writes, and a registry
// of per-path locks for read-modify-write documents.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace marlo {

// Whole file as bytes; nullopt when it does not exist. Throws
// std::runtime_error when it exists but cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes bytes to a uniquely named temporary file beside `path`, fsyncs it,
// renames it over `path` and fsyncs the folder. The folder must exist (it is
// created when missing). `mode` sets the permission bits of the new file
// (POSIX; default 0644). Throws std::runtime_error with the cause.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       unsigned mode = 0644);

// True for the name of the temporary file write_file_atomic writes before
// its rename (".<name>.tmp.<pid>.<n>.<hex>"); a crash can leave one behind.
bool is_atomic_temp_name(std::string_view name);

// Whether `name` is exactly one of the temporary names write_file_atomic
// gives a file named `target` (the leftover of an interrupted write), so a
// clean-up can remove those and never another file that merely shares a prefix.
bool is_atomic_scratch_name(std::string_view name, std::string_view target);

// Appends bytes and fsyncs; creates the file when missing.
void append_file(const std::filesystem::path& path, std::string_view bytes);

// A held lock on one path: the one way to serialise read-modify-write of a
// file within the process. Locks are re-entrant on the same thread, so a
// store may call its own locked helpers. A path's registry entry lives only
// while some PathLock on it exists (held or waiting).
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string key_;
  std::shared_ptr<std::recursive_mutex> mutex_;
};

// The key under which a path is locked (absolute, lexically normal).
std::string path_lock_key(const std::filesystem::path& path);

// Number of paths the lock registry currently tracks (for tests).
std::size_t path_lock_registry_size();

}  // namespace marlo
