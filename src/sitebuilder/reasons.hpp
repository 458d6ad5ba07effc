// The reason ids sitebuilder puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "errors/reasons.hpp"

namespace sellbox::sitebuilder::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kSiteProjectNotFound[] = "site_project_not_found";
inline constexpr char kSiteNotAProject[] = "site_not_a_project";
inline constexpr char kSiteTargetExists[] = "site_target_exists";
inline constexpr char kSiteManifestMissing[] = "site_manifest_missing";
inline constexpr char kSiteProjectInvalid[] = "site_project_invalid";
inline constexpr char kSiteFileConflict[] = "site_file_conflict";
inline constexpr char kSiteToolMissing[] = "site_tool_missing";
inline constexpr char kSitePreviewNotReady[] = "site_preview_not_ready";
inline constexpr char kSiteBuildFailed[] = "site_build_failed";
inline constexpr char kSiteArchiveTooLarge[] = "site_archive_too_large";

}  // namespace sellbox::sitebuilder::reasons

namespace sellbox::sitebuilder {

// A refusal of the site family named by its cause: the reason decides the
// exit class, and the next step is told as the hint.
[[nodiscard]] inline errors::Error SiteRefusal(std::string_view reason, std::string text, std::string nextStep) {
  return errors::NewValidation(std::move(text),
                               {errors::WithReason(std::string(reason)), errors::WithHint(std::move(nextStep))});
}

// The next step of every refusal of a package.json that is no JSON object.
inline constexpr char kFixPackageJSON[] = "Fix package.json so that it holds one JSON object, then retry.";

}  // namespace sellbox::sitebuilder
