/*
 * Turns the words of a start request into a platform scope and the phrases that support it.
 * Mention, restriction and exclusion patterns for the two marketplaces are reduced to a few flags,
 * and these decide between veltrix_only, explicit_multi_platform and a refusal. Normalising the
 * start options runs that inference and then narrows it, since a run may only be veltrix_only. The
 * functions share no mutable state; the options passed in are the only thing changed.
 */
#include "app/competitor/orchestrator/platform_scope.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "app/competitor/shared/platform_patterns.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

constexpr std::string_view kPlatformScopePureWexo = "pure Wexo competitor-analysis workflow is not supported";
constexpr std::string_view kPlatformScopeVeltrixOnlyRuns =
    "new standard store_list/full_report Workflow runs support Veltrix only; use a separate flexible analysis task "
    "for Wexo or MIC";
constexpr std::string_view kPlatformScopeEvidenceSeparator = "；";

// A matched phrase with its byte offset in the searched text, kept so that phrases of both
// marketplaces can be put back in request order.
struct PlatformScopePhrase {
  std::size_t Offset = 0;
  std::string Text;
};

std::optional<PlatformScopePhrase> platformScopeLeftmost(std::string_view text, const re2::RE2& re) {
  re2::StringPiece match;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  // The match points into the searched text itself, so subtracting the two pointers gives the
  // offset in bytes, not in characters.
  return PlatformScopePhrase{static_cast<std::size_t>(match.data() - text.data()),
                             std::string(match.data(), match.size())};
}

bool platformScopeHas(std::string_view text, const re2::RE2& re) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// A side's phrase: its exclusion phrase, else its restriction phrase, else
// its bare mention.
std::optional<PlatformScopePhrase> platformScopeSidePhrase(std::string_view text, const re2::RE2& exclusion,
                                                           const re2::RE2& only, const re2::RE2& mention) {
  // The strongest phrase wins even if a weaker one stands earlier in the text. In "不要Wexo，看博易站"
  // the Wexo side therefore yields "不要Wexo" and not the bare name.
  if (auto p = platformScopeLeftmost(text, exclusion)) return p;
  if (auto p = platformScopeLeftmost(text, only)) return p;
  return platformScopeLeftmost(text, mention);
}

}  // namespace

std::string exactCompetitorWorkflowPlatformEvidence(std::string_view request) {
  std::vector<PlatformScopePhrase> found;
  if (auto p = platformScopeSidePhrase(request, veltrixExclusionPattern(), veltrixOnlyPattern(),
                                       veltrixMentionPattern())) {
    found.push_back(std::move(*p));
  }
  if (auto p = platformScopeSidePhrase(request, wexoExclusionPattern(), wexoOnlyPattern(),
                                       wexoMentionPattern())) {
    found.push_back(std::move(*p));
  }
  // Each side adds at most one phrase, Veltrix first, so the sort matters when Wexo is named
  // earlier. At equal offsets the stable sort keeps Veltrix first.
  std::stable_sort(found.begin(), found.end(),
                   [](const PlatformScopePhrase& a, const PlatformScopePhrase& b) { return a.Offset < b.Offset; });
  std::vector<std::string> texts;
  for (const PlatformScopePhrase& p : found) {
    std::string text = strutil::Trim(p.Text);
    // Both sides can match the same words; a repeated phrase is listed once.
    if (text.empty() || std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
    texts.push_back(std::move(text));
  }
  return strutil::Join(texts, kPlatformScopeEvidenceSeparator);
}

std::expected<WorkflowPlatformInference, errors::Error> inferCompetitorWorkflowPlatformScope(
    std::string_view request) {
  const std::string_view text = strutil::TrimView(request);
  const bool veltrix = platformScopeHas(text, veltrixMentionPattern());
  const bool wexo = platformScopeHas(text, wexoMentionPattern());
  // Shutting out one marketplace counts as restricting the request to the other, even when the
  // other is never named.
  const bool veltrixOnly = platformScopeHas(text, wexoExclusionPattern()) ||
                           platformScopeHas(text, veltrixOnlyPattern());
  const bool wexoOnly = platformScopeHas(text, veltrixExclusionPattern()) ||
                        platformScopeHas(text, wexoOnlyPattern());
  if (wexo && wexoOnly && !veltrixOnly) return std::unexpected(errors::New(std::string(kPlatformScopePureWexo)));
  // Both are named and neither is restricted or excluded, as in "对比博易站和Wexo".
  if (veltrix && wexo && !veltrixOnly && !wexoOnly) {
    return WorkflowPlatformInference{std::string(kWorkflowExplicitMultiPlatform),
                                               exactCompetitorWorkflowPlatformEvidence(text)};
  }
  if ((veltrix || veltrixOnly) && !wexoOnly) {
    return WorkflowPlatformInference{std::string(kWorkflowVeltrixOnly),
                                               exactCompetitorWorkflowPlatformEvidence(text)};
  }
  // A request that names no marketplace, such as "找蓝牙耳机标杆商家", gets the default scope with no
  // evidence. What falls through to the refusal below is a bare mention of Wexo alone.
  if (!wexo || veltrixOnly) return WorkflowPlatformInference{std::string(kWorkflowVeltrixOnly), {}};
  return std::unexpected(errors::New(std::string(kPlatformScopePureWexo)));
}

std::expected<void, errors::Error> normalizeCompetitorWorkflowPlatformInput(WorkflowStartOptions& options,
                                                                            std::string_view request,
                                                                            bool platformScopeGiven) {
  const std::string given = strutil::Lower(strutil::Trim(options.PlatformScope));
  // This check comes before the request is read, so a Wexo count is refused whatever the request
  // says. A blank given scope passes here and fails the comparison with the inferred scope further
  // down.
  if ((platformScopeGiven && !given.empty() && given != kWorkflowVeltrixOnly) || options.CountWexo > 0) {
    return std::unexpected(errors::New(std::string(kPlatformScopeVeltrixOnlyRuns)));
  }
  auto inferred = inferCompetitorWorkflowPlatformScope(request);
  if (!inferred) return std::unexpected(inferred.error());
  // The inference can report both marketplaces, but a new run can't cover them, so the scope is
  // turned away here.
  if (inferred->Scope == kWorkflowExplicitMultiPlatform) {
    return std::unexpected(errors::New(std::string(kPlatformScopeVeltrixOnlyRuns)));
  }
  if (platformScopeGiven) {
    const std::string typed = strutil::Trim(options.PlatformScope);
    // Only veltrix_only can be inferred by this point. A given scope that differs just in case is
    // accepted and stays in the options as typed.
    if (!strutil::EqualFold(typed, inferred->Scope)) {
      return std::unexpected(errors::New("--platform-scope " + typed +
                                         " conflicts with the original request platform scope " + inferred->Scope));
    }
  } else {
    options.PlatformScope = inferred->Scope;
  }
  // Whatever evidence the caller supplied is replaced, even by an empty string, so only words from
  // the request remain. All refusals return earlier and leave the options untouched.
  options.PlatformEvidence = inferred->Evidence;
  return {};
}

}  // namespace sellbox::app::competitor
