// The record of one catalog tool call, and the three values derived from it
// that every producer of a result computes the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ir/json_value.hpp"
#include "ir/model.hpp"

namespace sellbox::executor {

// Where the catalog that produced a tool came from.
struct CatalogProvenance {
  std::string Source;
  std::string Revision;
  std::string Status;
  bool Fresh = false;
  bool operator==(const CatalogProvenance&) const = default;
};

// Set when the command line was resolved through an applied compatibility
// repair.
struct CompatibilityIntent {
  std::string RequestedPath;
  std::string ResolvedPath;
  std::vector<std::string> Transformations;
  CatalogProvenance Catalog;
  std::string RPCName;
  std::string ServiceIdentity;
  std::string ActionVersion;
  bool operator==(const CompatibilityIntent&) const = default;
};

enum class AsyncMode : std::int64_t {
  Auto = 0,    // submit, then poll until a terminal state
  Wait = 1,    // the same, asked for explicitly
  Submit = 2,  // submit, persist the batch and return at once
};

// The mode the persistent --async / --wait flags ask for; --wait wins.
[[nodiscard]] AsyncMode AsyncModeFromFlags(bool asyncFlag, bool waitFlag);

struct AsyncOptions {
  AsyncMode Mode = AsyncMode::Auto;
  std::chrono::nanoseconds PollInterval{0};  // 0: the poller chooses
  std::chrono::nanoseconds WaitTimeout{0};   // 0: the poller chooses
  std::string StateDir;                      // blank: the default tasks directory
};

struct Invocation {
  ir::Product Product;
  ir::Tool Tool;
  // The call arguments, an object (absent for none). Runners add keys to it
  // before sending; the result's copy holds what was actually sent.
  ir::JSONValue Params;
  bool DryRun = false;
  CatalogProvenance Catalog;
  std::optional<CompatibilityIntent> Compatibility;
  AsyncOptions Async;
};

// Product and tool copied, Params = the runtime defaults applied to `params`
// (which may be null) at the current time; every other field zero.
[[nodiscard]] Invocation NewInvocation(const ir::Product& product, const ir::Tool& tool,
                                       const nlohmann::ordered_json& params);
// The same, taking `params` over instead of copying it.
[[nodiscard]] Invocation NewInvocation(const ir::Product& product, const ir::Tool& tool,
                                       nlohmann::ordered_json&& params);

// The product's DomainName trimmed, or its trimmed ID when that is blank.
[[nodiscard]] std::string RouteDomain(const ir::Product& product);
// Product command (ID when empty), then ".group" and ".cli-name" when set.
[[nodiscard]] std::string CommandPath(const ir::Product& product, const ir::Tool& tool);
// The command string is ir::CommandString of the same product and tool.

}  // namespace sellbox::executor
