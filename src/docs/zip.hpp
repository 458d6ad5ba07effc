// Reading the parts of a ZIP package held in memory. libzip is loaded on
// first use, so the commands that never open a package do not pay for it;
// when it cannot be loaded every package reads as unreadable (the commands
// refuse a package file first in that case).
#pragma once

#include <cstddef>
#include <expected>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::docs {

// The largest uncompressed part read: beyond it a part reads as missing, so a
// decompression bomb costs this much memory at most.
inline constexpr std::size_t kMaxZipPartBytes = std::size_t{256} << 20;

class ZipArchive {
 public:
  // Opens `bytes` (kept by reference: they must outlive the archive);
  // nullopt when they are no ZIP archive or libzip is unavailable.
  [[nodiscard]] static std::optional<ZipArchive> Open(std::string_view bytes);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Entry names in stored order, as stored (raw bytes).
  [[nodiscard]] const std::vector<std::string>& Names() const { return names_; }

  struct Impl;

 private:
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> names_;
  friend std::optional<std::string> readZipEntryAt(const ZipArchive& zip, std::size_t index, std::size_t cap);
};

// The whole uncompressed content of the first entry named exactly `name`;
// nullopt when there is none, it cannot be read, or it exceeds `cap` bytes.
[[nodiscard]] std::optional<std::string> readZipEntry(const ZipArchive& zip, std::string_view name,
                                                      std::size_t cap = kMaxZipPartBytes);

// The entry at `index` of Names(), read as readZipEntry does.
[[nodiscard]] std::optional<std::string> readZipEntryAt(const ZipArchive& zip, std::size_t index,
                                                        std::size_t cap = kMaxZipPartBytes);

// One entry of a package held in memory: name and uncompressed bytes.
using ZipEntry = std::pair<std::string, std::string>;

// Every entry of the archive in stored order; the name of the first entry
// that cannot be read on failure.
[[nodiscard]] std::expected<std::vector<ZipEntry>, std::string> readZipEntries(const ZipArchive& zip);

// A new archive built in memory: the entries in the given order under their
// names, each compressed with Deflate; with `undated`, every entry carries
// the first day DOS dates can hold instead of the time of writing. The
// archive writer's message on failure.
[[nodiscard]] std::expected<std::string, std::string> writeZipArchive(const std::vector<ZipEntry>& entries,
                                                                      bool undated = false);

}  // namespace sellbox::docs
