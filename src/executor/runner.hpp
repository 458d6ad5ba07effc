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
#include "ir/json_value.hpp"
#include "ir/model.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::executor {

// A failed run still carries what the runner had filled in (at least the
// invocation), so callers can show the raw request and response.
struct RunFailure {
  errors::Error Error;
  executor::Result Partial;
};

using RunResult = std::expected<Result, RunFailure>;

// What the request of one call carries, as its runner builds it: where it
// goes (the gateway or endpoint, and the account where the runner knows it)
// and the arguments after every default and coercion the runner adds.
struct Request {
  std::string Target;  // "" when the runner knows no more than the tool
  ir::JSONValue Arguments;  // absent for none
  // The request as the service reads it (every default its schema lists
  // filled in): what a write is named by. Absent when it is `Arguments`.
  ir::JSONValue Named;
  // `Arguments` as the bytes the runner sends; "" when it sends no JSON of
  // its own (they are then `Arguments` in compact JSON).
  std::string Sent;
};

// The bytes `request`'s arguments leave as, and the outgoing write of
// `tool` they make, claimed as `name`.
[[nodiscard]] std::string SentBytesOf(const Request& request);
[[nodiscard]] writeclaim::Outgoing OutgoingOf(const ir::Tool& tool, const Request& request, writeclaim::Write name);

class Runner {
 public:
  virtual ~Runner() = default;
  [[nodiscard]] virtual RunResult Run(const ctx::Context& ctx, Invocation invocation) = 0;
  // A write, sent as the request `ticket` proves claimed in the store, once.
  // A runner that sends to the gateway sends a write only so, and refuses one
  // through Run. By default it is refused, an internal error naming the
  // runner with nothing sent: Run could send it as a read, retried, or send
  // other bytes than the claimed ones.
  [[nodiscard]] virtual RunResult RunWrite(const ctx::Context& ctx, Invocation invocation,
                                           writeclaim::SentUnderClaim ticket);
  // The request Run would send for `invocation`, built by the same code:
  // a write is claimed by it. By default the parameters as they are.
  [[nodiscard]] virtual Request RequestOf(const ctx::Context& ctx, const Invocation& invocation) const;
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
