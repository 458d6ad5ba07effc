// Markdown tables of follow-up answers (product, trade, visitor, logistics,
// account): a Chinese title with the total count over one row per record.
// Each renderer takes the value its type's compaction returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

struct FollowupColumn {
  std::string Key;
  std::string Header;
};

using FollowupMarkdownRenderer = std::string (*)(const jsonstrict::Value& compacted);
// Follow-up type -> renderer, five entries; built on first use, read-only.
[[nodiscard]] const std::map<std::string, FollowupMarkdownRenderer, std::less<>>& followupMarkdownRenderers();

[[nodiscard]] std::string followupRenderProductMD(const jsonstrict::Value& compacted);
[[nodiscard]] std::string followupRenderTradeMD(const jsonstrict::Value& compacted);
[[nodiscard]] std::string followupRenderVisitorMD(const jsonstrict::Value& compacted);
[[nodiscard]] std::string followupRenderLogisticsMD(const jsonstrict::Value& compacted);
[[nodiscard]] std::string followupRenderAccountMD(const jsonstrict::Value& compacted);

// A cell: the text form, "-" when absent, null or empty.
[[nodiscard]] std::string followupFmtVal(const jsonstrict::Value* value);

using FollowupCellTransform = std::function<std::string(std::string_view key, std::string cell)>;
// One row per object item (others skipped), one cell per column.
[[nodiscard]] std::vector<std::vector<std::string>> followupBuildRows(const jsonstrict::Value& items,
                                                                      const std::vector<FollowupColumn>& columns,
                                                                      const FollowupCellTransform& transform = {});
// Header, separator and row lines joined by "\n", no final line break.
[[nodiscard]] std::string followupMDTable(const std::vector<std::string>& headers,
                                          const std::vector<std::vector<std::string>>& rows);
// The integer under `key` of `record` (nullptr: none); `fallback` when it is
// absent, null or no integer.
[[nodiscard]] std::int64_t followupCountOrLen(const jsonstrict::Value* record, std::string_view key,
                                              std::int64_t fallback);

}  // namespace sellbox::app::analysisbrief
