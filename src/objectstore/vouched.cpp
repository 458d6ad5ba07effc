/*
 * Keeps one process-wide table, behind a mutex, from a file's stamp and the kind of digest to a
 * checksum. A caller turns a stat result into a stamp, records a checksum under it, and later asks
 * with a freshly taken stamp. A file that changed gives a different key, so its old entry is not
 * found rather than cleared.
 */
#include "objectstore/vouched.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace sellbox::objectstore {

namespace {

// A stored object or Ready file per entry: more than one download's capture
// holds (2,048 objects by default), at about 200 bytes each.
constexpr std::size_t kVouchedMaxEntries = 8192;

struct VouchedDigests {
  std::mutex mu;
  std::map<std::pair<FileStamp, std::string>, std::string, std::less<>> byFile;
};

VouchedDigests& vouchedDigests() {
  // Never destroyed: threads still running at exit find it intact.
  static auto* digests = new VouchedDigests();
  return *digests;
}

std::int64_t vouchNanos(const struct timespec& t) {
  // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

FileStamp StampOf(const struct stat& st) {
  // The default stamp has size -1, which makes valid() false.
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return {};
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), vouchNanos(st.st_mtim), vouchNanos(st.st_ctim)};
}

void VouchDigest(const FileStamp& stamp, std::string_view what, std::string checksum) {
  if (!stamp.valid() || checksum.empty()) return;
  VouchedDigests& d = vouchedDigests();
  std::lock_guard lock(d.mu);
  auto key = std::make_pair(stamp, std::string(what));
  if (auto it = d.byFile.find(key); it != d.byFile.end()) {
    it->second = std::move(checksum);
    return;
  }
  // Checked after the replacement above, so a full table still updates keys it holds.
  if (d.byFile.size() >= kVouchedMaxEntries) return;
  d.byFile.emplace(std::move(key), std::move(checksum));
}

std::optional<std::string> VouchedDigest(const FileStamp& stamp, std::string_view what) {
  if (!stamp.valid()) return std::nullopt;
  VouchedDigests& d = vouchedDigests();
  std::lock_guard lock(d.mu);
  auto it = d.byFile.find(std::make_pair(stamp, std::string(what)));
  if (it == d.byFile.end()) return std::nullopt;
  // The string is copied while the lock is held, so a later overwrite cannot touch it.
  return it->second;
}

}  // namespace sellbox::objectstore
