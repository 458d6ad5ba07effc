// An unnamed scratch file for data that would otherwise have to stay in
// memory: no name points at it, so nobody else can open it and it is gone
// with its descriptor, also when the process is killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"
#include "pathutils/unique_fd.hpp"

namespace sellbox::pathutils {

class ScratchFile {
 public:
  // In `dir`, or when empty in the temporary directory (TMPDIR, or /tmp
  // when TMPDIR cannot take one).
  [[nodiscard]] static std::expected<ScratchFile, errors::Error> Open(const std::string& dir = {});

  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }
  [[nodiscard]] std::expected<void, errors::Error> WriteAt(std::uint64_t at, std::string_view bytes) const;
  // Exactly `size` bytes from `at`; a file shorter than that is an error.
  [[nodiscard]] std::expected<void, errors::Error> ReadAt(std::uint64_t at, char* out, std::size_t size) const;
  // Hands the file over; this one is closed afterwards.
  [[nodiscard]] UniqueFd Release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
};

}  // namespace sellbox::pathutils
