// A loaded tool catalog with the runner its commands go through: what the
// catalog load of an invocation hands to the in-process runs.
#pragma once

#include <memory>

#include "executor/fwd.hpp"
#include "ir/model.hpp"

namespace sellbox::catalogrun {

// A catalog and the runner its commands go through.
struct LoadedCatalog {
  ir::Catalog catalog;
  std::shared_ptr<executor::Runner> runner;
  // cli::validateSurfaceCatalog already passed for this catalog's products.
  bool surfaceValidated = false;
};

}  // namespace sellbox::catalogrun
