// Ready dataset input of render-compact. The dataset record, its loader and
// the Ready guards live in ready_context.hpp; render-compact loads through a
// replaceable loader so that its tests can hand it a prepared dataset.
#pragma once

#include "app/chatanalysis/ready/ready_context.hpp"

namespace sellbox::app::chatanalysis {

// Replaces render-compact's loader for a complete manifest/token pair; an
// empty one restores the real loader
// (loadReadyDatasetFromManifestWithOptions). Not thread-safe:
// call at start-up or in tests.
void setChatAnalysisReadyDatasetLoader(ChatReadyDatasetLoader loader);

}  // namespace sellbox::app::chatanalysis
