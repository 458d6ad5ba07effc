// The reason ids storeengine puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::storeengine::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kBaseManifestInvalid[] = "base_manifest_invalid";
inline constexpr char kFileIntegrityFailed[] = "file_integrity_failed";
inline constexpr char kResumeManifestInvalid[] = "resume_manifest_invalid";
inline constexpr char kSourceCompletenessInvalid[] = "source_completeness_invalid";
inline constexpr char kSourceIdentityInvalid[] = "source_identity_invalid";
inline constexpr char kSourceRuntimeUnavailable[] = "source_runtime_unavailable";
inline constexpr char kSourceTaskFailed[] = "source_task_failed";
inline constexpr char kSourceTaskIncomplete[] = "source_task_incomplete";

}  // namespace sellbox::storeengine::reasons
