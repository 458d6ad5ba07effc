// The flag names app/docs registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::docs::flagnames {

inline constexpr char kFlagArtifactOnly[] = "artifact-only";
inline constexpr char kFlagFile[] = "file";
inline constexpr char kFlagInlineThreshold[] = "inline-threshold";
inline constexpr char kFlagPreviewChars[] = "preview-chars";

}  // namespace sellbox::app::docs::flagnames
