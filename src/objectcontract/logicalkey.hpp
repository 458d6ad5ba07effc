// Logical keys, object scopes and windows, canonical instants, coverage
// comparison and the store-relative path of an object file.
//
// Values are immutable after construction and all functions are pure. Every
// failure wraps ErrInvalidObjectContract().
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::objectcontract {

// "message" or "conversation"; other texts are refused where a kind is used.
using ObjectKind = std::string;
inline constexpr std::string_view ObjectKindMessage = "message";
inline constexpr std::string_view ObjectKindConversation = "conversation";

struct ObjectScope {
  std::string Domain;     // JSON "domain"
  std::string AccountID;  // JSON "accountId"
  friend bool operator==(const ObjectScope&, const ObjectScope&) = default;
};

// Half-open [Start, EndExclusive), both canonical instant texts.
struct ObjectWindow {
  std::string Start;         // JSON "start"
  std::string EndExclusive;  // JSON "endExclusive"
  friend bool operator==(const ObjectWindow&, const ObjectWindow&) = default;
};

// One parsed instant with the offset it was written with.
struct ObjectInstant {
  std::int64_t UnixSeconds = 0;
  std::int32_t Nanos = 0;
  std::int32_t OffsetSeconds = 0;
  friend bool operator==(const ObjectInstant&, const ObjectInstant&) = default;
  // Ordering as points in time, offsets ignored.
  [[nodiscard]] bool Before(const ObjectInstant& other) const;
  [[nodiscard]] bool SameMoment(const ObjectInstant& other) const;
};

struct WindowInstants {
  ObjectInstant Start;
  ObjectInstant EndExclusive;
};

// kind/domain/accountId/leaf, obtained only from ParseLogicalKey.
class LogicalKey {
 public:
  LogicalKey() = default;  // the empty key, refused by ValidateLogicalKeyValue

  [[nodiscard]] const std::string& String() const { return raw_; }
  [[nodiscard]] const objectcontract::ObjectKind& ObjectKind() const { return objectKind_; }
  [[nodiscard]] const ObjectScope& Scope() const { return scope_; }
  [[nodiscard]] const std::string& Leaf() const { return leaf_; }

  friend bool operator==(const LogicalKey&, const LogicalKey&) = default;

 private:
  friend std::expected<LogicalKey, errors::Error> ParseLogicalKey(std::string_view text);
  friend struct LogicalKeyForge;  // tests only: builds keys by hand

  std::string raw_;
  objectcontract::ObjectKind objectKind_;
  ObjectScope scope_;
  std::string leaf_;
};

struct ObjectCoverage {
  objectcontract::LogicalKey LogicalKey;
  objectcontract::ObjectKind Kind;
  ObjectScope Scope;
  ObjectWindow Window;
};

enum class CoverageComparison { Equal, CurrentCoversCandidate, CandidateExpandsCurrent, Incomparable };
// "Equal", "CurrentCoversCandidate", "CandidateExpandsCurrent", "Incomparable".
[[nodiscard]] std::string_view CoverageComparisonText(CoverageComparison comparison);

// Four safe segments joined by "/", unchanged by lexical path cleaning.
// Kind values and leaf forms are checked only when a window is tied to it.
[[nodiscard]] std::expected<LogicalKey, errors::Error> ParseLogicalKey(std::string_view text);

// Re-parses key.String(); "forged LogicalKey value" unless the result equals
// `key`; a parse failure is returned unchanged.
[[nodiscard]] std::expected<void, errors::Error> ValidateLogicalKeyValue(const LogicalKey& key);

// A segment: non-empty, no surrounding white space, no "/" or "\".
// Fails with "<label> is empty or unsafe".
[[nodiscard]] std::expected<void, errors::Error> ValidateKeySegment(std::string_view label, std::string_view value);

[[nodiscard]] std::expected<ObjectScope, errors::Error> NewObjectScope(std::string_view domain,
                                                                      std::string_view accountID);
// Validated; the two texts are kept unchanged.
[[nodiscard]] std::expected<ObjectWindow, errors::Error> NewObjectWindow(std::string_view start,
                                                                        std::string_view endExclusive);
// Both canonical instants and start strictly before end.
[[nodiscard]] std::expected<WindowInstants, errors::Error> ValidateObjectWindow(std::string_view start,
                                                                               std::string_view endExclusive);

// Kind shape without a key: a message window is a full day or the open tail
// of its start's day; a conversation window is any valid window.
[[nodiscard]] std::expected<void, errors::Error> validateWindowShape(std::string_view kind,
                                                                    const ObjectInstant& start,
                                                                    const ObjectInstant& end);
// The window against the key's leaf (implies the shape).
[[nodiscard]] std::expected<void, errors::Error> validateWindowAgainstKey(const LogicalKey& key,
                                                                         const ObjectInstant& start,
                                                                         const ObjectInstant& end);

// A canonical instant text: "<label> is required and canonical", "<label>
// must be RFC3339: ...", "<label> must be canonical RFC3339".
// Why a text is no instant, worded without the text's label.
struct InstantError {
  std::string reason;
};
// RFC 3339 text with any offset, keeping the offset; fraction digits past the
// ninth are dropped. "T" and "Z" must be upper case unless `lowerCaseAllowed`.
[[nodiscard]] std::expected<ObjectInstant, InstantError> ParseRFC3339Instant(std::string_view text,
                                                                            bool lowerCaseAllowed = false);
// The instant in UTC with "Z" and as many fraction digits as it needs.
[[nodiscard]] std::string FormatRFC3339UTC(std::int64_t unixSeconds, std::int32_t nanos);

// Never fails: an invalid coverage makes the result Incomparable.
[[nodiscard]] CoverageComparison CompareObjectCoverage(const ObjectCoverage& current,
                                                       const ObjectCoverage& candidate);

// The Message coverage extended to the end of the Conversation it depends
// on, within the key's hour bucket; unchanged when it is no open tail or the
// conversation ends no later.
[[nodiscard]] std::expected<ObjectCoverage, errors::Error> DeriveEffectiveMessageCoverage(
    const ObjectCoverage& message, const ObjectCoverage& conversation);

// RFC 3339 with explicit zone -> fraction without trailing zeros (none when
// zero), offset as written, zero offset as "Z".
[[nodiscard]] std::expected<std::string, errors::Error> NormalizeObservedThrough(std::string_view text);

// "objects/<key>.json".
[[nodiscard]] std::expected<std::string, errors::Error> ObjectRelativePath(const LogicalKey& key);
// "<prefix>/<key>.json", refused when empty, absolute or not clean.
[[nodiscard]] std::expected<std::string, errors::Error> relativePath(std::string_view prefix,
                                                                    const LogicalKey& key);

}  // namespace sellbox::objectcontract
