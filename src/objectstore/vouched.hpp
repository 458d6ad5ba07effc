// Digests this process already knows of files it wrote or hashed, keyed by
// the file's identity, so a file read back unchanged is not hashed again.
// The store's files change only by a rename over them (a new inode) under
// the key's lock: the same device, inode, size and change times mean the
// same bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace sellbox::objectstore {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = -1;
  std::int64_t modNanos = 0;
  std::int64_t changeNanos = 0;

  [[nodiscard]] bool valid() const { return size >= 0; }
  friend auto operator<=>(const FileStamp&, const FileStamp&) = default;
};

// The stamp of a regular file's status; an invalid stamp for anything else.
[[nodiscard]] FileStamp StampOf(const struct stat& st);

// What a digest is of: a whole file, or the canonical object a stored
// object file holds.
inline constexpr std::string_view kVouchFile = "file";
inline constexpr std::string_view kVouchCanonicalObject = "object";

// Records that the file of `stamp` has `checksum` ("sha256:<hex>") for
// `what`. An invalid stamp records nothing; past a bound of entries nothing
// more is recorded (a later read then hashes, as it would anyway).
void VouchDigest(const FileStamp& stamp, std::string_view what, std::string checksum);
// The checksum recorded for the file of `stamp`, if any.
[[nodiscard]] std::optional<std::string> VouchedDigest(const FileStamp& stamp, std::string_view what);

}  // namespace sellbox::objectstore
