// In-place repairs of an authored competitor report before it is checked
// and rendered: tables written on one line with literal "\n" between rows,
// the internal sort field of the shop-product ranking in customer wording,
// and the fixed follow-up questions. Each returns whether it rewrote the
// file; a second call on its own output changes nothing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kFollowUpQuestion1 = "- 是否需要补充 Wexo 与 Made-in-China（MIC）的跨平台对标分析？";
inline constexpr std::string_view kFollowUpQuestion2 =
    "- 是否需要开启竞品定时监控？默认每周采集一次，并基于最近 7 次本地快照输出趋势监控面板。";

[[nodiscard]] std::expected<bool, errors::Error> NormalizeLiteralMarkdownTableNewlinesContext(
    const ctx::Context& context, const std::string& path);
[[nodiscard]] std::expected<bool, errors::Error> NormalizeCustomerFacingShopProductTermsContext(
    const ctx::Context& context, const std::string& path);
[[nodiscard]] std::expected<bool, errors::Error> EnsureCompetitorFollowUpSectionContext(const ctx::Context& context,
                                                                                        const std::string& path);

[[nodiscard]] std::string normalizeLiteralMarkdownTableLine(std::string_view line);
[[nodiscard]] bool isMarkdownPipeTableLine(std::string_view text);

}  // namespace sellbox::competitoranalysis
