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

#include "docs/budget.hpp"
#include "errors/error.hpp"

namespace sellbox::docs {

// The largest uncompressed part read: a part past it cannot be read, so a
// decompression bomb costs this much memory at most.
inline constexpr std::size_t kMaxZipPartBytes = std::size_t{256} << 20;
// What checking every part of a package may inflate in all (each part is
// streamed and dropped, not held).
inline constexpr std::size_t kMaxZipCheckBytes = std::size_t{1} << 30;

// Why an entry was not read. Missing is the only one a reader may take for
// an absent part; every other is a package that cannot be read as it is.
enum class ZipEntryFault { Missing, TooLarge, Encrypted, Damaged, Budget, Refused };
// An entry's name as messages show it: as it is when every character of it
// prints, else quoted with its controls, invalid bytes and replacement
// characters escaped.
[[nodiscard]] std::string shownEntryName(std::string_view name);

struct ZipEntryError {
  ZipEntryFault Fault = ZipEntryFault::Missing;
  std::string Message;  // names the entry and what keeps it from being read
};
using ZipEntryRead = std::expected<std::string, ZipEntryError>;

// An entry's index and the bytes that replace its content.
using ZipReplacement = std::pair<std::size_t, std::string_view>;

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
  friend ZipEntryRead readZipEntryAt(const ZipArchive& zip, std::size_t index, std::size_t cap);
  friend std::optional<std::string> zipPackageLie(const ZipArchive& zip);
  friend std::optional<ZipEntryError> zipPackageFault(const ZipArchive& zip, std::size_t partsBudget);
  friend std::optional<ZipEntryError> zipDeclaredSizeFault(const ZipArchive& zip);
  friend std::expected<std::string, errors::Error> rewriteZipArchive(const ZipArchive& zip,
                                                                     const std::vector<ZipReplacement>& replaced);
};

// The whole uncompressed content of the first entry named exactly `name`;
// Missing when there is none, another fault when it cannot be read (over
// `cap`, encrypted, failing its checksum or its declared sizes).
[[nodiscard]] ZipEntryRead readZipEntry(const ZipArchive& zip, std::string_view name,
                                        std::size_t cap = kMaxZipPartBytes);

// The entry at `index` of Names(), read as readZipEntry does.
[[nodiscard]] ZipEntryRead readZipEntryAt(const ZipArchive& zip, std::size_t index,
                                          std::size_t cap = kMaxZipPartBytes);

// Where the package would read otherwise than every ZIP reader reads it:
// an entry name stored twice, bytes before its first entry or after its end
// record (two packages joined), an entry name that climbs out of the folder
// it is extracted to (`..`, absolute), a local header naming another entry.
// Nothing for a package every reader reads alike.
[[nodiscard]] std::optional<std::string> zipPackageLie(const ZipArchive& zip);

// The first entry whose directory declares a size past kMaxZipPartBytes
// (TooLarge), found without inflating anything.
[[nodiscard]] std::optional<ZipEntryError> zipDeclaredSizeFault(const ZipArchive& zip);

// The first entry that cannot be read whole (each is inflated, checked and
// dropped), or the XML parts together inflating past `partsBudget`
// (Budget), or all entries past kMaxZipCheckBytes (TooLarge); nothing when
// every entry reads.
[[nodiscard]] std::optional<ZipEntryError> zipPackageFault(const ZipArchive& zip,
                                                           std::size_t partsBudget = kDocumentBudgetBytes);

// One entry of a package held in memory: name and uncompressed bytes.
using ZipEntry = std::pair<std::string, std::string>;

// Every entry of the archive in stored order; why the first entry that
// cannot be read failed, naming it.
[[nodiscard]] std::expected<std::vector<ZipEntry>, ZipEntryError> readZipEntries(const ZipArchive& zip);

// A new archive built in memory: the entries in the given order under their
// names, each compressed with Deflate at `deflateLevel` (1 to 9; 0 is the
// archive library's own choice, its smallest output); with `undated`, every
// entry carries the first day DOS dates can hold instead of the time of
// writing. The archive writer's message on failure.
[[nodiscard]] std::expected<std::string, errors::Error> writeZipArchive(const std::vector<ZipEntry>& entries,
                                                                        bool undated = false, int deflateLevel = 0);

// The package `zip` with the content of the entries at the given indexes
// of its Names() replaced (each deflated at the archive library's level, as
// writeZipArchive's), and every other entry copied as it is stored, its
// compressed data, checksum and sizes untouched: nothing is inflated or
// deflated that the edit did not change. The replacing bytes must outlive
// the call. The archive writer's message on failure.
[[nodiscard]] std::expected<std::string, errors::Error> rewriteZipArchive(const ZipArchive& zip,
                                                                          const std::vector<ZipReplacement>& replaced);

}  // namespace sellbox::docs
