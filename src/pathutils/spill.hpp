// What a large build would otherwise hold whole in memory, kept in unnamed
// scratch files (see scratch.hpp) when it is given a directory for them: a
// spill of texts put aside and read back by where they stand, and a file
// written out as it grows. Without a directory both keep their bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "pathutils/scratch.hpp"
#include "pathutils/unique_fd.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::pathutils {

// Texts put aside from any thread, each read back later by where it stands.
class Spill {
 public:
  [[nodiscard]] static std::unique_ptr<Spill> InMemory();
  // In an unnamed scratch file in `dir`.
  [[nodiscard]] static std::expected<std::unique_ptr<Spill>, errors::Error> Open(const std::string& dir);
  Spill() = default;
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // Puts `text` aside; where it stands.
  [[nodiscard]] std::expected<std::int64_t, errors::Error> Put(std::string_view text);
  // Appends the `size` bytes put aside at `at` to `out`.
  [[nodiscard]] errors::Error AppendAt(std::int64_t at, std::size_t size, std::string& out) const;

 private:
  ScratchFile file_;
  mutable std::mutex mu_;
  std::int64_t end_ = 0;
  std::string memory_;  // the texts, when there is no file
};

// A file built up in `Text`: kept whole in memory, or, made with `Scratch`,
// written out into an unnamed file there whenever `Text` grows past a block,
// its SHA-256 taken on the way, so only a block of it stands in memory.
class StreamedFile {
 public:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;

  StreamedFile() = default;
  [[nodiscard]] static std::expected<StreamedFile, errors::Error> Scratch(const std::string& dir);
  StreamedFile(StreamedFile&& other) noexcept = default;
  StreamedFile& operator=(StreamedFile&&) = delete;

  [[nodiscard]] bool Streamed() const { return file_.IsOpen(); }
  // Room for `Text`: an estimate of the whole file on the generous side costs
  // nothing in memory, as a large buffer's pages are taken only as they are
  // written, while growing it would copy the whole file each time; written
  // out, it holds a block and a part at most.
  void Reserve(std::size_t estimate);
  // Writes `Text` out once it has grown past a block, or whatever it holds
  // with `all`; nothing when kept in memory.
  [[nodiscard]] errors::Error Drain(bool all = false);

  struct Written {
    std::string Text;  // the whole file, when kept in memory
    // Written out: the file, open for reading with the bytes from offset 0,
    // their count and their SHA-256 (hex).
    UniqueFd File;
    std::int64_t Size = 0;
    std::string SHA256Hex;
  };
  // Ends the file: what it holds, or where it was written out.
  [[nodiscard]] std::expected<Written, errors::Error> Finish();

  std::string Text;  // what is not written out yet

 private:
  ScratchFile file_;
  std::unique_ptr<strutil::SHA256Hasher> hash_;
  std::int64_t size_ = 0;
};

}  // namespace sellbox::pathutils
