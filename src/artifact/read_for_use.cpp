/*
 * Hands a stored payload to a command only when the artifact's metadata satisfies the contract
 * that command declares. ReadForUse first reads the metadata strictly by itself, then reads
 * payload and metadata together, and compares the two records before it trusts either. The
 * contract checks then run in a fixed order and the first failure is returned. Failures of the
 * strict read collapse into one manifest error, while errors from the full read pass through
 * unchanged.
 */
#include <nlohmann/json.hpp>

#include "artifact/internal/crypto.hpp"
#include "artifact/internal/storefs.hpp"
#include "artifact/reasons.hpp"
#include "artifact/store.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::artifact {

namespace {

namespace ai = artifact_internal;

constexpr std::string_view kDimensionsHint = "Use an artifact with the exact declared provenance dimensions.";
constexpr std::string_view kRerunProducerHint = "Rerun the exact producer declared by this command's schema.";
constexpr std::string_view kDiscardHint = "Discard this artifact and rerun its producer.";

// Refusals built here share one category and reason, so callers have to tell them apart by
// subreason. Two checks may share a subreason, in which case only the message differs.
errors::Error useError(std::string message, std::string subreason, std::string_view hint) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kInvalidParameterValue),
                                errors::WithSubreason(std::move(subreason)), errors::WithHint(std::string(hint))});
}

// Returned both when the strict read fails and when the record it yields is incomplete, so a
// caller can't tell these apart.
errors::Error unsupportedManifest() {
  return useError("artifact does not have a complete supported provenance manifest",
                  "artifact_use_contract_invalid", "Rerun a producer that declares artifact contract version 1.");
}

// The metadata file alone, every provenance key present and not null. Its
// failures are never shown: they all mean "no usable manifest".
std::optional<StoredArtifact> readStrictMetadata(const Store& store, const std::string& id) {
  // Session, account and scope are left out because each may be absent alone; completeManifest
  // asks for at least one of them. The producer command is not required either.
  static constexpr std::string_view kRequired[] = {
      "artifact_id", "bytes",          "sha256",   "created_at",
      "expires_at",  "artifact_contract_version", "artifact_type", "producer_path",
      "schema_version", "complete",    "selector_contract_version", "selectors"};
  if (!ai::ValidID(id)) return std::nullopt;
  auto located = ai::Lookup(store, id);
  if (!located) return std::nullopt;
  auto text = ai::ReadFile(located->metaPath);
  if (!text) return std::nullopt;
  auto raw = jsonstrict::Decode(*text);
  if (!raw || !raw->is_object()) return std::nullopt;
  // Presence is tested on the raw JSON, so a missing or null key is refused whatever value the
  // record would hold for it after conversion.
  for (std::string_view key : kRequired) {
    auto it = raw->find(std::string(key));
    if (it == raw->end() || it->is_null()) return std::nullopt;
  }
  StoredArtifact record;
  if (!FromJSON(*raw, record)) return std::nullopt;
  // Ties the file's content to the id that was asked for: metadata stored under one id but naming
  // another is refused here.
  if (record.ID != id || record.Bytes <= 0 || strutil::Trim(record.SHA256).empty()) return std::nullopt;
  return record;
}

// Tells a dimension that only one side declares from one that both declare with different values.
// For "" and "sess-1" it compares true with false and returns false.
bool bothOrNeither(const std::string& a, const std::string& b) { return a.empty() == b.empty(); }

// Complete only has to be declared here; a value of false passes and is left to the contract's
// RequireComplete. An empty reference is accepted, a raw id such as "acct-42" is not. The
// snapshots are parsed again, so with no jq parser registered no artifact gets through.
bool completeManifest(const StoredArtifact& s) {
  auto refOK = [](const std::string& ref) { return ref.empty() || IsStableNonSecretRef(ref); };
  return s.ArtifactContractVersion == 1 && !strutil::Trim(s.ArtifactType).empty() &&
         !strutil::Trim(s.ProducerPath).empty() && s.SchemaVersion >= 1 && s.CreatedAt && s.ExpiresAt &&
         !strutil::Trim(s.SHA256).empty() && s.Complete.has_value() && s.SelectorContractVersion == 1 &&
         ValidSelectorSnapshots(s.Selectors) && refOK(s.AccountRef) && refOK(s.ScopeRef) &&
         (!s.SessionID.empty() || !s.AccountRef.empty() || !s.ScopeRef.empty());
}

