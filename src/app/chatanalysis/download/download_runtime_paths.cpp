// Where a download store lies: an explicit --store-root, or the `download`
// directory (optionally one namespace below it) of an output root.
#include <filesystem>
#include <string>

#include "app/chatanalysis/download/download_input.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

std::string dlrpParent(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::string dlrpBase(const std::string& path) { return std::filesystem::path(path).filename().string(); }

errors::Error dlrpInvalid(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

}  // namespace

std::expected<void, errors::Error> validateDownloadNamespace(std::string_view downloadNamespace) {
  const bool safe = !downloadNamespace.empty() && !strutil::Untrimmed(downloadNamespace) &&
                    downloadNamespace != "." && downloadNamespace.find('/') == std::string_view::npos &&
                    downloadNamespace.find('\\') == std::string_view::npos &&
                    downloadNamespace.find("..") == std::string_view::npos;
  if (!safe) return std::unexpected(dlrpInvalid("--download-namespace must be a single safe path segment"));
  return {};
}

std::expected<DownloadStoreLocation, errors::Error> resolveDownloadRuntimePaths(
    std::string_view outputDir, std::string_view downloadNamespace) {
  std::string output = strutil::Trim(outputDir);
  if (output.empty()) output = "data";
  // The store opens its directories without following links; refusing a
  // planted link here names it as the output path it is, before any work
  // (checked as given: the safe form has its links resolved).
  std::filesystem::path given = std::filesystem::path(output) / "download" / strutil::Trim(downloadNamespace);
  for (const char* part : {"ready", "runs", "staging", "indexes", "locks", "objects"}) {
    SELLBOX_TRY(checkOutputPath((given / part).string()));
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string root, validate::SafeOutputPathForFlag(output, "--output-dir"));
  root = validate::CleanPath(root);
  // The flag names the parent of the store; pointing it at the store itself
  // would nest a second store inside the first.
  if (dlrpBase(root) == "download") {
    return std::unexpected(dlrpInvalid("--output-dir must point to the output root, not its download store"));
  }
  std::string store = (std::filesystem::path(root) / "download").string();
  const std::string ns = strutil::Trim(downloadNamespace);
  if (!ns.empty()) {
    SELLBOX_TRY(validateDownloadNamespace(ns));
    store = (std::filesystem::path(store) / ns).string();
  }
  return DownloadStoreLocation{root, store};
}

std::expected<DownloadStoreLocation, errors::Error> resolveStoreRoot(std::string_view storeRoot,
                                                                                 std::string_view outputDir,
                                                                                 std::string_view downloadNamespace) {
  const std::string explicitRoot = strutil::Trim(storeRoot);
  if (!explicitRoot.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(std::string root, validate::SafeOutputPathForFlag(explicitRoot, "--store-root"));
    root = validate::CleanPath(root);
    // A file, pipe or impossible name there is the caller's mistake, refused
    // before any store code tries to open it.
    SELLBOX_TRY(pathutils::CheckDirectoryPath(root, /*mustExist=*/false,
                                              "Point --store-root at a download store directory, then retry."));
    return DownloadStoreLocation{dlrpParent(root), root};
  }
  return resolveDownloadRuntimePaths(outputDir, downloadNamespace);
}

void addChatAnalysisStoreRootFlags(cobracmd::FlagSet& flags, std::string* outputDir, std::string* downloadNamespace,
                                   std::string* storeRoot) {
  flags.StringVar(outputDir, flagnames::kFlagOutputDir, "", "data",
                  "Parent directory containing the download/ runtime store");
  flags.StringVar(downloadNamespace, flagnames::kFlagDownloadNamespace, "", "",
                  "数据类型子目录(如 chat_analysis),置于 download/ 下;为空时直接用 download/");
  flags.StringVar(storeRoot, flagnames::kFlagStoreRoot, "", "",
                  "Direct path to runtime store (alternative to --output-dir + --download-namespace)");
}

}  // namespace sellbox::app::chatanalysis
