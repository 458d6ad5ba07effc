// The table of every path flag of the hand-written commands (its kind, size bound and options) and the check
// each command runs on them before it starts. --output is checked first, since every refusal is written there
// too, and an --output naming one of the command's own inputs is refused before anything runs; a path flag
// missing from the table fails the tree walk of the end-to-end tests.
#include "app/frame/commands/path_flags.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/reasons.hpp"
#include "cli/params/param_flags.hpp"
#include "cli/params/params_file.hpp"
#include "cli/params/value_forms.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "render/markdown_budget.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app {

namespace {

using pathutils::kKiB;
using pathutils::kMiB;

// One row ties one command to one of its path flags, so a command with several path flags has
// several rows. pathFlagsOf collects them all and pathFlagOf picks one.
struct PathFlagEntry {
  // The dotted path, compared for exact equality with what staticCommandPath returns. Renaming a
  // command without renaming its rows here drops its flags out of checkPathFlags, leaving only the
  // implied --output.
  std::string_view command;
  // Most rows fill this by position, in the order flag, kind, size, options, relativeTo, so
  // reordering those members changes what the rows mean. Rows that need maxBytes name their
  // members instead, and those that leave out kind take its default.
  PathFlagSpec spec;
};

// Every path flag of the hand-written commands, by command. A flag that
// takes a path and is not here fails the tree walk of the end-to-end tests
// (unless that walk lists it as no path, with its reason).
constexpr PathFlagEntry kPathFlags[] = {
    // A spec's steps are tool parameters: bound as a parameter file is.
    {"batch.call",
     {.flag = "file", .size = InputSize::JSON, .options = kPathAtPrefix, .maxBytes = cli::kMaxParamInputBytes}},
    {"collect", {"params", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"collect", {"params-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"desktop.query", {.flag = "input", .size = InputSize::Text, .options = kPathStdin, .maxBytes = 512 * kKiB}},
    {"docs.apply", {"file", PathKind::InputFile, InputSize::Document, 0}},
    {"docs.apply", {"out", PathKind::OutputFile, InputSize::None, 0}},
    {"docs.apply", {"plan", PathKind::InputFile, InputSize::JSON, kPathMustExist}},
    {"docs.chunk", {"file", PathKind::InputFile, InputSize::Document, 0}},
    {"docs.digest", {"file", PathKind::InputFile, InputSize::Document, 0}},
    {"docs.extract", {"file", PathKind::InputFile, InputSize::Document, 0}},
    {"docs.inspect", {"file", PathKind::InputFile, InputSize::Document, 0}},
    {"docs.read", {"file", PathKind::InputFile, InputSize::Document, 0}},
    {"docs.validate", {"file", PathKind::InputFile, InputSize::Document, 0}},
    {"file.inspect", {"path", PathKind::InputFile, InputSize::Stream, kPathFileOrDir | kPathOwnCheck}},
    {"memory.outcome.write", {"summary", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"memory.outcome.write", {"summary-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"optimizeflow.apply", {"result-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"publishflow.check-category", {"work_dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"publishflow.export-template-excel", {"in", PathKind::InputFile, InputSize::JSON, 0}},
    {"publishflow.export-template-excel", {"out-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"publishflow.fetch-material-result", {"dirs", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.fetch-material-result", {"force", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.fetch-material-result", {"out", PathKind::OutputFile, InputSize::None, 0}},
    {"publishflow.fetch-material-result", {"work_dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"publishflow.material-collect", {"dirs", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.material-collect", {"force", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.material-collect", {"user-query-file", PathKind::InputFile, InputSize::Text, 0}},
    {"publishflow.material-collect", {"work_dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"publishflow.material-extract", {"dirs", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.material-extract", {"force", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.material-extract", {"work_dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"publishflow.parse-completed-excel", {"base", PathKind::InputFile, InputSize::JSON, 0}},
    {"publishflow.parse-completed-excel", {"in", PathKind::InputFile, InputSize::Document, 0}},
    {"publishflow.parse-completed-excel", {"out", PathKind::OutputFile, InputSize::None, 0}},
    {"publishflow.parse-product-excel", {"in", PathKind::InputFile, InputSize::Document, kPathMissingOk}},
    {"publishflow.parse-product-excel", {"out", PathKind::OutputFile, InputSize::None, 0}},
    {"publishflow.publish-from-json", {"dirs", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.publish-from-json", {"force", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.publish-from-json", {"input", PathKind::InputFile, InputSize::JSON, kPathMissingOk}},
    {"publishflow.publish-from-json", {"work_dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"publishflow.query-template-info-by-id", {"work_dir", PathKind::OutputDir, InputSize::None, 0}},
    {"publishflow.render-completeness-excel", {"out", PathKind::OutputFile, InputSize::None, 0}},
    {"publishflow.render-completeness-excel", {"product", PathKind::InputFile, InputSize::JSON, 0}},
    {"publishflow.render-product-excel", {"dirs", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.render-product-excel", {"force", PathKind::InputFile, InputSize::JSON, kPathAtFile}},
    {"publishflow.render-product-excel", {"in", PathKind::InputFile, InputSize::JSON, kPathMissingOk}},
    {"publishflow.render-product-excel", {"out", PathKind::OutputFile, InputSize::None, 0}},
    {"publishflow.render-product-excel", {"work_dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"publishflow.split-material", {"work_dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"recovery.finalize", {"execution-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"ulvo.storefront.material-collect", {"output_dir", PathKind::OutputDir, InputSize::None, 0}},
    {"ulvo.storefront.site-add", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-build", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-create", {"target", PathKind::OutputDir, InputSize::None, 0}},
    {"ulvo.storefront.site-detect", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-doctor", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-install", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-manifest-update", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-preview-logs", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-preview-restart", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-preview-start", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-preview-status", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-preview-stop", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-publish", {"cwd", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"ulvo.storefront.site-version-retrieve", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.analysis-brief.export-detail", {"output-file", PathKind::OutputFile, InputSize::None, kPathOwnCheck, "workspace-root"}},
    {"workflow.analysis-brief.export-detail", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.analysis-brief.fetch-all-data", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.analysis-brief.format-brief", {"input", PathKind::InputFile, InputSize::JSON, kPathStdin}},
    {"workflow.analysis-brief.format-followup", {"input", PathKind::InputFile, InputSize::JSON, kPathStdin}},
    {"workflow.analysis-brief.prepare-context", {"input", PathKind::InputFile, InputSize::JSON, kPathStdin}},
    {"workflow.business-data.collect-query", {"coverage-request", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.collect-query", {"output-dir", PathKind::OutputDir, InputSize::None, 0, "workspace-root"}},
    {"workflow.business-data.collect-query", {"plan", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.collect-query", {"query", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.collect-query", {"query-result", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.collect-query", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.business-data.compile-query", {"coverage-request", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.compile-query", {"plan", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.compile-query", {"query", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.compile-query", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.business-data.compile-report", {"coverage-request", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.compile-report", {"coverage-result", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.compile-report", {"plan", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.compile-report", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.business-data.format-brief", {"output-dir", PathKind::OutputDir, InputSize::None, 0, "workspace-root"}},
    {"workflow.business-data.format-brief", {"plan", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.format-brief", {"query-result", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.format-brief", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.business-data.plan", {"output-dir", PathKind::OutputDir, InputSize::None, 0, "workspace-root"}},
    {"workflow.business-data.plan", {"requirements", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.plan", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.business-data.plan-report", {"output-dir", PathKind::OutputDir, InputSize::None, 0, "workspace-root"}},
    {"workflow.business-data.plan-report", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.business-data.prepare", {"coverage-result", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.prepare", {"output-dir", PathKind::OutputDir, InputSize::None, 0, "workspace-root"}},
    {"workflow.business-data.prepare", {"plan", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.prepare", {"query", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.prepare", {"resume", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.prepare", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.business-data.prepare-report", {"coverage-result", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.prepare-report", {"output-dir", PathKind::OutputDir, InputSize::None, 0, "workspace-root"}},
    {"workflow.business-data.prepare-report", {"plan", PathKind::InputFile, InputSize::JSON, 0, "workspace-root"}},
    {"workflow.business-data.prepare-report", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.business-data.start-query", {"output-dir", PathKind::OutputDir, InputSize::None, 0, "workspace-root"}},
    {"workflow.business-data.start-query", {"workspace-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.chat-analysis.collect-diag-data", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.failure-summary", {"input-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.failure-summary", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.fetch-conversations", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.fetch-messages", {"input-file", PathKind::InputFile, InputSize::JSON, kPathDirNamedByCommand}},
    {"workflow.chat-analysis.fetch-messages", {"job-status", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.fetch-messages", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.fetch-messages", {"resume-manifest", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.filter-conversations", {"input-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.filter-conversations", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.filter-conversations", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.filter-conversations", {"output-file", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.chat-analysis.filter-conversations", {"params-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.filter-conversations", {"ready-manifest-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.filter-messages", {"conversation-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.filter-messages", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.filter-messages", {"message-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.filter-messages", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.filter-messages", {"params-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.filter-messages", {"ready-manifest-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.finalize-filter-buyers", {"conversation-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.finalize-filter-buyers", {"message-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.finalize-filter-buyers", {"ready-manifest-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.merge-messages", {"manifest", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.merge-messages", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.merge-messages", {"output-file", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.chat-analysis.object-gc", {"output-dir", PathKind::InputDir, InputSize::None, kPathMustExist}},
    {"workflow.chat-analysis.prepare-reply-context", {"message-file", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.chat-analysis.prepare-reply-context", {.flag = "request-file", .size = InputSize::JSON, .maxBytes = kMiB}},
    {"workflow.chat-analysis.read-acquisition-stats", {"output-dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.chat-analysis.read-acquisition-stats", {"store-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.chat-analysis.read-ready", {"output-dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.chat-analysis.read-ready", {"store-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.chat-analysis.reception-strategy.delete", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.reception-strategy.delete", {"snapshot-index", PathKind::InputFile, InputSize::JSON, kPathMissingOk}},
    {"workflow.chat-analysis.reception-strategy.download", {"index-output", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.chat-analysis.reception-strategy.download", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.reception-strategy.save", {"content-file", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.chat-analysis.reception-strategy.save", {"file", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.chat-analysis.reception-strategy.save", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.reception-strategy.save", {"result-output", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.chat-analysis.render-compact", {"conversation-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.render-compact", {"input-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.render-compact", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.render-compact", {"output-file", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.chat-analysis.render-compact", {"ready-manifest-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.render-selection-messages", {"selection-conversation-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.resolve-id", {"output-file", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.chat-analysis.retry", {"output-dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.chat-analysis.retry", {"store-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.chat-analysis.run", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.run",
     {.flag = "request-file", .size = InputSize::JSON, .options = kPathStdin | kPathOwnCheck, .maxBytes = kMiB}},
    {"workflow.chat-analysis.seal-reply-plan", {.flag = "draft-file", .size = InputSize::JSON, .maxBytes = 16 * kMiB}},
    {"workflow.chat-analysis.seal-reply-plan", {"message-file", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.chat-analysis.seal-reply-preview", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.seal-reply-preview", {"ready-manifest-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.seal-reply-preview", {.flag = "request-file", .size = InputSize::JSON, .maxBytes = 16 * kMiB}},
    {"workflow.chat-analysis.select-buyers", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.select-buyers", {"ready-manifest-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.select-buyers", {.flag = "request-file", .size = InputSize::JSON, .maxBytes = 4 * kMiB}},
    {"workflow.chat-analysis.send-message", {"buyer-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.send-message", {"draft-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.send-message", {"message-file", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.chat-analysis.send-message", {"reply-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.send-message", {"reply-file", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.chat-analysis.send-message", {"reply-plan-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.split-conversations", {"input-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.chat-analysis.split-conversations", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.chat-analysis.status", {"output-dir", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.chat-analysis.status", {"store-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.competitor-analysis.collect", {"chrome-user-data-root", PathKind::InputDir, InputSize::None, kPathMissingOk}},
    {"workflow.competitor-analysis.collect", {"customer-profile-json", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.collect", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.collect", {"product-search-json", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.collect", {"representative-products-json", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.collect", {"supplier-search-json", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.fetch-customer-profiles", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.fetch-customer-profiles", {"supplier-input", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.fetch-shop-products", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.fetch-shop-products", {"supplier-input", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.fetch-supplier-candidates", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.fetch-supplier-metrics", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.finish", {"run-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.infer-category", {"run-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.infer-parent-category", {"run-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.fetch-supplier-metrics", {"selected-input", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.monitor.bind-schedule", {"config", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.monitor.init", {"root", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.monitor.init", {"targets-json", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.monitor.init-from-report", {"root", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.monitor.init-from-report", {"run-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.monitor.refresh-runtime", {"config", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.monitor.run", {"config", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.render-report", {"html-output", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.competitor-analysis.render-report",
     {.flag = "input", .size = InputSize::Text, .maxBytes = render::kMarkdownBudget.maxBytes}},
    {"workflow.competitor-analysis.resume", {"run-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.select-suppliers", {"input", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.start", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.start", {"output-parent", PathKind::OutputDir, InputSize::None, 0}},
    // A managed host may write the request file just after the start: the command waits for it.
    {"workflow.competitor-analysis.start",
     {.flag = "request-file", .size = InputSize::Text, .options = kPathMissingOk, .maxBytes = 128 * kKiB}},
    {"workflow.competitor-analysis.status", {"run-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.competitor-analysis.submit-selection", {"input", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.competitor-analysis.submit-selection", {"run-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.hot-product.finalize", {"delivery-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.hot-product.finalize", {"direct-answer-output", PathKind::OutputFile, InputSize::None, kPathOwnCheck, "delivery-dir"}},
    {"workflow.hot-product.finalize", {"manifest-output", PathKind::OutputFile, InputSize::None, kPathOwnCheck, "delivery-dir"}},
    {"workflow.hot-product.finalize", {"plan", PathKind::InputFile, InputSize::JSON, kPathOwnCheck}},
    {"workflow.hot-product.finalize", {"summary-body", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.hot-product.finalize", {"summary-path", PathKind::InputFile, InputSize::Document, kPathMissingOk, "delivery-dir"}},
    {"workflow.hot-product.verify", {"delivery-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.hot-product.verify", {"manifest", PathKind::InputFile, InputSize::JSON, 0, "delivery-dir"}},
    {"workflow.hot-product.verify", {"plan", PathKind::InputFile, InputSize::JSON, kPathOwnCheck}},
    {"workflow.jungle-scout.analyze-indicators", {"input-dir", PathKind::InputDir, InputSize::None, kPathMustExist | kPathOwnCheck}},
    {"workflow.jungle-scout.analyze-indicators", {"output-file", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.jungle-scout.convert-data", {"data-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.detect-language", {"file", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.jungle-scout.ensure-dirs", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.export-all", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.export-all", {"input", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.jungle-scout.export-recommendations", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.export-recommendations", {"file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.jungle-scout.export-recommendations", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.jungle-scout.export-recommendations", {"output-file", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.jungle-scout.export-supply", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.export-supply", {"file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.jungle-scout.export-supply", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.jungle-scout.export-supply", {"output-file", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.jungle-scout.export-xlsx", {"base-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.extract-data", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.extract-data", {"data-dir", PathKind::InputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.extract-data", {"output-file", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.jungle-scout.extract-data", {"subquestions-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.jungle-scout.fetch-data", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.merge-tiers", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.rank-recommendations", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.save-report", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.save-report", {"file", PathKind::InputFile, InputSize::Text, 0}},
    {"workflow.jungle-scout.save-subquestion-answers", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.save-subquestion-answers", {"file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.jungle-scout.save-subquestion-answers", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.jungle-scout.save-subquestions", {"base-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.jungle-scout.save-subquestions", {"file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.jungle-scout.save-subquestions", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.logistics.cancel", {"state-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.logistics.poll", {"state-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.logistics.start", {"state-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.market.extract-market-detail", {"trend", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.fetch-buyer", {"dump-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.market.score", {"amazon", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score", {"buyer-channel", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score", {"buyer-profile", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score", {"category-context", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score", {"crowd", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score", {"detail", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score", {"opportunity", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score", {"seller", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score", {"topn", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score", {"trend", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.market.score-blue-ocean", {"opportunity", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.product-edit.validate-params", {"context-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.product-edit.validate-params", {"file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.product-edit.validate-params", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.product-publish.merge-patch", {"output-file", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.product-publish.validate-patch", {"base", PathKind::InputFile, InputSize::JSON, kPathInlineJSON}},
    {"workflow.product-publish.validate-patch", {"patch", PathKind::InputFile, InputSize::JSON, kPathInlineJSON}},
    {"workflow.render-report", {"html-output", PathKind::OutputFile, InputSize::None, 0}},
    {"workflow.render-report", {.flag = "input", .size = InputSize::Text, .maxBytes = render::kMarkdownBudget.maxBytes}},
    {"workflow.rfq.detail", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.rfq.detail", {"run-root", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.rfq.quote-detail", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.rfq.quote-detail", {"run-root", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.rfq.quote-history", {"output-dir", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.rfq.search", {"json-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.rfq.search", {"run-root", PathKind::OutputDir, InputSize::None, 0}},
    {"workflow.rfq.search", {"spec-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.run", {.flag = "file", .size = InputSize::JSON, .maxBytes = cli::kMaxParamInputBytes}},
    {"workflow.wexo-product-find.compare", {"mcp-result-file", PathKind::InputFile, InputSize::JSON, kPathOwnCheck}},
    {"workflow.wexo-product-find.image-search", {"mcp-result-file", PathKind::InputFile, InputSize::JSON, kPathOwnCheck}},
    {"workflow.wexo-product-find.image-search", {"translation-map-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.wexo-product-find.link-search", {"mcp-result-file", PathKind::InputFile, InputSize::JSON, kPathOwnCheck}},
    {"workflow.wexo-product-find.link-search", {"translation-map-file", PathKind::InputFile, InputSize::JSON, 0}},
    {"workflow.wexo-product-find.text-search", {"mcp-result-file", PathKind::InputFile, InputSize::JSON, kPathOwnCheck}},
    {"workflow.wexo-product-find.text-search", {"translation-map-file", PathKind::InputFile, InputSize::JSON, 0}},
};

// The one flag name with rules of its own: pathFlagsOf adds it to a command that has no row for
// it, checkPathFlags checks it first, and checkOne gives it a different output check from the
// other output files. No row of the table uses this name.
constexpr std::string_view kOutputFlag = "output";

// These words are written as "path_kind" by annotatePathParam, so changing one changes the
// parameter description that readers get. The switch has no default, which lets a compiler warn
// when a new kind is not handled; the last return only serves a value outside the enumerators.
std::string_view kindName(PathKind kind) {
  switch (kind) {
    case PathKind::InputFile: return "input_file";
    case PathKind::InputDir: return "input_directory";
    case PathKind::OutputFile: return "output_file";
    case PathKind::OutputDir: return "output_directory";
  }
  return "input_file";
}

// Turns the size class of a row into its general limit, before pathFlagBound applies the row's own
// maxBytes. Stream is the one class written here with 0 bytes, which means no limit and must not
// be compared as if it were the smallest number.
pathutils::InputBound boundOf(InputSize size) {
  switch (size) {
    case InputSize::Text: return pathutils::kTextInput;
    case InputSize::Document: return pathutils::kDocumentInput;
    case InputSize::Image: return pathutils::kImageInput;
    case InputSize::Stream: return {0, "file"};  // no bound: read in pieces
    // None shares the JSON limit, so an input row that names no class is still bounded.
    // annotatePathParam makes the same choice when it describes such a row as "json".
    case InputSize::JSON:
    case InputSize::None: break;
  }
  return pathutils::kJSONInput;
}

// Gives the word written as "size_class". None has no word of its own; annotatePathParam replaces
// it with JSON before calling, so the empty result does not end up in a description.
std::string_view sizeName(InputSize size) {
  switch (size) {
    case InputSize::JSON: return "json";
    case InputSize::Text: return "text";
    case InputSize::Document: return "document";
    case InputSize::Image: return "image";
    case InputSize::Stream: return "stream";
    case InputSize::None: break;
  }
  return "";
}

// Tells absence apart from every other refusal, so that checkInputFile can let the first pass and
// still report the rest. An error that holds no InputRefusal gives false.
bool refusedAsMissing(const errors::Error& err) {
  const auto* refusal = errors::As<pathutils::InputRefusal>(err);
  return refusal != nullptr && refusal->kind == pathutils::InputRefusal::Kind::Missing;
}

// Works in three steps: a directory passes if the row allows one, then pathutils::CheckInputFile
// judges the path under the row's bound, and last a refusal for absence alone is dropped unless
// kPathMustExist is set. kPathMissingOk is not consulted here; it only affects what
// annotatePathParam writes.
std::expected<void, errors::Error> checkInputFile(const std::string& path, const PathFlagSpec& spec) {
  // Both options leave directories to the command, so they must pass before CheckInputFile judges
  // the path as a file. stat follows links, so a link to a directory counts as one; when stat
  // fails, the path goes on to the file check.
  if ((spec.options & (kPathFileOrDir | kPathDirNamedByCommand)) != 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  // The value inside the result is not used, only whether there is one. Taking the bound from
  // pathFlagBound keeps this check equal to the "max_bytes" that annotatePathParam describes.
  auto size = pathutils::CheckInputFile(path, {.bound = pathFlagBound(spec)});
  // Nothing there is the command's to answer: a step still pending, a
  // default, or its own wording of what is missing.
  if (size || ((spec.options & kPathMustExist) == 0 && refusedAsMissing(size.error()))) return {};
  return std::unexpected(size.error());
}

// An output file the writers cannot make: a directory is not replaced by a
// file, and a pipe or socket would hold the command until a reader comes, or
// refuse it. A device (the null device) takes the bytes as they come.
std::expected<void, errors::Error> checkOutputTarget(const std::string& path, const std::string& shown) {
  // This process's own stream takes the bytes as they come, whatever it is.
  if (auto abs = validate::AbsPath(path); abs && pathutils::OwnStreamDescriptor(validate::CleanPath(*abs))) return {};
  // stat and not lstat: what matters is the kind of thing a write through a link would reach.
  struct stat st {};
  // A path that does not exist yet is the normal case for an output and passes. Any other stat
  // failure passes here as well and is left for the write itself to report.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Three kinds are refused and everything else passes, so an existing regular file is accepted
  // and may be replaced, and a character device goes through too.
  if (!S_ISDIR(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return {};
  const bool dir = S_ISDIR(st.st_mode);
  // The reason is the same as for an output that names an input, so the subreason is what tells
  // the two apart: "output_path_unusable" here, "output_path_conflict" in refuseOutputOverInput.
  // Only the hint depends on whether the path is a directory.
  return std::unexpected(errors::NewValidation(
      fmt::format("{} {}: the path is {}, not a file to write", shown, path, pathutils::FileKindName(st.st_mode)),
      {errors::WithReason(frame::reasons::kInvalidParameterValue), errors::WithSubreason("output_path_unusable"),
       errors::WithHint(dir ? fmt::format("Name a file for {} (a new name inside that directory, or another "
                                          "path), then retry.",
                                          shown)
                            : fmt::format("Name a regular file for {}, not a pipe or socket, then retry.", shown))}));
}

// The path a given flag names, as the command will open it.
struct NamedPath {
  // The value after trimming, after a leading "@" was removed where the row allows one, and after
  // joining with a root flag. It can still be relative, and then counts from the working
  // directory.
  std::string value;
  // Stays empty when the value is absolute, when the row has no relativeTo, or when the root is
  // empty or ".". checkOne reads empty as "only the working directory applies".
  std::string namedRoot;  // absolute, when the value was taken below a root flag
};

// The file a value names under the forms `options` allows, if any.
std::optional<std::string> pathInValue(std::string value, unsigned options) {
  // Trimmed before any form is tested, so " - " is standard input and " @a.json" is still an "@"
  // form.
  value = strutil::Trim(value);
  if (value.empty()) return std::nullopt;
  // Only rows with kPathStdin give "-" this meaning. For the others it goes on as the name of a
  // file called "-".
  if ((options & kPathStdin) != 0 && value == "-") return std::nullopt;
  // The first character decides, without parsing. A file whose name really starts with a brace or
  // bracket has to be written with a directory in front, such as "./{a}.json".
  if ((options & kPathInlineJSON) != 0 && (value.starts_with('{') || value.starts_with('['))) return std::nullopt;
  // Here the "@" is optional: "@spec.json" and "spec.json" both give "spec.json". This differs
  // from kPathAtFile below, where the "@" is what makes the value a path.
  if ((options & kPathAtPrefix) != 0 && value.starts_with('@')) value = strutil::Trim(value.substr(1));
  // Without the "@" the value is the content itself, so there is no path to check: "@p.json" gives
  // "p.json", while "p.json" or {"a":1} gives nothing. A lone "@" names no file either.
  if ((options & kPathAtFile) != 0) {
    if (!value.starts_with('@')) return std::nullopt;
    value = strutil::Trim(value.substr(1));
    if (value.empty()) return std::nullopt;
  }
  return value;
}

// Shared by checkOne, filesRead and refuseOutputOverInput, so all three judge the same path for a
// flag. An empty result means there is nothing to check: the command lacks the flag, the user did
// not set it, or its value is one of the forms that name no file.
std::optional<NamedPath> namedPathOf(cobracmd::Command& cmd, const PathFlagSpec& spec) {
  cobracmd::Flag* f = cmd.LookupFlag(spec.flag);
  // Only a flag that was set is looked at, so a default path is never refused on behalf of a user
  // who did not type it. A missing flag is not an error: pathFlagsOf adds --output without asking
  // whether the command has it.
  if (f == nullptr || !f->Changed || !f->value) return std::nullopt;
  // A tool's own parameter of that name is a value sent on, not a path.
  if (!cli::businessParamNameForFlag(f).empty()) return std::nullopt;
  std::optional<std::string> value = pathInValue(f->value->String(), spec.options);
  if (!value) return std::nullopt;
  NamedPath out;
  // With "--workspace-root /w --plan plan.json" on workflow.business-data.compile-query, the plan
  // is checked as the join of "/w" and "plan.json". An absolute value ignores the root flag
  // altogether.
  if (!spec.relativeTo.empty() && !value->starts_with('/')) {
    cobracmd::Flag* root = cmd.LookupFlag(spec.relativeTo);
    // Unlike the path flag itself, the root is read whether or not it was set, so its default
    // takes part in the join as well.
    const std::string base = root != nullptr && root->value ? strutil::Trim(root->value->String()) : std::string();
    // An empty or "." root means the working directory, where a relative value already points.
    // Leaving the value alone also leaves namedRoot empty, so no second link check is made for it.
    if (!base.empty() && base != ".") {
      *value = pathutils::JoinPath(base, *value);
      // If the root cannot be made absolute, the joined value is still used; just the check
      // against the named root falls away.
      if (auto abs = validate::AbsPath(base); abs) out.namedRoot = *abs;
    }
  }
  out.value = std::move(*value);
  return out;
}

// Whether an output path names the input file: the same path once made
// absolute and clean, or the same file by device and inode (through a link,
// or a hard link).
bool sameFile(const std::string& output, const std::string& input) {
  // Comparing text first needs neither file to exist: "./in.json" and "in.json" match once both
  // are absolute and clean. If either conversion fails, the device and inode test below still
  // decides.
  auto a = validate::AbsPath(output);
  auto b = validate::AbsPath(input);
  if (a && b && validate::CleanPath(*a) == validate::CleanPath(*b)) return true;
  struct stat in {};
  // Past the textual match, only a regular input file counts. Reading from and writing to one
  // device, such as the null device, replaces no stored input and is no conflict.
  if (::stat(input.c_str(), &in) != 0 || !S_ISREG(in.st_mode)) return false;
  struct stat out {};
  // An output that does not exist yet fails stat and so cannot be the input. Both numbers are
  // needed, because inode numbers are unique only within one device.
  return ::stat(output.c_str(), &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino;
}

// A file the command reads, and the argument that names it as the refusal
// shows it ("--json-file", "<sheet_config>").
struct ReadFile {
  std::string shown;
  // For a table flag this is the joined path from namedPathOf; for the others it is the argument's
  // text without its "@", and either may be relative to the working directory.
  std::string path;
};

// Every file the command reads that its arguments name: the input files of
// its flag table, every flag marked as naming one (a parameter file, a
// parameter's "@file" form), and the positionals its contract marks.
std::vector<ReadFile> filesRead(cobracmd::Command& cmd, const std::vector<PathFlagSpec>& specs,
                                const cobracmd::Args& args) {
  std::vector<ReadFile> out;
  // Rows with kPathOwnCheck are included: the option takes a flag out of checkOne, but an output
  // written over that file would lose it all the same. Directories are skipped, since only files
  // are compared with the output.
  for (const PathFlagSpec& in : specs) {
    if (in.kind != PathKind::InputFile) continue;
    if (std::optional<NamedPath> source = namedPathOf(cmd, in)) {
      out.push_back({"--" + std::string(in.flag), std::move(source->value)});
    }
  }
  // Covers flags that have no table row, local and inherited. A flag that is both in the table and
  // marked gets two entries under the same shown name, which is harmless because the search in
  // refuseOutputOverInput stops at the first match.
  std::vector<cobracmd::Flag*> flags = cmd.LocalFlags();
  for (cobracmd::Flag* f : cmd.InheritedFlags()) flags.push_back(f);
  for (cobracmd::Flag* f : flags) {
    // The same rule as in namedPathOf: a flag left at its default names no file of the user's.
    if (!f->Changed || !f->value) continue;
    const auto marked = [f](std::string_view mark) { return std::ranges::find(f->Annotations, mark) != f->Annotations.end(); };
    std::optional<std::string> path;
    if (marked(cli::kFlagReadsFile)) {
      // With no options, the whole trimmed value is the path: "-" and a leading "@" have no
      // special meaning for a flag with this mark.
      path = pathInValue(f->value->String(), 0);
    } else if (marked(cli::kFlagReadsAtFile)) {
      // "@@x" is the text "@x", "@-" standard input; "@null" and "@empty" are values.
      const std::string text = f->value->String();
      // The length test leaves out a lone "@", which has no name after it. "@a.json" passes all
      // the tests and gives "a.json" below.
      if (text.size() > 1 && text.starts_with('@') && !text.starts_with("@@") && text != "@-" && text != "@null" &&
          text != "@empty") {
        path = text.substr(1);
      }
    }
    // Keeps an empty path out of the list, so that a flag naming no file is never compared with
    // the output.
    if (path && !path->empty()) out.push_back({"--" + f->Name, std::move(*path)});
  }
  // Without positionals there is nothing the contract could mark, so the lookup is skipped.
  if (args.empty()) return out;
  const ContractLookup contract = staticCommandContractFor(&cmd);
  // Arguments and contract entries are paired by position and the loop ends with the shorter of
  // the two: optional positionals not given are skipped, and so are arguments past the last one
  // the contract describes.
  for (std::size_t i = 0; i < contract.contract.Positionals.size() && i < args.size(); ++i) {
    const StaticPositionalArg& p = contract.contract.Positionals[i];
    if (p.Reads == PositionalRead::None) continue;
    // Where a positional may hold JSON directly, text that opens with a brace or bracket is
    // content and not a file. For the other reading kinds the same text is taken as a file name.
    const unsigned options = p.Reads == PositionalRead::FileOrInline ? unsigned{kPathInlineJSON} : 0U;
    // The positional is shown by its contract name in angle brackets, so a refusal can point at it
    // as clearly as at a flag.
    if (std::optional<std::string> path = pathInValue(args[i], options)) {
      out.push_back({"<" + p.Name + ">", std::move(*path)});
    }
  }
  return out;
}

// The answer file (--output) written over one of the command's own inputs
// would destroy what it reads: refused before anything runs. The subreason
// keeps the refusal itself from being written there.
std::expected<void, errors::Error> refuseOutputOverInput(cobracmd::Command& cmd,
                                                         const std::vector<PathFlagSpec>& specs,
                                                         const cobracmd::Args& args) {
  // Only --output is compared. pathFlagsOf makes sure the list has a spec for it, so the body runs
  // even for a command with no rows in the table; other output flags such as --out pass by here.
  for (const PathFlagSpec& out : specs) {
    if (out.kind != PathKind::OutputFile || out.flag != kOutputFlag) continue;
    // Can hold two paths: the command's own --output and the root's. Either one may receive an
    // answer or a failure, so both are compared with the inputs.
    std::vector<NamedPath> targets;
    if (std::optional<NamedPath> own = namedPathOf(cmd, out)) targets.push_back(std::move(*own));
    // A command's own --output without the short form leaves -o to the
    // root's, which its failure may be written to all the same.
    cobracmd::Flag* rootOutput = cmd.Root().PersistentFlags().Lookup(kOutputFlag);
    // The pointer comparison keeps one flag from being added twice: when the command has no
    // --output of its own, the lookup can lead to the root's flag, which was already handled
    // above.
    if (rootOutput != nullptr && rootOutput != cmd.LookupFlag(kOutputFlag) && rootOutput->Changed && rootOutput->value) {
      if (std::optional<std::string> value = pathInValue(rootOutput->value->String(), 0)) {
        // The root's value is not joined with any root flag, hence the empty namedRoot.
        targets.push_back({std::move(*value), {}});
      }
    }
    // Most of the work is in collecting the inputs, so it is done only once some output path is
    // known.
    if (targets.empty()) continue;
    const std::vector<ReadFile> sources = filesRead(cmd, specs, args);
    for (const NamedPath& t : targets) {
      // The first match is enough, since one conflict already refuses the run. The order of
      // filesRead therefore decides which input is named: table flags, then marked flags, then
      // positionals.
      const auto source = std::ranges::find_if(sources, [&t](const ReadFile& r) { return sameFile(t.value, r.path); });
      if (source == sources.end()) continue;
      const NamedPath* target = &t;
      const std::string outFlag = "--" + std::string(out.flag);
      const std::string& inFlag = source->shown;
      // For docs.read with "--file in.json --output in.json" the message starts "--output in.json
      // names the same file as --file in.json". The details carry both flags and the output path
      // separately, so a program need not take the sentence apart.
      return std::unexpected(errors::NewValidation(
          fmt::format("{} {} names the same file as {} {}: writing there would replace the command's own input",
                      outFlag, target->value, inFlag, source->path),
          {errors::WithReason(frame::reasons::kInvalidParameterValue), errors::WithSubreason("output_path_conflict"),
           errors::WithDetails(nlohmann::ordered_json{{"flag", outFlag}, {"input_flag", inFlag},
                                                      {"path", target->value}}),
           errors::WithHint(fmt::format("Name another file for {} than the {} it reads (or leave {} out), then "
                                        "retry; {} is left as it was.",
                                        outFlag, inFlag, outFlag, inFlag))}));
    }
  }
  return {};
}

// Success without any test when the flag names no path. Otherwise an output is first tied to the
// root it belongs under, and then the kind of the row picks the check. This has effects beyond its
// answer: it registers the output with GuardCheckedOutput and, for --output, removes files left by
// earlier runs.
std::expected<void, errors::Error> checkOne(cobracmd::Command& cmd, const PathFlagSpec& spec) {
  const std::optional<NamedPath> named = namedPathOf(cmd, spec);
  if (!named) return {};
  const std::string& value = named->value;
  const std::string& namedRoot = named->namedRoot;
  const std::string shown = "--" + std::string(spec.flag);
  // Inputs skip this block: the link rules protect places the command creates or replaces, not
  // places it reads.
  if (spec.kind == PathKind::OutputFile || spec.kind == PathKind::OutputDir) {
    // No link below the root the value was named under either.
    if (!namedRoot.empty()) {
      // This comes in addition to the working-directory check further down. A root such as "/data"
      // may lie outside the working directory, so links under it need a check that starts from
      // that root.
      if (auto ok = validate::RefuseLinksBelow(namedRoot, value, shown); !ok) return ok;
    }
    // What the check passes is what the command's writers create: they
    // reach it from the root it was checked below (the working directory,
    // unless it lies only below the named root) without following a link
    // swapped in afterwards.
    if (auto abs = validate::AbsPath(value); abs) {
      auto wd = validate::AbsPath(".");
      // The slash added to the prefix keeps a neighbour out: with the working directory "/w",
      // "/w/out" is below it and "/w2/out" is not. "/" is handled apart because adding a slash
      // would give "//", which no clean absolute path starts with. The working directory itself
      // does not count as below.
      const bool belowWd = wd && (*wd == "/" || abs->starts_with(*wd + "/"));
      // For example, with working directory "/w", "--workspace-root /data" and "--output-dir out",
      // the absolute path lies under "/data" and not under "/w", so "/data" is handed over as the
      // root. Below the working directory the argument is empty.
      pathutils::GuardCheckedOutput(*abs, belowWd ? std::string() : namedRoot);
    }
  }
  switch (spec.kind) {
    case PathKind::InputFile: return checkInputFile(value, spec);
    case PathKind::InputDir:
      // Only kPathMustExist makes absence a refusal here. An input directory without it goes on to
      // the command, whether or not its row also has kPathMissingOk.
      return pathutils::CheckDirectoryPath(value, /*mustExist=*/(spec.options & kPathMustExist) != 0);
    case PathKind::OutputFile: {
      // The file given to --output is written by the shared answer path and not by one command,
      // which is why it gets the stricter named check and the clean-up, while other output files
      // get the link check alone.
      if (spec.flag == kOutputFlag) {
        auto checked = validate::SafeOutputPathForFlag(value, shown);
        if (!checked) return std::unexpected(checked.error());
        // A run killed while it wrote there left its temporaries: no live
        // writer holds them, so they go before this run writes.
        if (!pathutils::OwnStreamDescriptor(*checked)) {
          // Looks through the whole directory that holds the output, so the prefix is what
          // separates these leftovers from unrelated files there. The second call is given the
          // output path itself.
          pathutils::RemoveAbandonedPrefixedTemporaries(pathutils::SlashDir(*checked), ".sellbox-output-");
          pathutils::RemoveAbandonedWriterFiles(*checked);
        }
      } else if (auto ok = validate::RefuseLinksBelowWorkingDir(value, shown); !ok) {
        // The failed result can be returned as it stands, because both functions have the same
        // void result type.
        return ok;
      }
      // With either option a directory is an acceptable value, and checkOutputTarget would refuse
      // one.
      if ((spec.options & (kPathFileOrDir | kPathDirNamedByCommand)) != 0) return {};
      // Runs last, so a path with a forbidden link is reported as that, before anything is said
      // about the kind of file it leads to.
      return checkOutputTarget(value, shown);
    }
    case PathKind::OutputDir: {
      // Links are refused before the directory is examined, so the later check never judges a
      // place reached through a link the rules forbid.
      if (auto ok = validate::RefuseLinksBelowWorkingDir(value, shown); !ok) return ok;
      // Absence passes because a command may create its output directory. For an input directory
      // the row's options decide this instead.
      return pathutils::CheckDirectoryPath(value, /*mustExist=*/false);
    }
  }
  // Each kind returns inside the switch, so this serves only a value outside the enumerators.
  return {};
}

}  // namespace

// Combines the limit of the size class with the row's own, and the lower one wins, so a row can
// tighten its class but not widen it. If a class allowed 1000 bytes, a row with 4000 would still
// get 1000 and a row with 400 would get 400. The label stays that of the class.
pathutils::InputBound pathFlagBound(const PathFlagSpec& spec) {
  pathutils::InputBound bound = boundOf(spec.size);
  // Zero means "no limit" on both sides: a row without maxBytes changes nothing, and a class
  // without a limit takes the row's number whatever it is. A plain minimum of the two would turn
  // either zero into the result.
  if (spec.maxBytes > 0 && (bound.maxBytes == 0 || spec.maxBytes < bound.maxBytes)) bound.maxBytes = spec.maxBytes;
  return bound;
}

// Lets a command read a file under the very limit it was checked against. A path and flag that
// match no row give the JSON bound without any error, so a misspelled name goes unnoticed and may
// apply the wrong limit.
pathutils::InputBound pathFlagBound(std::string_view path, std::string_view flag) {
  const PathFlagSpec* spec = pathFlagOf(path, flag);
  return spec != nullptr ? pathFlagBound(*spec) : pathutils::kJSONInput;
}

// Returns copies in table order, found by scanning the whole table, so rows of one command need
// not stand together. The result is never empty: a command without rows still gets --output.
std::vector<PathFlagSpec> pathFlagsOf(std::string_view path) {
  std::vector<PathFlagSpec> out;
  for (const PathFlagEntry& e : kPathFlags)
    if (e.command == path) out.push_back(e.spec);
  // The flag is added only when no row describes it, so a command that needs other rules for its
  // --output can have a row and that row is used alone.
  if (std::ranges::none_of(out, [](const PathFlagSpec& s) { return s.flag == kOutputFlag; })) {
    out.push_back({kOutputFlag, PathKind::OutputFile});
  }
  return out;
}

// The result points into the constant table or at the constant below, so it stays valid for the
// whole run and must not be freed. Null means the flag is not known as a path flag. Rows are tried
// first, so a command's own --output row would win over the general one.
const PathFlagSpec* pathFlagOf(std::string_view path, std::string_view flag) {
  for (const PathFlagEntry& e : kPathFlags)
    if (e.command == path && e.spec.flag == flag) return &e.spec;
  // Static because its address is returned. The path plays no part in this fallback, so --output
  // is found even for a command the table does not know.
  static constexpr PathFlagSpec kOutput{kOutputFlag, PathKind::OutputFile};
  return flag == kOutputFlag ? &kOutput : nullptr;
}

// Adds to the parameter's description only what the row gives reason to say, so a missing key
// means there is nothing special. For --params of collect it writes "path_kind" as "input_file",
// "size_class" as "json", a "max_bytes" and "accepts" with "@file". Existing keys of the same
// names are overwritten.
void annotatePathParam(nlohmann::ordered_json& param, const PathFlagSpec& spec) {
  param["path_kind"] = kindName(spec.kind);
  if (spec.kind == PathKind::InputFile) {
    // The same function as in checkInputFile, so the limit described is the limit enforced,
    // including a row's tighter maxBytes.
    const pathutils::InputBound bound = pathFlagBound(spec);
    param["size_class"] = sizeName(spec.size == InputSize::None ? InputSize::JSON : spec.size);
    // Left out for a class without a limit, since a written 0 would read as "no bytes allowed".
    // The --path flag of file.inspect is such a case.
    if (bound.maxBytes > 0) param["max_bytes"] = bound.maxBytes;
  }
  // Lists the forms a value can take besides a plain path. The array is attached only if it has
  // entries.
  nlohmann::ordered_json accepts = nlohmann::ordered_json::array();
  if ((spec.options & kPathStdin) != 0) accepts.push_back("-");
  // Both "@" options get the same word, though they differ in use: with kPathAtPrefix a bare path
  // works too, while with kPathAtFile a value without "@" is content.
  if ((spec.options & (kPathAtFile | kPathAtPrefix)) != 0) accepts.push_back("@file");
  if ((spec.options & kPathInlineJSON) != 0) accepts.push_back("inline_json");
  if ((spec.options & kPathFileOrDir) != 0) accepts.push_back("directory");
  if (!accepts.empty()) param["accepts"] = std::move(accepts);
  if ((spec.options & kPathMissingOk) != 0) param["missing"] = "answered_by_command";
  // Written after the line above, so if a row had both options, "refused" would be what remains,
  // in line with checkInputFile, where kPathMustExist decides.
  if ((spec.options & kPathMustExist) != 0) param["missing"] = "refused";
  if ((spec.options & kPathDirNamedByCommand) != 0) param["directory"] = "answered_by_command";
  if (!spec.relativeTo.empty()) param["relative_to"] = "--" + std::string(spec.relativeTo);
  // Marks the flags that checkPathFlags passes over, so a reader knows that a refusal for them
  // comes from the command while it runs.
  if ((spec.options & kPathOwnCheck) != 0) param["checked_by"] = "command";
}

namespace {

// A refusal of an input path names, after its cause, the flag and the
// command that gave it: "the path is a directory" alone does not say which of
// several paths, or where it was passed.
errors::Error namingFlag(cobracmd::Command& cmd, const PathFlagSpec& spec, const errors::Error& err) {
  // Output refusals come back unchanged: the checks for them are handed the shown flag and can
  // name it themselves, whereas the input checks are given no flag name.
  if (spec.kind != PathKind::InputFile && spec.kind != PathKind::InputDir) return err;
  errors::Error inner = err.FindError();
  // An error with no structured part has no message field to extend, so it is passed on untouched.
  if (!inner) return err;
  const std::string shown = "--" + std::string(spec.flag);
  // Changes a copy, which leaves the error passed in as it was. Reason, subreason and hint travel
  // with the copy, so only the message differs.
  errors::Structured copy = *inner.Self();
  // Keeps a message that already names the flag from naming it twice.
  if (strutil::Contains(copy.Message, shown)) return err;
  const std::string command = cmd.CommandPath();
  // For --file, "the path is a directory" becomes that text followed by "(the --file of", the
  // command's path and a closing bracket.
  copy.Message = fmt::format("{} (the {} of {})", copy.Message, shown, command);
  return errors::FromStructured(std::move(copy));
}

}  // namespace

// Must run after the flags are parsed and before the command starts. It stops at the first
// refusal, so one problem is reported at a time. The conflict test comes first, then --output,
// then the other flags in table order.
std::expected<void, errors::Error> checkPathFlags(cobracmd::Command& cmd, const cobracmd::Args& args) {
  const std::string path = staticCommandPath(&cmd);
  const std::vector<PathFlagSpec> specs = pathFlagsOf(path);
  // Has to come before any checkOne call, because checking --output already removes leftover files
  // next to the target; with this order nothing on disk is touched when the output turns out to be
  // an input.
  if (auto apart = refuseOutputOverInput(cmd, specs, args); !apart) return apart;
  // --output first: every refusal is written there too, so an unusable one
  // must be the refusal named.
  for (const bool outputPass : {true, false}) {
    for (const PathFlagSpec& spec : specs) {
      // The second test splits the specs between the two passes: the first takes only --output and
      // the second everything else, so no spec is checked twice. Rows with kPathOwnCheck are
      // skipped in both and are left to the command.
      if ((spec.options & kPathOwnCheck) != 0 || (spec.flag == kOutputFlag) != outputPass) continue;
      // The flag and command are added here, in one place, because checkInputFile and
      // CheckDirectoryPath know only the path they were given.
      if (auto ok = checkOne(cmd, spec); !ok) return std::unexpected(namingFlag(cmd, spec, ok.error()));
    }
  }
  return {};
}

}  // namespace sellbox::app