std::expected<void, errors::Error> checkContract(const StoredArtifact& s, const UseContract& c, TimePoint now) {
  // Has to come first: it establishes that ExpiresAt is set, and the next check dereferences it.
  if (!completeManifest(s)) return std::unexpected(unsupportedManifest());
  // The expiry instant itself already counts as expired; use is allowed only while now is strictly
  // earlier.
  if (!(now < *s.ExpiresAt)) {
    return std::unexpected(
        useError("artifact has expired", "artifact_use_expired", "Rerun the producer and use the new artifact_id."));
  }
  // The contract's own value must be exact as well as equal. completeManifest only asks that the
  // stored type is not blank, so equality alone would let the same stray space on both sides
  // match.
  if (!ai::Exact(c.ArtifactType) || c.ArtifactType != s.ArtifactType) {
    return std::unexpected(useError("artifact type is not accepted by this command", "artifact_use_type_mismatch",
                                    "Use an artifact_id produced for this command's declared artifact type."));
  }
  if (!ai::Exact(c.ProducerPath) || c.ProducerPath != s.ProducerPath) {
    return std::unexpected(useError("artifact producer path is not accepted by this command",
                                    "artifact_use_producer_mismatch", kRerunProducerHint));
  }
  // An empty command in the contract accepts whichever command produced the artifact; the producer
  // path above can't be waived this way.
  if (!c.ProducerCommand.empty() && (!ai::Exact(c.ProducerCommand) || c.ProducerCommand != s.ProducerCommand)) {
    return std::unexpected(useError("artifact producer command is not accepted by this command",
                                    "artifact_use_producer_mismatch", kRerunProducerHint));
  }
  struct Dimension {
    const std::string& want;
    const std::string& have;
    const char* name;
    const char* subreason;
    const char* mismatchHint;
  };
  const Dimension dimensions[] = {
      {c.SessionID, s.SessionID, "session", "artifact_use_session_mismatch", "Use an artifact from the same session."},
      {c.AccountRef, s.AccountRef, "account", "artifact_use_account_mismatch",
       "Use an artifact from the same non-secret account reference."},
      {c.ScopeRef, s.ScopeRef, "scope", "artifact_use_scope_mismatch",
       "Use an artifact from the same workspace or declared scope."},
  };
  // Presence is compared before value. With "sess-1" stored, a contract without a session gets the
  // binding message, and one with "sess-2" gets the request mismatch. A dimension the artifact
  // carries but the contract omits is thus refused, not ignored. Two empty values pass both tests.
  for (const Dimension& d : dimensions) {
    if (!bothOrNeither(d.want, d.have)) {
      return std::unexpected(useError(std::string("artifact ") + d.name + " binding does not match this command's contract",
                                      d.subreason, kDimensionsHint));
    }
    if (d.want != d.have) {
      return std::unexpected(
          useError(std::string("artifact ") + d.name + " does not match this request", d.subreason, d.mismatchHint));
    }
  }
  // Versions must be equal, not merely high enough: a contract for 2 refuses an artifact with 3.
  if (c.SchemaVersion <= 0 || c.SchemaVersion != s.SchemaVersion) {
    return std::unexpected(useError("artifact schema version is not accepted by this command",
                                    "artifact_use_schema_mismatch",
                                    "Rerun a producer that emits the schema version declared by this command."));
  }
  // A blank hash in the contract skips this check. Otherwise letter case is ignored, so an
  // upper-case digest still matches.
  if (std::string want = strutil::Trim(c.SHA256); !want.empty() && !strutil::EqualFold(want, s.SHA256)) {
    return std::unexpected(useError("artifact hash does not match this request", "artifact_use_hash_mismatch",
                                    "Use the exact artifact receipt supplied to this command."));
  }
  if (c.RequireComplete && !(s.Complete.has_value() && *s.Complete)) {
    return std::unexpected(useError("artifact producer did not mark the source result complete",
                                    "artifact_use_incomplete",
                                    "Finish or rerun the producer before using this artifact."));
  }
  if (!ai::Exact(c.Selector)) {
    return std::unexpected(useError("artifact selector name is invalid", "artifact_use_selector_mismatch",
                                    "Use the exact selector declared by this command."));
  }
  // The manifest check has already ruled out repeated names and other selector contract versions,
  // so a failed lookup here means the name is not in the list.
  if (!s.Selector(c.Selector)) {
    return std::unexpected(useError("artifact does not contain the declared selector snapshot",
                                    "artifact_use_selector_mismatch",
                                    "Rerun the declared producer and use its new artifact_id."));
  }
  return {};
}

}  // namespace

std::expected<std::pair<jsonstrict::Value, StoredArtifact>, errors::Error> Store::ReadForUse(
    std::string_view rawID, const UseContract& contract) const {
  std::string id = strutil::Trim(rawID);
  // Runs before Read so that an unknown or malformed id gives the manifest error and not one of
  // Read's own.
  std::optional<StoredArtifact> strict = readStrictMetadata(*this, id);
  if (!strict) return std::unexpected(unsupportedManifest());
  auto read = Read(id);
  if (!read) return std::unexpected(read.error());
  const StoredArtifact& stored = read->second;
  // The metadata is read twice; a file replaced in between must not pass.
  if (!(stored == *strict)) {
    return std::unexpected(useError("artifact metadata changed while it was being validated",
                                    "artifact_use_contract_invalid", kDiscardHint));
  }
  if (id != stored.ID) {
    return std::unexpected(useError("artifact metadata id does not match the requested artifact",
                                    "artifact_use_id_mismatch", kDiscardHint));
  }
  // Checks the record that is returned with the payload. The clock is read after both file reads,
  // so an artifact that expires during them is refused.
  if (auto checked = checkContract(stored, contract, Now()); !checked) return std::unexpected(checked.error());
  return read;
}

}  // namespace sellbox::artifact
