// Catalog commands reached without the command-line parser: workflows, the
// collect command and a few static commands find a product and tool by its
// dotted path, let the runner resolve a path the loaded catalog lacks, and
// run the tool in this process, getting the executor's success envelope.
//
// Every lookup works on values: the catalog passed in is never changed, and
// a catalog with an added command has its own product list. Lookups are safe
// from any thread; the runner's resolver operations lock what they touch.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogrun/loaded_catalog.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/runner.hpp"
#include "ir/json_value.hpp"
#include "ir/model.hpp"
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::catalogrun {

// --- lookups --------------------------------------------------------------

// The first tool, in catalog order, whose canonical path or one of whose
// product-alias paths equals `path` byte for byte; the match carries the
// canonical path (never the alias). `path` must already be normalised.
// nullopt when nothing matches.
[[nodiscard]] std::optional<executor::CatalogCommandMatch> findExactCatalogCommand(const ir::Catalog& catalog,
                                                                                   std::string_view path);

// `path` trimmed, blanks turned into ".", then normalised as a typed command
// path ("ulvo  ads list" and "ulvo..ads.list" name ulvo.ads.list); then the
// exact lookup. Fails with the plain error "command path \"...\" not found"
// quoting `path` as the caller passed it.
[[nodiscard]] std::expected<executor::CatalogCommandMatch, errors::Error> findCatalogCommand(
    const ir::Catalog& catalog, std::string_view path);

// findCatalogCommand, else the runner's own resolver (when it offers
// executor::CatalogCommandResolver) asked with the normalised path. Fails
// with the same not-found error. `runner` may be null.
[[nodiscard]] std::expected<executor::CatalogCommandMatch, errors::Error> resolveCatalogCommand(
    const ir::Catalog& catalog, const executor::Runner* runner, std::string_view path);

// At most three command tokens of raw command-line arguments (after the
// program name) or of schema path segments: the values of the persistent
// value flags (--format json, -o out, ...) are skipped, "--" ends the walk,
// and an unknown flag ends it once a token has been collected.
[[nodiscard]] std::vector<std::string> preparseCommandTokens(const std::vector<std::string>& args);

// The catalog with the command that `args` name added when the catalog
// lacks it and the runner can resolve it (the longest path of three, then
// two tokens first). The catalog comes back unchanged when the command is
// already present, when fewer than two tokens are named, or when the runner
// resolves nothing. Never fails. `runner` may be null.
// The same, without copying: nullopt when the catalog stays as it is.
[[nodiscard]] std::optional<ir::Catalog> widenedCatalogForRequestedArgs(const ir::Catalog& catalog,
                                                                       const executor::Runner* runner,
                                                                       const std::vector<std::string>& args);
[[nodiscard]] ir::Catalog effectiveCatalogForRequestedArgs(const ir::Catalog& catalog,
                                                          const executor::Runner* runner,
                                                          const std::vector<std::string>& args);

// Adds a command that a runner resolved without telling its origin: it is
// treated as coming from the embedded seed, so the result carries source
// "seed", status "fallback", not fresh, and the revision of a one-tool
// evidence catalog.
[[nodiscard]] ir::Catalog appendExactCatalogCommand(const ir::Catalog& catalog, const ir::Product& product,
                                                   const ir::Tool& tool);

// Adds the resolution's tool (to the product with the same ID, else as a new
// product holding only that tool) and takes over the resolution's
// provenance. A catalog that already has the canonical path of the
// resolution's product and tool comes back unchanged, provenance included.
[[nodiscard]] ir::Catalog appendExactCatalogCommandWithProvenance(const ir::Catalog& catalog,
                                                                 const executor::CatalogCommandResolution& resolution);

// The catalog with CatalogSource, CatalogRevision and CatalogStatus set to
// the trimmed provenance texts (also when blank) and CatalogFresh to its
// flag; every other field unchanged.
[[nodiscard]] ir::Catalog applyExactCatalogProvenance(const ir::Catalog& catalog,
                                                     const executor::CatalogProvenance& provenance);

// --- in-process run -------------------------------------------------------

// What runCatalogCommandWithMetrics returns: the payload and the labels and
// sizes that workflow step metrics record (keys commandPath, product, tool,
// rawResponseBytes, responseBytes, payloadBytes).
struct CatalogCommandRun {
  // The success envelope {"success": true, "data": ..., "meta": ...};
  // absent when the tool produced no output payload.
  ir::JSONValue Payload;
  std::string CommandPath;  // canonical dotted path of product and tool
  std::string CommandText;  // "sellbox" followed by the path words
  std::string ProductLabel;  // first non-blank of DomainName, ID, Command, ServerKey, trimmed
  std::string ToolLabel;     // the tool's CLIName
  std::int64_t RawResponseBytes = 0;  // length of the result's RawResponse
  std::int64_t ResponseBytes = 0;     // the result's MCPResponseBytes
  // Length of the payload's compact JSON encoding ("null", 4, when absent).
  std::int64_t PayloadBytes = 0;
  // The tool's answer said success=true itself (see executor::Result).
  bool BusinessSuccessMarked = false;
};

// Runs the tool once through `runner` with a fresh invocation of `params`
// (copied; the tool's runtime defaults are applied to the copy, so the
// caller's object is never changed) and returns the envelope payload, absent
// when the tool produced none. A runner or payload error is returned as the
// very same error value, unwrapped. No retry happens here. `params` is a
// JSON object (or null for none). A write is claimed as the tool command
// claims it (runClaimedCatalogCommand, warnings on standard error).
[[nodiscard]] std::expected<ir::JSONValue, errors::Error> runCatalogCommand(const ctx::Context& context,
                                                                           executor::Runner& runner,
                                                                           const nlohmann::ordered_json& params,
                                                                           const ir::Product& product,
                                                                           const ir::Tool& tool);

// The name the tool command claims a write of `tool` with `params` under
// (executor::RequestWriteOf of the request the runner builds): a workflow
// that claims the write itself takes its claim by this name.
[[nodiscard]] writeclaim::Write catalogRequestWrite(const ctx::Context& context, const executor::Runner& runner,
                                                    const nlohmann::ordered_json& params, const ir::Product& product,
                                                    const ir::Tool& tool);

// What a write of `tool` with `params` leaves as when a workflow claims it
// itself: the RPC name and the arguments' bytes the runner sends, claimed
// as `name` (as catalogRequestWrite names it, when left out). The workflow
// takes its claim with it and runs the call with the ticket it gets.
[[nodiscard]] writeclaim::Outgoing catalogOutgoing(const ctx::Context& context, const executor::Runner& runner,
                                                   const nlohmann::ordered_json& params, const ir::Product& product,
                                                   const ir::Tool& tool, writeclaim::Write name);
[[nodiscard]] writeclaim::Outgoing catalogOutgoing(const ctx::Context& context, const executor::Runner& runner,
                                                   const nlohmann::ordered_json& params, const ir::Product& product,
                                                   const ir::Tool& tool);

// runCatalogCommand for a caller that takes no claim of its own (the steps
// of `batch call` and `workflow run`): a write is claimed exactly as the
// tool command claims it (executor::RunClaimedWrite, by the request the
// runner builds, with the tool command's check step), so the same write
// made from any batch file or the tool command meets one claim. A failed
// settle of the claim is warned on `warnings`. The workflows that claim
// their writes themselves pass their ticket to runCatalogCommandWithReply
// or runCatalogCommandWithMetrics.
[[nodiscard]] std::expected<ir::JSONValue, errors::Error> runClaimedCatalogCommand(
    const ctx::Context& context, executor::Runner& runner, const nlohmann::ordered_json& params,
    const ir::Product& product, const ir::Tool& tool, std::ostream& warnings);

// runCatalogCommand, and also the tool's own business reply before the
// response mapping took its `data` out (mcp2cli::BusinessEnvelope of the
// gateway reply's `data`), so a workflow can read a service reply's `code`.
// ToolReply is absent when the runner kept no raw gateway reply.
struct CatalogCommandReply {
  ir::JSONValue Envelope;
  ir::JSONValue ToolReply;
};
// A write the caller claimed itself goes with its `ticket`
// (executor::Runner::RunWrite); without one the runner sends a read only
// and refuses a write.
[[nodiscard]] std::expected<CatalogCommandReply, errors::Error> runCatalogCommandWithReply(
    const ctx::Context& context, executor::Runner& runner, const nlohmann::ordered_json& params,
    const ir::Product& product, const ir::Tool& tool,
    std::optional<writeclaim::SentUnderClaim> ticket = std::nullopt);

// runCatalogCommand, with the labels and byte counts of the call; `ticket`
// as for runCatalogCommandWithReply.
[[nodiscard]] std::expected<CatalogCommandRun, errors::Error> runCatalogCommandWithMetrics(
    const ctx::Context& context, executor::Runner& runner, const nlohmann::ordered_json& params,
    const ir::Product& product, const ir::Tool& tool,
    std::optional<writeclaim::SentUnderClaim> ticket = std::nullopt);

}  // namespace sellbox::catalogrun
