// `check-env`: whether the local browser can serve a collection, before one
// is started.
#pragma once

#include <functional>
#include <memory>

#include "cobracmd/fwd.hpp"
#include "competitoranalysis/pages/pool.hpp"

namespace sellbox::app::competitor {

using AnalysisEnvironmentCheckFunc =
    std::function<competitoranalysis::EnvironmentCheck(const ctx::Context&, const competitoranalysis::Config&)>;

// `check` replaces the engine's environment check (tests); empty: the engine's.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisCheckEnvCommand(
    AnalysisEnvironmentCheckFunc check = {});

}  // namespace sellbox::app::competitor
