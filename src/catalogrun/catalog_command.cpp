// Finds a catalog command by its dotted path and runs it in process for the local workflows. A path the
// catalog lacks is asked of the runner, longest first, and the found tool appended to a copy of the catalog;
// a write's answer that proves nothing is an unknown outcome here as for the tool command itself.
#include "catalogrun/catalog_command.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <ostream>
#include <optional>
#include <utility>

#include "jsonstrict/values.hpp"
#include "cli/shared/surface_names.hpp"
#include "cli/write_check.hpp"
#include "ctx/context.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "executor/write_outcome.hpp"
#include "ir/command.hpp"
#include "ir/revision.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/mapping/response.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::catalogrun {
namespace {

// Persistent flags whose value is the next argument unless written with "=".
constexpr std::array<std::string_view, 12> kPreparseValueFlags = {
    "--token", "--backend", "--format", "-f", "--jq", "--fields", "--output", "-o", "--timeout",
    "--compact-output", "--poll-interval", "--wait-timeout"};
constexpr std::array<std::string_view, 4> kPreparseBoolFlags = {"--debug", "-v", "--async", "--wait"};

constexpr std::size_t kMaxPreparsedCommandTokens = 3;

template <std::size_t N>
bool inPreparseFlagTable(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// "ulvo  ads list" and " ulvo..ads.list " name the same command.
std::string normalizeRequestedCommandPath(std::string_view path) {
  std::string dotted = strutil::Trim(path);
  std::replace(dotted.begin(), dotted.end(), ' ', '.');
  return cli::normalizeCommandPathLiteral(dotted);
}

// Whether some tool's path (canonical or alias) lies below `path`.
bool namesCatalogGroup(const ir::Catalog& catalog, std::string_view path) {
  auto below = [path](std::string_view tool) {
    return tool.size() > path.size() && tool.starts_with(path) && tool[path.size()] == '.';
  };
  for (const ir::Product& product : catalog.Products) {
    for (const ir::Tool& tool : product.Tools) {
      if (below(ir::ToolPath(product, tool))) return true;
      for (const std::string& alias : ir::CommandAliases(product, tool)) {
        if (below(alias)) return true;
      }
    }
  }
  return false;
}

errors::Error catalogCommandPathNotFound(std::string_view path) {
  return errors::New(fmt::format("command path {} not found", strutil::Quote(path)));
}

}  // namespace

std::optional<executor::CatalogCommandMatch> findExactCatalogCommand(const ir::Catalog& catalog,
                                                                     std::string_view path) {
  // A linear scan: catalogs hold a few hundred tools and a workflow resolves
  // a command once per call, so an index would not pay for itself.
  for (const ir::Product& product : catalog.Products) {
    for (const ir::Tool& tool : product.Tools) {
      std::string canonical = ir::ToolPath(product, tool);
      bool matched = canonical == path;
      if (!matched) {
        const std::vector<std::string> aliases = ir::CommandAliases(product, tool);
        matched = std::find(aliases.begin(), aliases.end(), path) != aliases.end();
      }
      if (matched) return executor::CatalogCommandMatch{product, tool, std::move(canonical)};
    }
  }
  return std::nullopt;
}

std::expected<executor::CatalogCommandMatch, errors::Error> findCatalogCommand(const ir::Catalog& catalog,
                                                                               std::string_view path) {
  if (auto found = findExactCatalogCommand(catalog, normalizeRequestedCommandPath(path))) return std::move(*found);
  return std::unexpected(catalogCommandPathNotFound(path));
}

std::expected<executor::CatalogCommandMatch, errors::Error> resolveCatalogCommand(const ir::Catalog& catalog,
                                                                                  const executor::Runner* runner,
                                                                                  std::string_view path) {
  if (auto found = findCatalogCommand(catalog, path)) return found;
  if (const auto* resolver = dynamic_cast<const executor::CatalogCommandResolver*>(runner)) {
    if (auto match = resolver->ResolveCatalogCommand(catalog, normalizeRequestedCommandPath(path))) return std::move(*match);
  }
  return std::unexpected(catalogCommandPathNotFound(path));
}

std::vector<std::string> preparseCommandTokens(const std::vector<std::string>& args) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = strutil::Trim(args[i]);
    if (arg.empty()) continue;
    if (arg == "--") break;
    if (arg.front() == '-') {
      const std::size_t eq = arg.find('=');
      const std::string_view name = std::string_view(arg).substr(0, eq);
      if (inPreparseFlagTable(kPreparseValueFlags, name)) {
        if (eq == std::string::npos && i + 1 < args.size()) ++i;
        continue;
      }
      if (inPreparseFlagTable(kPreparseBoolFlags, name)) continue;
      // A flag of the command itself: what follows may be its value, so the
      // command path ends here. Before the path starts it is only skipped.
      if (!tokens.empty()) break;
      continue;
    }
    tokens.push_back(std::move(arg));
    if (tokens.size() == kMaxPreparsedCommandTokens) break;
  }
  return tokens;
}

