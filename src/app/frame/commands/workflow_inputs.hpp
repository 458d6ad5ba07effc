// What the `workflow` group hands to the constructors of its families, and
// the catalog load they run their tool calls over.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"

namespace sellbox::app {

// The catalog and runner a run uses; tests replace the load.
using BatchCatalogLoader = std::function<std::expected<LoadedCatalog, errors::Error>(const ctx::Context&)>;

struct BatchCommandDeps {
  BatchCatalogLoader loadCatalog;  // empty: the invocation's backend with the registry bootstrap
};

// `given`, or when empty the invocation's backend with the registry bootstrap.
[[nodiscard]] BatchCatalogLoader batchCatalogLoaderOr(BatchCatalogLoader given, std::shared_ptr<cache::Store> store,
                                                      GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

// What the group hands, unchanged, to the constructors of its children.
struct WorkflowGroupInputs {
  std::shared_ptr<cache::Store> store;  // may be null
  GlobalFlags* flags = nullptr;         // outlives the commands
  std::shared_ptr<executor::Runner> runner;
  BatchCommandDeps runDeps;  // for `run`; tests replace the catalog load
};

// Builds one child of the group; nullptr: not part of this build.
using WorkflowChildConstructor = std::unique_ptr<cobracmd::Command> (*)(const WorkflowGroupInputs&);

// A child of the group as the group registers it: by name (and aliases) at
// start-up, built by its constructor only when an invocation reaches it or
// something lists the group (help, schema, completion). The constructor must
// give a command of exactly that name and those aliases.
struct WorkflowChild {
  const char* name;
  std::initializer_list<const char*> aliases;
  WorkflowChildConstructor build;
};

}  // namespace sellbox::app
