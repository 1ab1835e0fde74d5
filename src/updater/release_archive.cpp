/*
 * Opens a release zip once with libzip, turns it into an ExtractionPlan, and writes that plan
 * below a target folder. check makes each entry name a safe relative path, drops symlinks and
 * invalid names, and strips a single shared top folder. It also reads every file entry fully so
 * libzip verifies its CRC before anything is deleted. unpack replays the plan through the same
 * open handle, writing each file fresh and then making the known programs executable.
 */
#include "updater/release_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "updater/entry_names.hpp"
#include "updater/update_error.hpp"

namespace marlo::updater {

namespace fs = std::filesystem;

// Keeps the pointer type out of the header; zip_discard closes the read-only archive without
// writing anything back.
struct ReleaseArchive::Handle {
  zip_t* archive = nullptr;
  fs::path path;
  ~Handle() {
    if (archive) zip_discard(archive);
  }
};

namespace {

// Streaming buffer of 256 KiB, so an entry is never held in memory whole.
constexpr size_t CHUNK = 256 * 1024;

std::string zip_message(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Closes an opened entry on every exit from read_entry, including when it throws.
struct EntryFile {
  zip_file_t* file;
  ~EntryFile() {
    if (file) zip_fclose(file);
  }
};

// Streams one entry through `sink`; the CRC is checked by libzip at the end.
template <typename Sink>
void read_entry(zip_t* archive, const PlannedEntry& entry, Sink&& sink) {
  EntryFile in{zip_fopen_index(archive, entry.index, 0)};
  if (!in.file) {
    throw ZipError(fmt::format("zip 条目读取失败 {}: {}", entry.raw_name, zip_message(archive)));
  }
  std::vector<char> buffer(CHUNK);
  for (;;) {
    // zip_fread returns a byte count, 0 at the end of the entry, and a negative value on a read
    // failure.
    zip_int64_t n = zip_fread(in.file, buffer.data(), buffer.size());
    if (n < 0) {
      throw ZipError(fmt::format("zip 条目损坏 {}: {}", entry.raw_name,
                                 zip_error_strerror(zip_file_get_error(in.file))));
    }
    if (n == 0) break;
    sink(buffer.data(), static_cast<size_t>(n));
  }
}

void write_all(int fd, const char* data, size_t size, const fs::path& dest) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // An interrupted write is retried, and a short write advances the pointer so the rest is
    // written on the next pass.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "写入失败 " + dest.string());
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Writes a fresh regular file: an old file in the way is removed first (a busy
// or read-only program can be replaced that way), and nothing is followed
// through a symlink.
void write_file_entry(zip_t* archive, const PlannedEntry& entry, const fs::path& dest, UpdateLog& log) {
  fs::create_directories(dest.parent_path());
  std::error_code ec;
  // symlink_status examines a link itself, so a symlink at dest is removed as a link and its
  // target is never written.
  auto status = fs::symlink_status(dest, ec);
  if (fs::is_directory(status)) {
    throw UpdateError(fmt::format("无法写入 {}: 已有同名目录", dest.string()));
  }
  if (fs::exists(status)) fs::remove(dest);

  // O_EXCL together with O_NOFOLLOW makes creation fail if anything, a symlink included, appears
  // at dest after the removal.
  UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category(), "创建失败 " + dest.string());
  read_entry(archive, entry, [&](const char* data, size_t size) { write_all(fd.get(), data, size, dest); });
  // A mode of 0 means no bits were stored, so the 0644 from open stays; a failed fchmod is only
  // logged.
  if (entry.mode != 0 && ::fchmod(fd.get(), entry.mode) != 0) {
    log.line(fmt::format("[WARN] chmod {} 失败: {}", dest.string(), std::strerror(errno)));
  }
  // Closing explicitly surfaces a late write error that a close in the destructor would drop.
  if (fd.close() != 0) throw std::system_error(errno, std::generic_category(), "写入失败 " + dest.string());
}

void make_executable(const fs::path& file, UpdateLog& log) {
  std::error_code ec;
  // Anything missing, or a symlink or folder under a known name, is left alone; ec keeps a missing
  // file from throwing.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return;
  if (::chmod(file.c_str(), 0755) != 0) {
    log.line(fmt::format("[WARN] chmod {} 失败: {}", file.string(), std::strerror(errno)));
  }
}

}  // namespace

ReleaseArchive::ReleaseArchive(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ReleaseArchive::~ReleaseArchive() = default;
ReleaseArchive::ReleaseArchive(ReleaseArchive&&) noexcept = default;
ReleaseArchive& ReleaseArchive::operator=(ReleaseArchive&&) noexcept = default;

ReleaseArchive ReleaseArchive::open(const fs::path& zip) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip check the archive's structure more strictly while opening it.
  zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!archive) {
    zip_error_t error;
    // zip_open only reports an error code, so a zip_error_t is built around it to get the text.
    zip_error_init_with_code(&error, code);
    std::string message = fmt::format("zip 无法打开 {}: {}", zip.string(), zip_error_strerror(&error));
    zip_error_fini(&error);
    throw ZipError(message);
  }
  auto handle = std::make_unique<Handle>();
  handle->archive = archive;
  handle->path = zip;
  return ReleaseArchive(std::move(handle));
}

ExtractionPlan ReleaseArchive::check(std::string_view main_exe_name, UpdateLog& log) {
  zip_t* archive = handle_->archive;
  // A negative count signals an error and is refused in the same way as an empty archive.
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count <= 0) throw UpdateError("zip 为空");

