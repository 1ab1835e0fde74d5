#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/unique_fd.hpp"

namespace marlo {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The temporary file of an atomic write: "." + the target's name (at most
// 120 bytes of it) + unique_suffix().
constexpr std::size_t SCRATCH_BASE_BYTES = 120;

std::string unique_suffix() {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream out;
  out << ".tmp." << ::getpid() << "." << counter.fetch_add(1) << "." << std::hex << (rng() & 0xffffff);
  return out.str();
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("写入失败 " + path.string() + ": " + errno_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fsync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("无法读取 " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("读取失败 " + path.string());
  return std::move(buf).str();
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The temporary name stays well under the 255-byte name limit whatever
  // the target's name is.
  std::string base = path.filename().string().substr(0, SCRATCH_BASE_BYTES);
  fs::path tmp = dir / ("." + base + unique_suffix());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
  if (!fd) throw std::runtime_error("无法创建 " + tmp.string() + ": " + errno_text(errno));
  try {
    ::fchmod(fd.get(), mode & 0777);  // umask must not widen or narrow what the caller asked
    write_all(fd.get(), bytes, tmp);
    if (::fsync(fd.get()) != 0) throw std::runtime_error("fsync 失败 " + tmp.string() + ": " + errno_text(errno));
    // The data must be known written before it replaces the target.
    if (fd.close() != 0) throw std::runtime_error("关闭失败 " + tmp.string() + ": " + errno_text(errno));
  } catch (...) {
    fd.reset();
    ::unlink(tmp.c_str());
    throw;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("重命名失败 " + path.string() + ": " + errno_text(err));
  }
  fsync_dir(dir);
}

bool is_atomic_temp_name(std::string_view name) {
  // The shape unique_suffix() gives: ".tmp." digits "." digits "." hex digits.
  auto at = name.rfind(".tmp.");
  if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + 5);
  auto run = [&rest](auto pred) {
    size_t n = 0;
    while (n < rest.size() && pred(static_cast<unsigned char>(rest[n]))) ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto hex = [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto dot = [&rest] {
    if (rest.empty() || rest[0] != '.') return false;
    rest.remove_prefix(1);
    return true;
  };
  return run(digit) && dot() && run(digit) && dot() && run(hex) && rest.empty();
}

bool is_atomic_scratch_name(std::string_view name, std::string_view target) {
  const std::string prefix = "." + std::string(target.substr(0, SCRATCH_BASE_BYTES)) + ".tmp.";
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
         name.rfind(".tmp.") == prefix.size() - 5 && is_atomic_temp_name(name);
}

void append_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("无法打开 " + path.string() + ": " + errno_text(errno));
  write_all(fd.get(), bytes, path);
  ::fsync(fd.get());
}

std::string path_lock_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  return abs.lexically_normal().string();
}

namespace {
// Paths that some PathLock currently holds or waits for. An entry is made by
// the first PathLock of its path and erased by the last one to go, both
// under `mu`, so the map holds only paths in use.
struct LockRegistry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<std::recursive_mutex>> locks;

  std::shared_ptr<std::recursive_mutex> get(const std::string& key) {
    std::lock_guard<std::mutex> g(mu);
    auto& slot = locks[key];
    if (auto existing = slot.lock()) return existing;
    auto created = std::make_shared<std::recursive_mutex>();
    slot = created;
    return created;
  }

  void release(const std::string& key, std::shared_ptr<std::recursive_mutex>& mutex) {
    std::lock_guard<std::mutex> g(mu);
    mutex->unlock();
    mutex.reset();
    // Every other reference is taken or dropped under `mu`: expired here
    // means no PathLock of this path is left.
    auto it = locks.find(key);
    if (it != locks.end() && it->second.expired()) locks.erase(it);
  }

  std::size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return locks.size();
  }
};
LockRegistry& registry() {
  static LockRegistry r;
  return r;
}
}  // namespace

PathLock::PathLock(const fs::path& path) : key_(path_lock_key(path)), mutex_(registry().get(key_)) {
  mutex_->lock();
}
PathLock::~PathLock() { registry().release(key_, mutex_); }

std::size_t path_lock_registry_size() { return registry().size(); }

}  // namespace marlo
