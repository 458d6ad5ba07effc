// Candidates for the latest object of a logical key, the proof of how
// completely the remote source was observed for them, and the publisher's
// answer.
//
// Values only; safe to share between threads once built.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "objectcontract/logicalkey.hpp"
#include "errors/error.hpp"

namespace sellbox::objectmodel {

// How the source was observed; only complete pagination can be built.
enum class SourceObservationProofKind : std::uint8_t { none = 0, completePagination = 1 };

// Immutable. The default value is an incomplete proof, refused by
// ValidateSourceObservationProof.
class SourceObservationProof {
 public:
  SourceObservationProof() = default;

  [[nodiscard]] const std::string& ObservedThrough() const { return observedThrough_; }

  friend bool operator==(const SourceObservationProof&, const SourceObservationProof&) = default;

 private:
  friend std::expected<SourceObservationProof, errors::Error> NewCompletePaginationProof(std::string_view);
  friend struct SourceObservationProofAccess;

  SourceObservationProofKind kind_ = SourceObservationProofKind::none;
  std::string observedThrough_;
  bool fullSourceWindow_ = false;
};

// Every page of the source was read through `observedThrough`; the text is
// normalised (NormalizeObservedThrough), whose error is returned unchanged.
[[nodiscard]] std::expected<SourceObservationProof, errors::Error> NewCompletePaginationProof(
    std::string_view observedThrough);

struct ValidatedSourceObservation {
  std::string ObservedThrough;  // normalised
  bool Complete = false;
};

// A proof is valid for a window only when it is complete and was observed
// exactly through the window's end (compared as instants). Failures wrap
// ErrInvalidObjectContract: "Source observation proof is incomplete",
// "observedThrough is invalid", "complete pagination observedThrough must
// equal window.endExclusive", "unsupported Source observation proof", and
// those of NormalizeObservedThrough and ValidateObjectWindow.
[[nodiscard]] std::expected<ValidatedSourceObservation, errors::Error> ValidateSourceObservationProof(
    const SourceObservationProof& proof, std::string_view windowStart, std::string_view windowEndExclusive);

// A freshly fetched object for its key; never persisted as such.
struct LatestObjectCandidate {
  objectcontract::LogicalKey LogicalKey;
  std::string Object;  // Message or Conversation object document bytes
  SourceObservationProof Observation;
  // Whatever the source keeps for as long as this candidate lives (its
  // share of a memory budget, say); let go with the candidate. May be null.
  std::shared_ptr<const void> Hold = nullptr;
  // The checksum of Object, taken by whoever made the bytes, so that the
  // steps after it need not hash them again; empty when not taken. Set only
  // together with Object.
  std::string Checksum = {};
};

using LatestObjectPublishDisposition = std::string;
inline constexpr std::string_view LatestObjectCommitted = "Committed";
inline constexpr std::string_view LatestObjectKeptCurrent = "KeptCurrent";
inline constexpr std::string_view LatestObjectConflict = "Conflict";
inline constexpr std::string_view LatestObjectNeedsAuthoritativeRefetch = "NeedsAuthoritativeRefetch";
// Never produced by the publisher; an object backend may answer it.
inline constexpr std::string_view LatestObjectIndexOnly = "IndexOnly";

struct LatestObjectPublishResult {
  LatestObjectPublishDisposition Disposition;
  std::string Checksum;         // of the winner's canonical bytes; empty for NeedsAuthoritativeRefetch
  std::string ObservedThrough;  // the winner's; empty for NeedsAuthoritativeRefetch
  bool CandidateSatisfied = false;

  friend bool operator==(const LatestObjectPublishResult&, const LatestObjectPublishResult&) = default;
};

// An instant of a normalised observedThrough text (RFC 3339 with an
// explicit zone and up to nine fraction digits); nothing when the text is
// not one.
[[nodiscard]] std::expected<objectcontract::ObjectInstant, errors::Error> parseObservedThroughInstant(
    std::string_view text);

}  // namespace sellbox::objectmodel