  std::vector<PlannedEntry> named;
  std::vector<std::string> safe_paths;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(archive, i, 0);
    if (!raw) throw ZipError(fmt::format("zip 条目名读取失败: {}", zip_message(archive)));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Unreadable attributes count as 0, which means no mode, not a folder and not a symlink.
    if (zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes) != 0) attributes = 0;
    // Unix archivers keep st_mode in the high 16 bits: for example 0x81ED0000 >> 16 is 0100755, a
    // regular file with mode 0755.
    const unsigned stored_mode = attributes >> 16;

    PlannedEntry entry;
    entry.index = i;
    entry.raw_name = raw;
    entry.path = safe_entry_path(raw);
    entry.folder = names_folder(raw) || (stored_mode & S_IFMT) == S_IFDIR;
    entry.mode = stored_mode & 0777;
    if (entry.path.empty()) {
      log.line(fmt::format("[WARN] 跳过无效条目名: {}", entry.raw_name));
      continue;
    }
    // Symlink paths are collected before they are skipped, so they still count when deciding
    // whether one top folder holds everything.
    safe_paths.push_back(entry.path);
    if ((stored_mode & S_IFMT) == S_IFLNK) {
      log.line(fmt::format("[WARN] 跳过符号链接条目: {}", entry.raw_name));
      continue;
    }
    named.push_back(std::move(entry));
  }

  ExtractionPlan plan;
  // Entries that strip_top_folder leaves empty are dropped below, since nothing is left to write
  // for them.
  plan.top_folder = single_top_folder(safe_paths);
  for (auto& entry : named) {
    if (plan.top_folder) {
      entry.path = strip_top_folder(entry.path, *plan.top_folder);
      if (entry.path.empty()) continue;
    }
    plan.entries.push_back(std::move(entry));
  }

  bool has_file = false;
  bool has_main = false;
  for (const auto& entry : plan.entries) {
    if (entry.folder) continue;
    has_file = true;
    // Only an exact top-level match counts: with main name X, the path X matches but bin/X does
    // not.
    if (entry.path == main_exe_name) has_main = true;
    // Reading each file to its end with a discarding sink makes libzip check its CRC now, while
    // the target is still untouched.
    read_entry(archive, entry, [](const char*, size_t) {});
  }
  // An archive holding only folders, or only skipped entries, is refused as empty too.
  if (!has_file) throw UpdateError("zip 为空");
  if (!has_main) throw UpdateError(fmt::format("zip 里没有主 exe: {}", main_exe_name));
  return plan;
}

void ReleaseArchive::unpack(const ExtractionPlan& plan, const fs::path& target, std::string_view main_exe_name,
                            UpdateLog& log) {
  log.line(fmt::format("解压 {} -> {}", handle_->path.string(), target.string()));
  fs::create_directories(target);
  if (plan.top_folder) log.line(fmt::format("zip 单顶层目录: {} (剥掉一层)", *plan.top_folder));

  for (const auto& entry : plan.entries) {
    fs::path dest = target / entry.path;
    if (entry.folder) {
      fs::create_directories(dest);
    } else {
      write_file_entry(handle_->archive, entry, dest, log);
    }
  }
  // Runs after every entry is written, so a stored mode cannot undo the 0755; names the archive
  // lacks are simply skipped.
  for (const char* name : EXECUTABLE_NAMES) make_executable(target / name, log);
  make_executable(target / main_exe_name, log);
  log.line("解压完成");
}

}  // namespace marlo::updater