std::optional<ir::Catalog> widenedCatalogForRequestedArgs(const ir::Catalog& catalog, const executor::Runner* runner,
                                                          const std::vector<std::string>& args) {
  const std::vector<std::string> tokens = preparseCommandTokens(args);
  if (tokens.size() < 2) return std::nullopt;
  const auto* provenanceResolver = dynamic_cast<const executor::CatalogCommandProvenanceResolver*>(runner);
  for (std::size_t n = std::min(tokens.size(), kMaxPreparsedCommandTokens); n >= 2; --n) {
    const std::vector<std::string> head(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string path = cli::normalizeCommandPathLiteral(strutil::Join(head, "."));
    if (findExactCatalogCommand(catalog, path)) return std::nullopt;
    // Words that name a group or product of the catalog (`ulvo qk --help`)
    // lack no command: the candidates are not read for them.
    if (namesCatalogGroup(catalog, path)) return std::nullopt;
    if (provenanceResolver) {
      // A runner that can tell where a command came from is asked only that
      // way, so the added command carries its real provenance.
      if (auto resolution = provenanceResolver->ResolveCatalogCommandWithProvenance(catalog, path)) {
        return appendExactCatalogCommandWithProvenance(catalog, *resolution);
      }
      continue;
    }
    if (auto resolved = resolveCatalogCommand(catalog, runner, path)) {
      return appendExactCatalogCommand(catalog, resolved->Product, resolved->Tool);
    }
  }
  return std::nullopt;
}

ir::Catalog effectiveCatalogForRequestedArgs(const ir::Catalog& catalog, const executor::Runner* runner,
                                            const std::vector<std::string>& args) {
  if (auto widened = widenedCatalogForRequestedArgs(catalog, runner, args)) return std::move(*widened);
  return catalog;
}

ir::Catalog appendExactCatalogCommand(const ir::Catalog& catalog, const ir::Product& product, const ir::Tool& tool) {
  ir::Catalog evidence;
  ir::Product evidenceProduct;
  evidenceProduct.ID = product.ID;
  evidenceProduct.Command = product.Command;
  evidenceProduct.Tools.push_back(tool);
  evidence.Products.push_back(std::move(evidenceProduct));
  evidence = ir::WithCatalogEvidence(std::move(evidence), "fallback", "seed");

  executor::CatalogCommandResolution resolution;
  resolution.Product = product;
  resolution.Tool = tool;
  resolution.Path = ir::ToolPath(product, tool);
  resolution.Catalog = executor::CatalogProvenance{"seed", evidence.CatalogRevision, "fallback", false};
  return appendExactCatalogCommandWithProvenance(catalog, resolution);
}

ir::Catalog appendExactCatalogCommandWithProvenance(const ir::Catalog& catalog,
                                                   const executor::CatalogCommandResolution& resolution) {
  // The runner may have mapped the requested path to a command the catalog
  // already has; then nothing is added and the catalog keeps its evidence.
  if (findExactCatalogCommand(catalog, ir::ToolPath(resolution.Product, resolution.Tool))) return catalog;
  ir::Catalog out = catalog;
  auto same = std::find_if(out.Products.begin(), out.Products.end(),
                           [&](const ir::Product& p) { return p.ID == resolution.Product.ID; });
  if (same != out.Products.end()) {
    same->Tools.push_back(resolution.Tool);
  } else {
    ir::Product added = resolution.Product;
    added.Tools = {resolution.Tool};
    out.Products.push_back(std::move(added));
  }
  return applyExactCatalogProvenance(out, resolution.Catalog);
}

ir::Catalog applyExactCatalogProvenance(const ir::Catalog& catalog, const executor::CatalogProvenance& provenance) {
  ir::Catalog out = catalog;
  out.CatalogSource = strutil::Trim(provenance.Source);
  out.CatalogRevision = strutil::Trim(provenance.Revision);
  out.CatalogStatus = strutil::Trim(provenance.Status);
  out.CatalogFresh = provenance.Fresh;
  return out;
}

namespace {

struct CatalogCommandOutcome {
  executor::Result result;
  ir::JSONValue payload;
};

// The envelope of the call's payload, which is taken out of the result
// rather than copied: nothing after the envelope reads the result's payload,
// and a large reply would be held twice. The same envelope as
// Result::EnvelopePayload gives.
std::expected<ir::JSONValue, errors::Error> takeEnvelopePayload(executor::Result& result) {
  if (result.Preview || !result.Payload || result.Payload->is_null()) return result.EnvelopePayload();
  nlohmann::ordered_json payload = std::move(*result.Payload);
  result.Payload.reset();
  // Only a payload with content is unwrapped; any other is itself.
  nlohmann::ordered_json unwrapped = jsonstrict::Member(payload, "content") != nullptr
                                         ? executor::UnwrapContentTextPayload(payload)
                                         : std::move(payload);
  if (unwrapped.is_null()) return ir::JSONValue();
  return ir::JSONValue(result.EnvelopeFor(std::move(unwrapped)));
}

// `claimWarnings` set: a write is claimed by its request (and a failed
// settle of its claim said there), for the callers that take no claim of
// their own.
// `ticket` set: the write a workflow claimed itself, sent with its ticket.
std::expected<CatalogCommandOutcome, errors::Error> runCatalogCommandOnce(
    const ctx::Context& context, executor::Runner& runner, const nlohmann::ordered_json& params,
    const ir::Product& product, const ir::Tool& tool, std::ostream* claimWarnings = nullptr,
    std::optional<writeclaim::SentUnderClaim> ticket = std::nullopt) {
  // NewInvocation works on a copy, so the runtime defaults never reach the
  // caller's parameters.
  executor::Invocation invocation = executor::NewInvocation(product, tool, params);
  // What a write sends, kept for the step that names the read able to show
  // it; a read's parameters are not copied.
  std::optional<nlohmann::ordered_json> sent;
  if (executor::IsRemoteWrite(tool, invocation.Params)) {
    sent = invocation.Params ? *invocation.Params : nlohmann::ordered_json::object();
  }
  if (sent && claimWarnings != nullptr) {
    // The tool command's claim, step and kept answer: the same write made
    // from a batch file, a workflow, another file or the tool command is one
    // claim.
    auto ran = executor::RunClaimedWrite(context, runner, std::move(invocation),
                                         cli::WriteCheckStepOf(product, tool, *sent, /*claimed=*/true), *claimWarnings);
    if (!ran) return std::unexpected(std::move(ran).error());
    auto payload = takeEnvelopePayload(*ran);
    if (!payload) return std::unexpected(std::move(payload).error());
    return CatalogCommandOutcome{std::move(*ran), std::move(*payload)};
  }
  const auto attempt = std::chrono::system_clock::now();
  const std::string claimPath = ticket ? ticket->ClaimPath() : std::string();
  const writeclaim::Write claimed = ticket ? ticket->Name() : writeclaim::Write{};
  auto ran = ticket ? runner.RunWrite(context, std::move(invocation), std::move(*ticket))
                    : runner.Run(context, std::move(invocation));
  // The service accepted the workflow's write: its answer is kept beside the
  // request's claim as the workflow settles it, for the runs launched with
  // this one on every road (as the catalog command keeps its own).
  if (ran && !claimPath.empty()) {
    if (auto answer = ran->OutputPayload(); answer) {
      writeclaim::NoteAnswer(claimPath, claimed, *answer ? jsonstrict::Encode(**answer) : std::string("null"));
    }
  }
  // The same rule and step as the catalog command's: a write whose answer
  // proves nothing is an unknown outcome for the workflow that sent it too,
  // checked with the read the tool command names.
  if (!ran && sent) {
    return std::unexpected(executor::SettleWriteFailure(
        ran.error().Error, product, tool, cli::WriteCheckStepOf(product, tool, *sent, /*claimed=*/false), attempt));
  }
  if (!ran) return std::unexpected(std::move(ran.error().Error));
  auto payload = takeEnvelopePayload(*ran);
  if (!payload) return std::unexpected(std::move(payload).error());
  return CatalogCommandOutcome{std::move(*ran), std::move(*payload)};
}

}  // namespace

std::expected<ir::JSONValue, errors::Error> runCatalogCommand(const ctx::Context& context, executor::Runner& runner,
                                                             const nlohmann::ordered_json& params,
                                                             const ir::Product& product, const ir::Tool& tool) {
  auto outcome = runCatalogCommandOnce(context, runner, params, product, tool, &std::cerr);
  if (!outcome) {
    // A write this very run made moments ago (a lookup retried with the
    // same request) is answered by the answer it was given, never reported
    // as the service's failure.
    const errors::Structured* s = outcome.error().Find();
    if (s != nullptr && s->Subreason == executor::kAnsweredInThisRun && s->Details && s->Details->is_object()) {
      if (const nlohmann::ordered_json* answer = jsonstrict::Member(*s->Details, "answer")) {
        return ir::JSONValue(nlohmann::ordered_json{{"success", true}, {"data", *answer}});
      }
    }
    return std::unexpected(std::move(outcome).error());
  }
  return std::move(outcome->payload);
}

writeclaim::Write catalogRequestWrite(const ctx::Context& context, const executor::Runner& runner,
                                      const nlohmann::ordered_json& params, const ir::Product& product,
                                      const ir::Tool& tool) {
  const executor::Invocation invocation = executor::NewInvocation(product, tool, params);
  return executor::RequestWriteOf(product, tool, runner.RequestOf(context, invocation));
}

writeclaim::Outgoing catalogOutgoing(const ctx::Context& context, const executor::Runner& runner,
                                     const nlohmann::ordered_json& params, const ir::Product& product,
                                     const ir::Tool& tool, writeclaim::Write name) {
  const executor::Invocation invocation = executor::NewInvocation(product, tool, params);
  const executor::Request request = runner.RequestOf(context, invocation);
  return executor::OutgoingOf(tool, request, std::move(name));
}

writeclaim::Outgoing catalogOutgoing(const ctx::Context& context, const executor::Runner& runner,
                                     const nlohmann::ordered_json& params, const ir::Product& product,
                                     const ir::Tool& tool) {
  const executor::Invocation invocation = executor::NewInvocation(product, tool, params);
  const executor::Request request = runner.RequestOf(context, invocation);
  return executor::OutgoingOf(tool, request, executor::RequestWriteOf(product, tool, request));
}

std::expected<ir::JSONValue, errors::Error> runClaimedCatalogCommand(const ctx::Context& context,
                                                                    executor::Runner& runner,
                                                                    const nlohmann::ordered_json& params,
                                                                    const ir::Product& product, const ir::Tool& tool,
                                                                    std::ostream& warnings) {
  auto outcome = runCatalogCommandOnce(context, runner, params, product, tool, &warnings);
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return std::move(outcome->payload);
}

std::expected<CatalogCommandReply, errors::Error> runCatalogCommandWithReply(const ctx::Context& context,
                                                                             executor::Runner& runner,
                                                                             const nlohmann::ordered_json& params,
                                                                             const ir::Product& product,
                                                                             const ir::Tool& tool,
                                                                             std::optional<writeclaim::SentUnderClaim> ticket) {
  auto outcome = runCatalogCommandOnce(context, runner, params, product, tool, nullptr, std::move(ticket));
  if (!outcome) return std::unexpected(std::move(outcome).error());
  CatalogCommandReply reply;
  reply.Envelope = std::move(outcome->payload);
  if (auto raw = jsonstrict::Decode(outcome->result.RawResponse); raw && raw->is_object()) {
    if (const nlohmann::ordered_json* data = jsonstrict::Member(*raw, "data"); data != nullptr && !data->is_null()) {
      reply.ToolReply = mcp2cli::BusinessEnvelope(*data, /*precise_numbers=*/true);
    }
  }
  return reply;
}

std::expected<CatalogCommandRun, errors::Error> runCatalogCommandWithMetrics(const ctx::Context& context,
                                                                            executor::Runner& runner,
                                                                            const nlohmann::ordered_json& params,
                                                                            const ir::Product& product,
                                                                            const ir::Tool& tool,
                                                                            std::optional<writeclaim::SentUnderClaim> ticket) {
  auto outcome = runCatalogCommandOnce(context, runner, params, product, tool, nullptr, std::move(ticket));
  if (!outcome) return std::unexpected(std::move(outcome).error());
  CatalogCommandRun run;
  run.CommandPath = ir::ToolPath(product, tool);
  run.CommandText = ir::CommandString(product, tool);
  run.ProductLabel =
      jsonstrict::firstNonEmptyString(std::vector<std::string>{product.DomainName, product.ID, product.Command, product.ServerKey});
  run.ToolLabel = tool.CLIName;
  run.RawResponseBytes = static_cast<std::int64_t>(outcome->result.RawResponse.size());
  run.ResponseBytes = outcome->result.MCPResponseBytes();
  // An absent payload counts as its JSON text, null.
  run.PayloadBytes = static_cast<std::int64_t>(outcome->payload ? jsonstrict::EncodedSize(*outcome->payload)
                                                                : jsonstrict::EncodedSize(nlohmann::ordered_json()));
  run.BusinessSuccessMarked = outcome->result.BusinessSuccessMarked;
  run.Payload = std::move(outcome->payload);
  return run;
}

}  // namespace sellbox::catalogrun
