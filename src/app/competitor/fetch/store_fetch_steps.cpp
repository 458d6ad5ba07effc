#include "app/competitor/fetch/store_fetch_steps.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/competitor/command_errors.hpp"
#include "app/competitor/fetch/fetch_reuse.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/reasons.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::competitor {

std::expected<competitorStoreFetchReuseOutcome, errors::Error> reuseCompetitorStoreFetch(
    cobracmd::Command& cmd, const ctx::Context& context, const std::string& outputDir, std::string_view transaction,
    const competitorFetchBinding& binding, const std::vector<std::string>& artifacts,
    const competitorStoreFetchReuse& reuse) {
  auto print = [&cmd](const nlohmann::ordered_json& payload) -> std::expected<competitorStoreFetchReuseOutcome, errors::Error> {
    if (auto ok = writeSuccessEnvelopeJSONWithMeta(&cmd, payload, nullptr); !ok) return std::unexpected(ok.error());
    return competitorStoreFetchReuseOutcome{true, false};
  };
  auto recovered = recoverCompetitorFetchTransaction(context, outputDir, transaction, binding, artifacts);
  if (!recovered) {
    return std::unexpected(competitorAnalysisValidationError(fmt::format("recover {} fetch", reuse.label),
                                                             reasons::kInvalidData, recovered.error().Text()));
  }
  if (*recovered) {
    auto readBack = [&reuse](std::string hint) {
      return errors::NewInternal(fmt::format("read recovered {} fetch", reuse.label),
                                 {errors::WithReason(reasons::kInvalidData), errors::WithHint(std::move(hint))});
    };
    auto payload = reuse.existing();
    if (!payload) return std::unexpected(readBack(payload.error().Text()));
    if (*payload) return print(**payload);
    auto failed = reuse.hasFailedRows();
    if (!failed) return std::unexpected(readBack(failed.error().Text()));
    if (!*failed) return std::unexpected(readBack("recovered artifacts are incomplete"));
  }
  auto payload = reuse.existing();
  if (!payload) {
    return std::unexpected(competitorAnalysisValidationError(fmt::format("validate existing {} fetch", reuse.label),
                                                             reasons::kInvalidData, payload.error().Text()));
  }
  if (*payload) return print(**payload);
  auto failed = reuse.hasFailedRows();
  if (!failed) {
    return std::unexpected(competitorAnalysisValidationError(fmt::format("inspect partial {} fetch", reuse.label),
                                                             reasons::kInvalidData, failed.error().Text()));
  }
  return competitorStoreFetchReuseOutcome{false, *failed};
}

std::expected<competitorFetchCatalog, errors::Error> loadCompetitorFetchCatalogForTargets(
    const ctx::Context& context, const competitorFetchCatalogLoader& loader, const std::string& outputDir,
    const std::vector<std::string>& targets) {
  if (auto ok = preflightCompetitorFetchTargets(outputDir, targets); !ok) return std::unexpected(ok.error());
  if (!loader) return std::unexpected(errors::New("competitor-analysis tool catalog is not available"));
  auto loaded = loader(context);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->Runner) return std::unexpected(errors::New("competitor-analysis tool runner is not available"));
  return loaded;
}

bool competitorFetchInvocationsAnswered(const std::vector<competitorFetchInvocationResult>& results) {
  for (const competitorFetchInvocationResult& r : results) {
    if (!r.Err && !r.Raw.empty()) return true;
  }
  return false;
}

std::expected<void, errors::Error> createCompetitorFetchRequestDir(const std::string& outputDir) {
  const std::string dir = outputDir + "/mcp-requests";
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(errors::New(fmt::format("mkdir {}: {}", dir, std::strerror(errno))));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(errors::New(fmt::format("{} is not a directory", dir)));
  }
  return {};
}

competitorFetchTemporaryFile::~competitorFetchTemporaryFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace sellbox::app::competitor
