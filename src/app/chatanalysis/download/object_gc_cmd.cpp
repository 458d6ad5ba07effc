// `sellbox workflow chat-analysis object-gc`: removes expired hourly
// (open-tail) object files of the download store, one at a time under the
// key's lock; daily objects are never touched. Dry run by default.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/download_input.hpp"
#include "app/chatanalysis/download/download_read.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "objectstore/durable_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "chatdownload/cleanup.hpp"
#include "chatdownload/shared/request.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace ogcCA = chatdownload;
using OgcJSON = jsonstrict::Value;

struct OgcOptions {
  std::string OutputDir;
  std::string DownloadNamespace;
  std::string StorageScope = "tarvo-session";
  std::string HourlyTTL = "24h";
  bool DryRun = true;
};

errors::Error ogcInvalid(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

std::expected<std::chrono::nanoseconds, errors::Error> ogcParseTTL(const std::string& text) {
  auto ttl = cobracmd::ParseDuration(text);
  if (!ttl) return std::unexpected(ogcInvalid("invalid --hourly-ttl " + strutil::Quote(text) + ": " + ttl.error().Text()));
  if (ttl->count() <= 0) return std::unexpected(ogcInvalid("--hourly-ttl must be positive"));
  return *ttl;
}

OgcJSON ogcItemJSON(const ogcCA::ObjectGCItem& item) {
  OgcJSON out = OgcJSON::object();
  out["logicalKey"] = item.LogicalKey;
  out["objectKind"] = item.ObjectKind;
  out["leafType"] = item.LeafType;
  out["age"] = static_cast<std::int64_t>(item.Age.count());
  out["action"] = item.Action;
  if (!item.Error.empty()) out["error"] = item.Error;
  return out;
}

OgcJSON ogcPayload(const ogcCA::ObjectGCResult& result, bool dryRun) {
  OgcJSON details = OgcJSON::array();
  for (const auto& item : result.Details) details.push_back(ogcItemJSON(item));
  OgcJSON payload = OgcJSON::object();
  payload["scanned"] = result.Scanned;
  payload["removed"] = result.Removed;
  payload["skipped"] = result.Skipped;
  payload["errors"] = result.Errors;
  payload["dryRun"] = dryRun;
  payload["details"] = std::move(details);
  return payload;
}

}  // namespace

std::expected<std::string, errors::Error> resolveObjectGCStorePath(const ctx::Context& context,
                                                                  std::string_view storageScope,
                                                                  std::string_view outputDir,
                                                                  std::string_view downloadNamespace,
                                                                  bool outputDirChanged, bool storageScopeChanged) {
  if (storageScopeChanged && outputDirChanged) {
    return std::unexpected(errors::NewValidation("--storage-scope and --output-dir are mutually exclusive",
                                                 {errors::WithReason(reasons::kInvalidFlagCombination)}));
  }
  if (outputDirChanged) {
    if (strutil::TrimSpace(outputDir).empty()) return std::unexpected(ogcInvalid("--output-dir must not be empty"));
    auto location = resolveStoreRoot("", outputDir, downloadNamespace);
    if (!location) return std::unexpected(location.error());
    return location->StoreRoot;
  }
  const std::string_view scope = strutil::TrimSpace(storageScope);
  if (!scope.empty() && scope != "tarvo-session") {
    return std::unexpected(ogcInvalid("--storage-scope only accepts tarvo-session"));
  }
  const auto& factory = newChatAnalysisSessionResolver();
  std::shared_ptr<const tarvostorage::Resolver> resolver = factory ? factory() : nullptr;
  if (!resolver) {
    return std::unexpected(sessionStorageError(errors::NewInternal("chat-analysis session resolver is unavailable")));
  }
  auto resolved = resolver->Resolve(context, ogcCA::kDefaultDomain);
  if (!resolved) return std::unexpected(sessionStorageError(resolved.error()));
  return resolved->StorageRoot;
}

std::unique_ptr<cobracmd::Command> newChatAnalysisObjectGCCommand() {
  auto cmd = cobracmd::NewCommand(
      "object-gc", "GC expired hourly (open-tail) object files from the download store",
      "Enumerates object files in the download store, identifies hourly (open-tail)\n"
      "leaves older than the configured TTL, and removes them under flock.\n"
      "Daily (closed-day) objects are always preserved.\n"
      "\n"
      "By default operates in dry-run mode; pass --dry-run=false to actually delete.",
      cobracmd::ArbitraryArgs());
  auto values = std::make_shared<OgcOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->OutputDir, flagnames::kFlagOutputDir, "", "",
              "Parent directory for dev/smoke/CI; omit to use the Tarvo session store");
  f.StringVar(&values->DownloadNamespace, flagnames::kFlagDownloadNamespace, "", "",
              "数据类型子目录(如 chat-analysis),仅与 --output-dir 搭配");
  f.StringVar(&values->StorageScope, flagnames::kFlagStorageScope, "", "tarvo-session",
              "Storage scope: tarvo-session (default) resolves the current Tarvo session storage");
  f.StringVar(&values->HourlyTTL, "hourly-ttl", "", "24h", "TTL for hourly (open-tail) objects");
  f.BoolVar(&values->DryRun, flagnames::kFlagDryRun, "", true,
            "Report what would be removed without deleting; pass --dry-run=false to delete");
  registerOutputFlagsWithDefault(*cmd, "json");

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Mutating = true;
    contract.Idempotent = true;
    contract.ExampleNeeds = std::string(kDesktopSessionExampleNeeds);
    contract.OutputFields = {
        {"scanned", "integer", "Total objects inspected"},
        {"removed", "integer", "Objects removed (or would-remove in dry-run)"},
        {"skipped", "integer", "Objects skipped (daily, within TTL, or lock held)"},
        {"errors", "integer", "Objects that failed to stat or remove"},
        {"dryRun", "boolean", "Whether this was a dry-run"},
        {"details", "array", "Per-object disposition details"},
    };
    return contract;
  });

  cmd->Run = [values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    const ctx::Context context = cli::CommandContext();
    const cobracmd::Flag* outputFlag = c.Flags().Lookup(flagnames::kFlagOutputDir);
    const cobracmd::Flag* scopeFlag = c.Flags().Lookup(flagnames::kFlagStorageScope);
    auto root = resolveObjectGCStorePath(context, values->StorageScope, values->OutputDir, values->DownloadNamespace,
                                         outputFlag != nullptr && outputFlag->Changed,
                                         scopeFlag != nullptr && scopeFlag->Changed);
    if (!root) return std::unexpected(root.error());
    auto ttl = ogcParseTTL(values->HourlyTTL);
    if (!ttl) return std::unexpected(ttl.error());
    // No download has made the store yet: nothing to collect, and a sweep
    // must not create it.
    std::error_code missing;
    if (!std::filesystem::exists(*root, missing) && !missing) {
      ogcCA::ObjectGCResult none;
      none.DryRun = values->DryRun;
      return writeChatAnalysisWorkflowResult(c, ogcPayload(none, values->DryRun), nullptr);
    }
    auto store = objectstore::NewDurableObjectStore(*root, objectcontract::DefaultResourceLimits());
    if (!store) return std::unexpected(errors::Wrapf("open object store", store.error()));
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto swept = ogcCA::RunObjectGC(&context, store->get(), *ttl, values->DryRun,
                                    ogcCA::LaunchInstant{now.time_since_epoch()});
    // Removals are already final; a close failure cannot undo or hide them.
    (void)(*store)->Close();
    if (!swept) return std::unexpected(swept.error().Err);
    return writeChatAnalysisWorkflowResult(c, ogcPayload(*swept, values->DryRun), nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
