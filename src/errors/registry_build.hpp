// How the reason registry is assembled from its tables; separate from
// registry.hpp so that only the registry and its tests see it.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/registry.hpp"

namespace sellbox::errors::detail {

struct ReasonGroup {
  std::string_view layer;
  std::string_view phase;
  int exitCode;
  bool legacy;
  ImpliedOutcome outcome;
  std::initializer_list<std::string_view> reasons;
};

// A code of its own for some reasons of a group, with what they imply, which
// follows the exit class.
struct DedicatedExitCode {
  int exitCode;
  ImpliedOutcome outcome;
  std::initializer_list<std::string_view> reasons;
  bool rateLimit = false;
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

// Registers the groups in order, then applies the dedicated exit codes. A
// duplicate reason, or a dedicated code for an unregistered one, is a fault in
// the built-in tables and aborts the program.
[[nodiscard]] ReasonRegistry buildReasonRegistry(std::initializer_list<ReasonGroup> groups,
                                                 std::initializer_list<DedicatedExitCode> codes);

}  // namespace sellbox::errors::detail
