// An owned file descriptor, closed on destruction unless released. A function
// that takes a descriptor over takes a UniqueFd&&, and takes it on every path;
// one that takes a bare int only borrows it, and the caller still closes it.
#pragma once

#include "errors/error.hpp"

namespace sellbox::pathutils {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the close error (as a system error), if any.
  [[nodiscard]] errors::Error Close();

 private:
  int fd_ = -1;
};

}  // namespace sellbox::pathutils
