// Provenance manifests: what a stored artifact is, who produced it, what it
// is bound to and which selectors a consumer may apply to it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::artifact {

// One named jq selector a consumer may apply to an artifact's payload.
struct SelectorSnapshot {
  std::string Name;         // "name"
  std::string JQ;           // "jq": a finite jq path
  std::string Description;  // "description", left out when empty

  bool operator==(const SelectorSnapshot&) const = default;
};

// Declared provenance of an artifact's payload; checked before anything is
// written and copied into the artifact's metadata.
struct ProvenanceManifest {
  std::string ArtifactType;
  std::string AccountRef;  // StableNonSecretRef of the account id, or empty
  std::string ScopeRef;    // StableNonSecretRef of the workspace/scope id, or empty
  std::string SessionID;   // stored unchanged
  std::string ProducerCommand;
  std::string ProducerPath;
  long long SchemaVersion = 0;
  bool Complete = false;
  std::vector<SelectorSnapshot> Selectors;
};

// "sha256:" and the lowercase hex SHA-256 of the trimmed identifier; empty
// for a blank identifier. Deterministic across processes and machines so a
// producer and a later consumer derive the same reference.
//
// This is a pseudonym, not a secret: the digest is unkeyed, so anyone who can
// read the metadata and guess candidate ids can confirm one. It keeps ids out
// of casual view in files that are owner-only anyway; it must not be treated
// as protection of the identifier.
[[nodiscard]] std::string StableNonSecretRef(std::string_view identifier);

// Whether `ref` has the form StableNonSecretRef produces.
[[nodiscard]] bool IsStableNonSecretRef(std::string_view ref);

// The first rule the manifest breaks, as a validation error with reason
// "invalid_parameter_value" and subreason "artifact_provenance_invalid".
[[nodiscard]] std::expected<void, errors::Error> ValidateProvenance(const ProvenanceManifest& manifest);

// False for an empty list or when one snapshot has a name or jq with
// surrounding white space (or empty), repeats an earlier name, does not parse
// as jq or leaves the finite path grammar.
[[nodiscard]] bool ValidSelectorSnapshots(const std::vector<SelectorSnapshot>& selectors);

// The jq parser lives in the output package, above this one; it registers
// itself here at start-up. It returns nothing when the text parses as a jq
// program, else the parser's error. Until one is registered every snapshot
// is refused (fail closed). Not thread-safe: call before concurrent use.
using JQParser = std::function<std::expected<void, errors::Error>(std::string_view jq)>;
void SetJQParser(JQParser parser);

}  // namespace sellbox::artifact
