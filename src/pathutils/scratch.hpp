// An unnamed scratch file for data that would otherwise have to stay in
// memory: no name points at it, so nobody else can open it and it is gone
// with its descriptor, also when the process is killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::pathutils {

class ScratchFile {
 public:
  // In `dir`, or when empty in the temporary directory (TMPDIR, or /tmp
  // when TMPDIR cannot take one).
  [[nodiscard]] static std::expected<ScratchFile, errors::Error> Open(const std::string& dir = {});

  ScratchFile() = default;
  ScratchFile(ScratchFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
  [[nodiscard]] std::expected<void, errors::Error> WriteAt(std::uint64_t at, std::string_view bytes) const;
  // Exactly `size` bytes from `at`; a file shorter than that is an error.
  [[nodiscard]] std::expected<void, errors::Error> ReadAt(std::uint64_t at, char* out, std::size_t size) const;

 private:
  int fd_ = -1;
};

}  // namespace sellbox::pathutils
