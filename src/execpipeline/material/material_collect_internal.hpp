// Internal to the collect stage's sources; not to be included elsewhere.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline::material_collect_internal {

inline constexpr std::string_view kSnapshotRetry = "可能由平台文件系统快照延迟引起, 等待 2 秒后直接重试即可";

// Whether the path can be examined.
[[nodiscard]] bool pathExists(const std::string& path);
// An internal error, reason flow_state_corrupted: a step ran without the
// values an earlier step sets.
[[nodiscard]] errors::Error flowStateCorrupted(std::string message);
[[nodiscard]] std::string joinTexts(const std::vector<std::string>& items, std::string_view sep);

}  // namespace sellbox::execpipeline::material_collect_internal
