// The catalog cache: a versioned directory of byte entries and typed
// snapshots (registry, per-server tools, per-domain detail, failed domains),
// each stamped with the time it was saved so callers can age it.
//
// The store only stores, ages and deletes; discovery decides what to keep.
// It holds no lock and no open file between calls. Every file is written
// through a temporary file, flushed and renamed, so concurrent readers see the
// old or the new complete file and the last writer wins. Files get mode 0600,
// directories 0755. Every key that becomes a file name is sanitised first and
// refused when it could leave the store's directory.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::cache {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline constexpr std::string_view kFresh = "fresh";
inline constexpr std::string_view kStale = "stale";

inline constexpr std::chrono::hours kRegistryFreshWindow{24};
inline constexpr std::chrono::hours kToolsFreshWindow{24 * 7};
inline constexpr std::chrono::hours kDetailFreshWindow{24 * 7};
inline constexpr std::chrono::hours kExactFreshWindow{24 * 7};
inline constexpr std::chrono::hours kRevalidateAfter{1};

// A byte entry as read back.
struct Entry {
  std::string Data;
  std::optional<TimePoint> SavedAt;
};

struct ExactSnapshot {
  std::optional<TimePoint> SavedAt;
  std::string Payload;
};

// Payloads are raw JSON texts, compacted when saved ("null" when saved empty).
struct RegistrySnapshot {
  std::optional<TimePoint> SavedAt;
  std::string Payload;
  std::string Freshness;  // kFresh or kStale, set by the loader
};

struct ToolsSnapshot {
  std::optional<TimePoint> SavedAt;
  std::string ServerKey;  // exactly as passed to the save
  std::string Payload;
  std::string Freshness;
};

struct DetailSnapshot {
  std::optional<TimePoint> SavedAt;
  std::string DomainName;  // trimmed
  std::string Payload;
  std::string Freshness;
};

struct FailedDomain {
  std::string DomainName;
  std::string DetailURL;  // omitted from the file when empty
  std::string Message;    // omitted from the file when empty
  std::optional<TimePoint> FailedAt;
};

struct FailedDomainsSnapshot {
  std::optional<TimePoint> SavedAt;
  std::vector<FailedDomain> Domains;
};

struct ServerFingerprint {
  std::string Key;
  std::string Endpoint;
  std::string DetailURL;
};

struct ExactLoad {
  ExactSnapshot Snapshot;
  std::string Freshness;
};

class Store {
 public:
  // A store over `dir` with the system clock.
  explicit Store(std::string dir);
  Store(std::string dir, Clock now);

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  [[nodiscard]] TimePoint Now() const;
  [[nodiscard]] Store WithNowFunc(Clock now) const;

  // An empty (after trimming) name gives a copy of this store; any other
  // name a store in partitions/<sanitised name>. Creates nothing on disk.
  // Fails for a name that sanitises to "." or "..".
  [[nodiscard]] std::expected<Store, errors::Error> WithPartition(std::string_view name) const;

  // Keeps the directory when its metadata.json holds `version`; otherwise
  // wipes the directory, recreates it and writes the marker. Returns whether
  // it wiped.
  [[nodiscard]] std::expected<bool, errors::Error> EnsureFormatVersion(int version);
  // Removes the whole directory (a missing one is fine).
  [[nodiscard]] std::expected<void, errors::Error> Clean() const;

  // Byte entries, one file per key ("<key>.json").
  [[nodiscard]] std::expected<void, errors::Error> Set(std::string_view key, std::string_view data) const;
  [[nodiscard]] std::expected<Entry, errors::Error> Get(std::string_view key) const;
  // True when the entry reads back and is strictly younger than max_age.
  [[nodiscard]] bool IsFresh(std::string_view key, std::chrono::nanoseconds max_age) const;
  // True when the entry does not read back or is at least an hour old.
  [[nodiscard]] bool ShouldRevalidate(std::string_view key) const;
  // A missing file is an error here.
  [[nodiscard]] std::expected<void, errors::Error> Delete(std::string_view key) const;

  // Byte entries of the program's own (compiled copies it alone reads back),
  // one file per key ("<key>.bin") holding the bytes as they are: no JSON
  // record and no base64, so reading one back costs a read. Read back as an
  // Entry; a file that is not such an entry is an error.
  [[nodiscard]] std::expected<void, errors::Error> SetBinary(std::string_view key, std::string_view data) const;
  [[nodiscard]] std::expected<Entry, errors::Error> GetBinary(std::string_view key) const;

