/*
 * Builds and checks the evidence that a source was read completely up to the end of a time window.
 * NewCompletePaginationProof fills the private fields, and ValidateSourceObservationProof later
 * holds them to a concrete window, comparing instants rather than text. Each failed check returns
 * at once, so their order decides which error a caller sees.
 */
#include "objectmodel/publish.hpp"

#include <array>

#include "objectcontract/errorkind.hpp"

namespace sellbox::objectmodel {

namespace {

namespace oc = objectcontract;

}  // namespace

std::expected<oc::ObjectInstant, errors::Error> parseObservedThroughInstant(std::string_view text) {
  auto instant = oc::ParseRFC3339Instant(text);
  // The parser's own error is dropped for one fixed contract error, so callers see the same text
  // whatever part was malformed.
  if (!instant) return std::unexpected(oc::ContractError("observedThrough is invalid"));
  return *instant;
}

std::expected<SourceObservationProof, errors::Error> NewCompletePaginationProof(std::string_view observedThrough) {
  auto normalized = oc::NormalizeObservedThrough(observedThrough);
  if (!normalized) return std::unexpected(normalized.error());
  SourceObservationProof proof;
  proof.kind_ = SourceObservationProofKind::completePagination;
  proof.observedThrough_ = std::move(*normalized);
  proof.fullSourceWindow_ = true;
  return proof;
}

// Reads the private fields for the validation below.
struct SourceObservationProofAccess {
  static SourceObservationProofKind kind(const SourceObservationProof& p) { return p.kind_; }
  static bool full(const SourceObservationProof& p) { return p.fullSourceWindow_; }
};

std::expected<ValidatedSourceObservation, errors::Error> ValidateSourceObservationProof(
    const SourceObservationProof& proof, std::string_view windowStart, std::string_view windowEndExclusive) {
  // Checked first, so a default-built proof is reported as incomplete before its empty text is
  // looked at.
  if (!SourceObservationProofAccess::full(proof)) {
    return std::unexpected(oc::ContractError("Source observation proof is incomplete"));
  }
  auto normalized = oc::NormalizeObservedThrough(proof.ObservedThrough());
  if (!normalized) return std::unexpected(normalized.error());
  auto window = oc::ValidateObjectWindow(windowStart, windowEndExclusive);
  if (!window) return std::unexpected(window.error());
  auto observed = parseObservedThroughInstant(*normalized);
  if (!observed) return std::unexpected(observed.error());
  if (SourceObservationProofAccess::kind(proof) != SourceObservationProofKind::completePagination) {
    return std::unexpected(oc::ContractError("unsupported Source observation proof"));
  }
  // Neither earlier nor later will do: for an end of 13:20:00+08:00, 05:20:00Z passes although its
  // text differs, and 05:20:00.5Z fails.
  if (!observed->SameMoment(window->EndExclusive)) {
    return std::unexpected(oc::ContractError("complete pagination observedThrough must equal window.endExclusive"));
  }
  return ValidatedSourceObservation{std::move(*normalized), true};
}

}  // namespace sellbox::objectmodel
