#pragma once
// Owning handles for OS descriptors and C streams: whatever path a function
// leaves by (return, throw), the handle it holds is closed exactly once.
//
// UniqueFd owns one descriptor (-1 = none). Use it for every open/socket/
// pipe/accept result instead of closing by hand on each error branch; hand
// the number on with release() where ownership really passes (a child's
// dup2 target is not such a case: the parent still closes its copy).
// UniqueFile owns a FILE*. Both are header-only, so programs that do not
// link marlo_core (the updater) use them as well.
//
// close() is never retried on EINTR: Linux (and macOS) release the number
// even when close reports EINTR, so a retry could close a descriptor another
// thread has just been given.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace marlo {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the handle is empty after.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (its error is lost) and takes `fd`.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_) ::close(old);
  }

  // Closes now and reports the result (0, or -1 with errno) for callers that
  // must know the data reached the file. The handle is empty either way.
  int close() noexcept {
    const int old = std::exchange(fd_, -1);
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Closes the stream now and reports fclose's result (0, or EOF when buffered
// data could not be written). The handle is empty either way.
inline int close_file(UniqueFile& file) noexcept {
  std::FILE* raw = file.release();
  return raw ? std::fclose(raw) : 0;
}

}  // namespace marlo
