/*
 * Ties a descriptor to an object's lifetime, with -1 meaning none; move assignment and destruction
 * both go through reset, which closes the old descriptor.
 */
#pragma once
// Owner of a POSIX file descriptor: move-only, closes on destruction, keeps errno across close.

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace tavrune::platform::posix {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // The caller takes over closing the descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      // close may change errno, which a caller may still need to read after an owner is destroyed
      // on an error path.
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tavrune::platform::posix
