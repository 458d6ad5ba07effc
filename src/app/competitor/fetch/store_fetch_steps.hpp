// Steps the two per-store fetch commands share around their requests: the
// completion and reuse of an earlier fetch in the output directory, the
// request directory, and the staged status file that lives only while the
// summary is built.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/infer_category_cmd.hpp"
#include "app/competitor/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

struct competitorStoreFetchReuse {
  std::string label;  // "shop_product", "customer profile": the messages' subject
  // The stored fetch's payload when reusable, nullopt when it must be
  // fetched again, an error when inconsistent.
  std::function<std::expected<std::optional<nlohmann::ordered_json>, errors::Error>()> existing;
  // Whether the stored status holds a failed row.
  std::function<std::expected<bool, errors::Error>()> hasFailedRows;
};

struct competitorStoreFetchReuseOutcome {
  bool printed = false;          // a reused payload went out; the command is done
  bool replaceExisting = false;  // the next publication may overwrite the stored artifacts
};

// Completes an interrupted publication of `transaction`, then prints a
// reusable earlier fetch, or tells whether the fresh one may replace it.
[[nodiscard]] std::expected<competitorStoreFetchReuseOutcome, errors::Error> reuseCompetitorStoreFetch(
    cobracmd::Command& cmd, const ctx::Context& context, const std::string& outputDir, std::string_view transaction,
    const competitorFetchBinding& binding, const std::vector<std::string>& artifacts,
    const competitorStoreFetchReuse& reuse);

// The last step before a fetch's first remote call: its targets checked
// and its output directory made (preflightCompetitorFetchTargets), then the
// catalog and its runner loaded.
[[nodiscard]] std::expected<competitorFetchCatalog, errors::Error> loadCompetitorFetchCatalogForTargets(
    const ctx::Context& context, const competitorFetchCatalogLoader& loader, const std::string& outputDir,
    const std::vector<std::string>& targets);

// Whether some request answered: no error and at least one byte.
[[nodiscard]] bool competitorFetchInvocationsAnswered(const std::vector<competitorFetchInvocationResult>& results);

// The request directory "mcp-requests" of the output directory, mode 0700.
[[nodiscard]] std::expected<void, errors::Error> createCompetitorFetchRequestDir(const std::string& outputDir);

// Removes the file when it goes out of scope.
class competitorFetchTemporaryFile {
 public:
  explicit competitorFetchTemporaryFile(std::string path) : path_(std::move(path)) {}
  competitorFetchTemporaryFile(const competitorFetchTemporaryFile&) = delete;
  competitorFetchTemporaryFile& operator=(const competitorFetchTemporaryFile&) = delete;
  ~competitorFetchTemporaryFile();

 private:
  std::string path_;
};

}  // namespace sellbox::app::competitor
