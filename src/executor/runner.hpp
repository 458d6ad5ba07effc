// Everything that can run a tool invocation, and the catalog lookups a
// runner may offer on its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "ir/model.hpp"

namespace sellbox::executor {

// A failed run still carries what the runner had filled in (at least the
// invocation), so callers can show the raw request and response.
struct RunFailure {
  errors::Error Error;
  executor::Result Partial;
};

using RunResult = std::expected<Result, RunFailure>;

class Runner {
 public:
  virtual ~Runner() = default;
  [[nodiscard]] virtual RunResult Run(const ctx::Context& ctx, Invocation invocation) = 0;
};

struct CatalogCommandMatch {
  ir::Product Product;
  ir::Tool Tool;
  std::string Path;  // the resolved command path
};

class CatalogCommandResolver {
 public:
  virtual ~CatalogCommandResolver() = default;
  // nullopt when the path names no command of the catalog.
  [[nodiscard]] virtual std::optional<CatalogCommandMatch> ResolveCatalogCommand(const ir::Catalog& catalog,
                                                                                 std::string_view path) const = 0;
};

struct CatalogCommandResolution {
  ir::Product Product;
  ir::Tool Tool;
  std::string Path;
  CatalogProvenance Catalog;
};

class CatalogCommandProvenanceResolver {
 public:
  virtual ~CatalogCommandProvenanceResolver() = default;
  [[nodiscard]] virtual std::optional<CatalogCommandResolution> ResolveCatalogCommandWithProvenance(
      const ir::Catalog& catalog, std::string_view path) const = 0;
};

}  // namespace sellbox::executor
