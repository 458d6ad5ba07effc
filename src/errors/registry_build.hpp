// How the reason registry is assembled from its tables; separate from
// registry.hpp so that only the registry and its tests see it.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/registry.hpp"

namespace sellbox::errors::detail {

// What one reason says otherwise than its group; an unset member keeps the
// group's value. Built by chaining from a default value: own.Exit(31).
struct OwnAttributes {
  int exitCode = 0;
  std::optional<ImpliedOutcome> outcome;
  bool rateLimit = false;
  RetryDefault retry = RetryDefault::Unset;
  bool refusedOnClientStatus = false;
  std::string_view outcomeSubreason;
  ImpliedOutcome subreasonOutcome = ImpliedOutcome::None;

  [[nodiscard]] constexpr OwnAttributes Exit(int code) const { return with(&OwnAttributes::exitCode, code); }
  [[nodiscard]] constexpr OwnAttributes Implies(ImpliedOutcome implied) const {
    return with(&OwnAttributes::outcome, std::optional(implied));
  }
  [[nodiscard]] constexpr OwnAttributes RateLimit() const { return with(&OwnAttributes::rateLimit, true); }
  [[nodiscard]] constexpr OwnAttributes Retry(RetryDefault advice) const { return with(&OwnAttributes::retry, advice); }
  [[nodiscard]] constexpr OwnAttributes RefusedOnClientStatus() const {
    return with(&OwnAttributes::refusedOnClientStatus, true);
  }
  [[nodiscard]] constexpr OwnAttributes ImpliesWithSubreason(std::string_view subreason, ImpliedOutcome implied) const {
    return with(&OwnAttributes::outcomeSubreason, subreason).with(&OwnAttributes::subreasonOutcome, implied);
  }

 private:
  template <class T>
  [[nodiscard]] constexpr OwnAttributes with(T OwnAttributes::*member, T value) const {
    OwnAttributes out = *this;
    out.*member = value;
    return out;
  }
};

// A reason's one row: its word and what it says otherwise than its group.
struct ReasonRow {
  // A bare word is a row of its group's defaults.
  constexpr ReasonRow(const char* word, OwnAttributes attributes = {})  // NOLINT(google-explicit-constructor)
      : reason(word), own(attributes) {}
  std::string_view reason;
  OwnAttributes own;
};

// Reasons that share a layer, a phase and defaults.
struct ReasonGroup {
  std::string_view layer;
  std::string_view phase;
  int exitCode;
  bool legacy;
  ImpliedOutcome outcome;
  std::initializer_list<ReasonRow> reasons;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ReasonRegistry {
  std::vector<ReasonSpec> entries;  // registration order
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;

  // The entry of the trimmed reason, or nullptr.
  [[nodiscard]] const ReasonSpec* find(std::string_view reason) const;
};

// Registers the rows of the groups in order. A duplicate reason is a fault in
// the built-in table and aborts the program.
[[nodiscard]] ReasonRegistry buildReasonRegistry(std::initializer_list<ReasonGroup> groups);

}  // namespace sellbox::errors::detail
