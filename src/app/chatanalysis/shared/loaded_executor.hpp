// The tool executor of one command run, over the catalog loaded once for it.
#pragma once

#include <expected>
#include <memory>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// The executor points into `loaded` and at `metrics`, so the record stays
// where it was made.
struct LoadedExecutor {
  LoadedCatalog loaded;
  WorkflowMetrics metrics;
  Executor executor;
};

// Loads the catalog from the backend (the command's context, the built-in
// bootstrap) and gives the executor that counts into the record's metrics.
[[nodiscard]] std::expected<std::unique_ptr<LoadedExecutor>, errors::Error> loadExecutor(
    cobracmd::Command& cmd, cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

}  // namespace sellbox::app::chatanalysis
