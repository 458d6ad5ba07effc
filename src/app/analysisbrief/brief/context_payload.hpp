// `prepare-context`: an allowlisted, size-bounded payload of an
// analysis-brief result for an agent's context. Compaction goes level by
// level (fewer levels, keys, items, shorter texts) until the compact JSON
// encoding (sorted keys, <>& escaped) fits the byte budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

inline constexpr std::int64_t analysisBriefContextMaxBytes = 24576;
inline constexpr std::string_view analysisBriefContextDefaultProfile = "targeted_data";

struct ContextProfile {
  std::string Name;
  std::vector<std::string> Keys;  // allowed top-level keys, in order
};
// The five profiles, in table order.
[[nodiscard]] const std::vector<ContextProfile>& contextProfiles();
// nullptr for an unknown name (compared exactly).
[[nodiscard]] const ContextProfile* findAnalysisBriefContextProfile(std::string_view name);

struct CompactionLevel {
  int Depth;
  std::size_t Items;
  std::size_t TextBytes;
};
// The six levels, loosest first.
[[nodiscard]] const std::vector<CompactionLevel>& compactionLevels();

// Byte length of the compact, key-sorted, <>&-escaped encoding.
[[nodiscard]] std::size_t contextSize(const jsonstrict::Value& value);

[[nodiscard]] jsonstrict::Value compactAnalysisBriefValue(const jsonstrict::Value& value, int depth,
                                                          std::size_t items, std::size_t textBytes);

struct BoundedContext {
  jsonstrict::Value Value;
  bool Truncated = false;
};
// The first level whose result fits `maxBytes`; the "context_exceeded_budget"
// object when none does.
[[nodiscard]] BoundedContext boundAnalysisBriefContext(const jsonstrict::Value& context,
                                                                    std::size_t maxBytes);

// The allowlisted context of an (unwrapped) input value.
[[nodiscard]] jsonstrict::Value allowlistContext(const jsonstrict::Value& value,
                                                              const ContextProfile& profile);

}  // namespace sellbox::app::analysisbrief
