/*
 * Validates the manifest that records where an artifact came from, and builds the hashed
 * references that stand in for raw identifiers in it. ValidateProvenance checks the plain fields
 * first and the selector snapshots last, reporting the first problem found. ValidSelectorSnapshots
 * applies the same snapshot check but answers only yes or no. Both depend on a jq parser held in
 * one process-wide slot, which SetJQParser has to fill beforehand.
 */
#include "artifact/provenance.hpp"

#include <cstdlib>
#include <set>
#include <utility>

#include "artifact/internal/crypto.hpp"
#include "artifact/reasons.hpp"
#include "selector/selector.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/random.hpp"

namespace sellbox::artifact_internal {

// The cause of a failure is dropped and replaced by one fixed message.
std::expected<std::string, errors::Error> RandomHex(std::size_t n) {
  auto hex = strutil::RandomHex(n);
  if (!hex) return std::unexpected(errors::New("random source failed"));
  return std::move(*hex);
}

// Blank text fails too: "   " trims to nothing and no longer equals itself.
bool Exact(std::string_view s) { return !s.empty() && strutil::TrimView(s) == s; }

}  // namespace sellbox::artifact_internal

namespace sellbox::artifact {

namespace {

using artifact_internal::Exact;

// A static inside a function is created on first use, so the slot can be filled even while other
// globals are still being initialised. It stays empty until a parser is set.
JQParser& jqParser() {
  static JQParser instance;
  return instance;
}

// Gives every manifest error the same reason and subreason; the hint and the cause are attached
// only when present.
errors::Error provenanceError(std::string message, std::string hint = {}, errors::Error cause = {}) {
  errors::Options options{errors::WithReason(reasons::kInvalidParameterValue),
                          errors::WithSubreason("artifact_provenance_invalid")};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

enum class SnapshotFault { None, Shape, JQ, Grammar };

// Rules 8 to 10 for one snapshot; `cause` receives the parser's or the
// grammar's error.
SnapshotFault checkSnapshot(const SelectorSnapshot& snapshot, const std::set<std::string>& seen,
                            errors::Error& cause) {
  // Shape comes first, so the parser sees only trimmed, non-empty text. `seen` is only read here,
  // and the callers add the name after a snapshot passes.
  if (!Exact(snapshot.Name) || !Exact(snapshot.JQ) || seen.contains(snapshot.Name)) {
    return SnapshotFault::Shape;
  }
  const JQParser& parse = jqParser();
  // Without a registered parser the snapshot is rejected, not waved through.
  if (!parse) {
    cause = errors::New("jq parser is not registered");
    return SnapshotFault::JQ;
  }
  if (auto parsed = parse(snapshot.JQ); !parsed) {
    cause = parsed.error();
    return SnapshotFault::JQ;
  }
  // An expression can be valid jq and still fall outside the narrower path grammar, which is
  // reported as a separate fault.
  if (auto valid = selector::ValidateV1(snapshot.JQ); !valid) {
    cause = valid.error();
    return SnapshotFault::Grammar;
  }
  return SnapshotFault::None;
}

}  // namespace

std::string StableNonSecretRef(std::string_view identifier) {
  // Trimming before hashing gives "acct" and " acct " the same reference. A blank identifier gives
  // an empty string, not the hash of nothing.
  std::string trimmed = strutil::Trim(identifier);
  if (trimmed.empty()) return "";
  return "sha256:" + strutil::SHA256Hex(trimmed);
}

bool IsStableNonSecretRef(std::string_view ref) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length must be exactly 7 + 64 = 71 characters. Uppercase digits are refused below, so one
  // hash has a single accepted spelling.
  if (ref.size() != kPrefix.size() + 64 || !ref.starts_with(kPrefix)) return false;
  for (char c : ref.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, errors::Error> ValidateProvenance(const ProvenanceManifest& m) {
  if (!Exact(m.ArtifactType) || !Exact(m.ProducerPath) || m.SchemaVersion <= 0) {
    return std::unexpected(provenanceError(
        "artifact provenance manifest is invalid",
        "Provide exact artifact_type and producer_path values plus a positive schema_version."));
  }
  // Optional fields may be empty, but a value that is given must be well formed.
  if (!m.ProducerCommand.empty() && !Exact(m.ProducerCommand)) {
    return std::unexpected(provenanceError("artifact producer command contains surrounding whitespace"));
  }
  if (!m.SessionID.empty() && !Exact(m.SessionID)) {
    return std::unexpected(provenanceError("artifact session id contains surrounding whitespace"));
  }
  if (!m.AccountRef.empty() && !IsStableNonSecretRef(m.AccountRef)) {
    return std::unexpected(provenanceError("artifact account_ref must be a deterministic non-secret reference",
                                           "Use artifact.StableNonSecretRef on the raw account identifier."));
  }
  if (!m.ScopeRef.empty() && !IsStableNonSecretRef(m.ScopeRef)) {
    return std::unexpected(
        provenanceError("artifact scope must be a deterministic non-secret reference",
                        "Use artifact.StableNonSecretRef on the raw workspace or scope identifier."));
  }
  // Any dimension that is set has passed its own check by now, so one non-empty field is enough.
  if (m.SessionID.empty() && m.AccountRef.empty() && m.ScopeRef.empty()) {
    return std::unexpected(
        provenanceError("artifact provenance must declare at least one session, account, or scope dimension"));
  }
  if (m.Selectors.empty()) {
    return std::unexpected(provenanceError("artifact provenance must snapshot at least one selector"));
  }
  std::set<std::string> seen;
  for (const SelectorSnapshot& snapshot : m.Selectors) {
    // Declared inside the loop, so an error from one snapshot cannot leak into the next.
    errors::Error cause;
    switch (checkSnapshot(snapshot, seen, cause)) {
      case SnapshotFault::None:
        break;
      case SnapshotFault::Shape:
        return std::unexpected(provenanceError("artifact selector snapshot is invalid"));
      case SnapshotFault::JQ:
        return std::unexpected(provenanceError("artifact selector snapshot contains invalid jq", {}, cause));
      case SnapshotFault::Grammar:
        return std::unexpected(provenanceError(
            "artifact selector snapshot is outside the supported finite path grammar", {}, cause));
    }
    // Recorded only after the snapshot passed; a later one with the same name then fails as a
    // shape fault.
    seen.insert(snapshot.Name);
  }
  return {};
}

// An empty list is invalid here as well, in line with ValidateProvenance.
bool ValidSelectorSnapshots(const std::vector<SelectorSnapshot>& selectors) {
  if (selectors.empty()) return false;
  std::set<std::string> seen;
  for (const SelectorSnapshot& snapshot : selectors) {
    errors::Error cause;
    if (checkSnapshot(snapshot, seen, cause) != SnapshotFault::None) return false;
    seen.insert(snapshot.Name);
  }
  return true;
}

// Replaces any parser set before. Passing an empty one makes later validations reject each
// snapshot that gets as far as parsing.
void SetJQParser(JQParser parser) { jqParser() = std::move(parser); }

}  // namespace sellbox::artifact
