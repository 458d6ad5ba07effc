// The artifact store: JSON results too large to print, kept on disk for a
// limited time so a later command can read them back by id.
//
// Layout under each root: <root>/<YYYYMMDD>/<id>.json (the payload, indented
// JSON) and <id>.meta.json (its StoredArtifact), the date being the UTC
// creation date. Both files are written through a temporary file in the same
// directory, flushed and renamed, so readers see whole files or none; files
// are 0600, directories 0700. Clean-up touches only dated directories and the
// files the store itself names, never the root.
//
// No locks and no shared state: concurrent processes are kept apart by the
// random part of the id. A Store is immutable after construction.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifact/provenance.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::artifact {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline constexpr std::chrono::hours kDefaultTTL{24};

// Metadata of one artifact (its .meta.json file, keys in this order).
// A missing time (nullopt) is the zero time.
struct StoredArtifact {
  std::string ID;                       // artifact_id
  std::string Path;                     // artifact_path
  std::int64_t Bytes = 0;               // bytes
  std::string SHA256;                   // sha256, lowercase hex
  std::optional<TimePoint> CreatedAt;   // created_at
  std::optional<TimePoint> ExpiresAt;   // expires_at
  std::string Command;                  // command, omitted when empty
  std::string CommandPath;              // path, omitted when empty
  std::string Tool;                     // tool, omitted when empty
  long long ArtifactContractVersion = 0;  // 1 with a manifest, omitted when 0
  std::string ArtifactType;
  std::string AccountRef;
  std::string ScopeRef;
  std::string SessionID;
  std::string ProducerCommand;
  std::string ProducerPath;
  long long SchemaVersion = 0;
  std::optional<bool> Complete;         // present exactly when a manifest was given
  long long SelectorContractVersion = 0;
  std::vector<SelectorSnapshot> Selectors;

  // The one stored snapshot named exactly `name`; nullopt when the selector
  // contract version is not 1, the name is empty, or not exactly one snapshot
  // has that name.
  [[nodiscard]] std::optional<SelectorSnapshot> Selector(std::string_view name) const;

  bool operator==(const StoredArtifact&) const = default;
};

// The metadata record as the metadata file holds it (fields in declaration
// order, empty optional fields left out).
[[nodiscard]] jsonstrict::Value ToJSON(const StoredArtifact& artifact);
[[nodiscard]] jsonstrict::Value ToJSON(const SelectorSnapshot& snapshot);
// Decodes a metadata object over `into`: fields present in `value` replace
// those of `into`, null members leave them unchanged. A member of the wrong
// type fails; members decoded before it stay in `into`.
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const jsonstrict::Value& value, StoredArtifact& into);
// RFC 3339 in UTC with up to nine fraction digits (trailing zeros dropped)
// and "Z"; the zero time is "0001-01-01T00:00:00Z".
[[nodiscard]] std::string FormatTime(const std::optional<TimePoint>& time);

struct WriteOptions {
  std::string Command;
  std::string Path;
  std::string Tool;
  std::chrono::nanoseconds TTL{0};  // 0 or less: 24 hours
  std::optional<ProvenanceManifest> Provenance;
};

// What a consuming command requires of an artifact given as its input.
struct UseContract {
  std::string ArtifactType;
  std::string ProducerCommand;  // empty: any
  std::string ProducerPath;
  std::string SessionID;        // empty: the artifact must carry none
  std::string AccountRef;       // empty: the artifact must carry none
  std::string ScopeRef;         // empty: the artifact must carry none
  long long SchemaVersion = 0;
  std::string SHA256;           // empty: not compared
  bool RequireComplete = false;
  std::string Selector;
};

struct StoreConfig {
  std::string Root;
  std::string FallbackRoot;  // tried when writing into Root fails; empty: none
  Clock Now;                 // empty: the system clock
};

class Store {
 public:
  Store() = default;  // no root: writes and reads fail, clean-ups do nothing
  explicit Store(StoreConfig config);

  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] const std::string& FallbackRoot() const { return fallbackRoot_; }
  // Primary then fallback, trimmed; blank ones and repeats (after lexical
  // cleaning) dropped.
  [[nodiscard]] std::vector<std::string> Roots() const;
  [[nodiscard]] TimePoint Now() const;

  // Stores `value` under a new id, into the primary root or, when that
  // fails, the fallback root. Errors: "artifact root is not configured", the
  // manifest's validation error (nothing written), "generate artifact id: ..",
  // "create artifact dir: ..", "write artifact: ..", "write artifact
  // metadata: .." (the payload is removed again).
  [[nodiscard]] std::expected<StoredArtifact, errors::Error> Write(const jsonstrict::Value& value,
                                                                   const WriteOptions& options) const;

  // The decoded payload (numbers exact) and its record, metadata gaps filled
  // from the payload file. Checks size and digest against the metadata;
  // ignores expiry. Errors: invalid_artifact_id, artifact_not_found,
  // "read artifact: ..", artifact_metadata_invalid,
  // artifact_integrity_mismatch, "parse artifact: ..".
  [[nodiscard]] std::expected<std::pair<jsonstrict::Value, StoredArtifact>, errors::Error> Read(
      std::string_view id) const;

  // The record without reading the payload; Bytes is the payload file's size.
  [[nodiscard]] std::expected<StoredArtifact, errors::Error> Stat(std::string_view id) const;

  // At most `limit` records (20 when limit <= 0), newest first, from every
  // metadata file of every root.
  [[nodiscard]] std::expected<std::vector<StoredArtifact>, errors::Error> List(int limit) const;

  // Deletes expired artifacts (by expires_at, else by file age against
  // maxAge, 24 hours when <= 0) in the dated directories of every root, and
  // dated directories left empty.
  [[nodiscard]] std::expected<void, errors::Error> CleanExpired(std::chrono::nanoseconds maxAge) const;

  // Deletes every artifact of every root and the dated directories left
  // empty. Foreign files and the roots themselves stay.
  [[nodiscard]] std::expected<void, errors::Error> CleanAll() const;

  // Read, then prove the artifact satisfies `contract` (provenance manifest
  // of contract version 1, not expired, type, producer, bindings, schema,
  // completeness, one selector snapshot). Every refusal is a validation error
  // with reason "invalid_parameter_value" and a subreason naming the failed
  // check; Read's own errors pass through unchanged.
  [[nodiscard]] std::expected<std::pair<jsonstrict::Value, StoredArtifact>, errors::Error> ReadForUse(
      std::string_view id, const UseContract& contract) const;

 private:
  std::string root_;
  std::string fallbackRoot_;
  Clock now_;
};

// A store with that root, no fallback and the system clock.
[[nodiscard]] Store NewStore(std::string root);

// The store every command uses: SELLBOX_ARTIFACT_DIR when set, else
// <configuration directory>/artifacts, the configuration directory being the
// one `context` carries (the root's: SELLBOX_CONFIG_DIR or ~/.sellbox). No
// fallback root. With neither variable set and no home directory, the store
// has no root.
[[nodiscard]] Store DefaultStore(const ctx::Context& context);

// The trimmed, lower-cased text is "1", "y", "on", "yes" or "true".
[[nodiscard]] bool truthy(std::string_view text);

// The default text form of meta[key] (texts as they are, numbers in decimal,
// booleans true/false), trimmed; empty when `meta` is null, not an object or
// lacks the key, or the member is null.
[[nodiscard]] std::string stringMeta(const jsonstrict::Value* meta, std::string_view key);

}  // namespace sellbox::artifact