  // Exact snapshots are entries under a strictly validated key
  // (^[A-Za-z0-9][A-Za-z0-9._-]{0,255}$, not "." or ".."); a bad key fails
  // with "invalid exact cache key" before any file is touched.
  [[nodiscard]] std::expected<ExactLoad, errors::Error> LoadExactSnapshot(std::string_view key) const;
  // A missing file is not an error.
  [[nodiscard]] std::expected<void, errors::Error> DeleteExactSnapshot(std::string_view key) const;

  // Typed snapshots under snapshots/. A payload that is not valid JSON
  // cannot be saved. Loads return the file-system or decoding error.
  [[nodiscard]] std::expected<void, errors::Error> SaveRegistrySnapshot(std::string_view payload) const;
  [[nodiscard]] std::expected<RegistrySnapshot, errors::Error> LoadRegistrySnapshot() const;

  [[nodiscard]] std::expected<void, errors::Error> SaveToolsSnapshot(std::string_view server_key,
                                                                     std::string_view payload) const;
  [[nodiscard]] std::expected<ToolsSnapshot, errors::Error> LoadToolsSnapshot(std::string_view server_key) const;
  [[nodiscard]] std::expected<void, errors::Error> DeleteToolsSnapshot(std::string_view server_key) const;
  // Server keys of the readable tools snapshots, in file-name order.
  [[nodiscard]] std::expected<std::vector<std::string>, errors::Error> ListToolsSnapshotKeys() const;

  [[nodiscard]] std::expected<void, errors::Error> SaveDetailSnapshot(std::string_view domain,
                                                                      std::string_view payload) const;
  [[nodiscard]] std::expected<DetailSnapshot, errors::Error> LoadDetailSnapshot(std::string_view domain) const;

  [[nodiscard]] std::expected<void, errors::Error> SaveFailedDomains(const std::vector<FailedDomain>& domains) const;
  [[nodiscard]] std::expected<FailedDomainsSnapshot, errors::Error> LoadFailedDomains() const;
  [[nodiscard]] std::expected<void, errors::Error> ClearFailedDomains() const;

  [[nodiscard]] bool ShouldRevalidateSnapshot(std::optional<TimePoint> saved_at) const;

  // Drops the registry, tools and detail snapshots and the registry, tools_,
  // detail_ and versions_ entries; keeps metadata.json, other entries, exact
  // snapshots and partitions.
  [[nodiscard]] std::expected<void, errors::Error> ClearDynamicCatalogSnapshots() const;

 private:
  // Every read and write first refuses a link at the cache folder, or on
  // the way from it to a partition: one planted after start-up is never
  // followed.
  [[nodiscard]] std::expected<void, errors::Error> refuseLinks() const;
  Store(std::string dir, std::string root, Clock now);

  std::string dir_;
  // The cache folder itself (a partition's is the store it was taken from).
  std::string root_;
  Clock now_;
};

// The one-hour revalidation rule against a given current time; an unset
// saved time always revalidates.
[[nodiscard]] bool ShouldRevalidate(TimePoint now, std::optional<TimePoint> saved_at);

// Keys of servers that are new, gone, or whose endpoint or detail URL changed.
[[nodiscard]] std::set<std::string> ChangedServerKeys(const std::vector<ServerFingerprint>& previous,
                                                      const std::vector<ServerFingerprint>& current);

// Every "/", "\", ":" and blank becomes "_"; nothing else changes.
[[nodiscard]] std::string SanitizeKey(std::string_view key);

// The file-name stem for a key: the sanitised key, refused when it is empty,
// "." or "..", or holds a NUL byte.
[[nodiscard]] std::expected<std::string, errors::Error> FileKey(std::string_view key);

// The exact-snapshot key rule.
[[nodiscard]] bool ValidExactKey(std::string_view key);

// RFC 3339 in UTC with up to nine fraction digits (trailing zeros dropped)
// and the suffix Z; parsing accepts any offset.
[[nodiscard]] std::string FormatTimestamp(TimePoint t);
[[nodiscard]] std::optional<TimePoint> ParseTimestamp(std::string_view text);

}  // namespace sellbox::cache
