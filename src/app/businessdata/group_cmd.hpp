// `sellbox workflow business-data`: the group through which an agent answers
// a seller's business questions from the host's local store data, the
// records its commands share and the strict reader of its JSON inputs.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "executor/fwd.hpp"
#include "storeengine/planner_deps.hpp"
#include "errors/error.hpp"

namespace sellbox::app::businessdata {

// The namespace of the host store every business-data plan is bound to.
inline constexpr std::string_view kNamespace = "veltrix_store_business_v3";
inline constexpr std::string_view kWorkflowName = "business-data";
inline constexpr std::string_view kDefaultPlanDir = ".sellbox_tmp/business-data/current";
inline constexpr std::string_view kDefaultPrepareDir = ".sellbox_tmp/business-data/prepare";
inline constexpr std::string_view kDefaultReportDir = ".sellbox_tmp/business-data/report";
inline constexpr std::string_view kDefaultQueryDir = ".sellbox_tmp/business-data/query";

// What the workflow group hands the group, passed on to the subcommands
// unchanged. `planner` is used by prepare; `now` dates a plan without
// --as-of (empty: the planner's clock, then the system clock).
struct GroupDeps {
  storeengine::LocalStoreAnalyticsPlannerDeps planner;
  std::function<std::chrono::system_clock::time_point()> now;
  // What prepare-report loads the catalog session from: the invocation's
  // catalog cache (may be null), global flags (null: no remote calls) and
  // runner. Tests replace `runner` to see every call.
  std::shared_ptr<cache::Store> store;
  GlobalFlags* flags = nullptr;
  std::shared_ptr<executor::Runner> runner;
};

// The invocation's clock: `now`, then the planner's, then the system clock.
[[nodiscard]] std::chrono::system_clock::time_point nowFrom(const GroupDeps& deps);

// The group as the workflow group attaches it: planner dependencies with
// the catalog source runtime of the invocation's store, flags and runner.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataWorkflowCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataWorkflowCommandWithDeps(
    const GroupDeps& deps);

// The subcommands of this file's slice.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataCatalogCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataPlanCommand(const GroupDeps& deps);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBusinessDataPrepareCommand(const GroupDeps& deps);

// A validation error with reason invalid_parameter_value and `subreason`.
[[nodiscard]] errors::Error invalidBusinessDataParameter(std::string message, std::string subreason);

// The trimmed --plan when set; else the directory of the trimmed --query
// ("/" the only separator) joined with "plan.json"; else an error
// (prepare_plan_missing).
[[nodiscard]] std::expected<std::string, errors::Error> preparePlanPath(std::string_view plan,
                                                                                   std::string_view query);

// Fills a record from one decoded JSON value; it refuses keys the record
// does not declare (refuseUnknownKeys helps).
using JSONFiller = std::function<std::expected<void, errors::Error>(const nlohmann::ordered_json&)>;

// The strict reader of the group's JSON input files: the whole file,
// normalised to UTF-8 (byte-order mark dropped, UTF-16 recognised, GB18030
// only under a GB18030/GBK locale), exactly one JSON value handed to `fill`,
// nothing but white space after it. Errors are plain:
//   read business-data JSON "<path>": <cause>
//   decode business-data JSON "<path>": <cause>
//   decode business-data JSON "<path>": trailing JSON
[[nodiscard]] std::expected<void, errors::Error> decodeBusinessDataJSONFile(const std::string& path,
                                                                            const JSONFiller& fill);

// decodeBusinessDataJSONFile with the record `decode` makes of the value.
template <class T>
[[nodiscard]] std::expected<T, errors::Error> decodeBusinessDataJSONFileAs(
    const std::string& path, std::expected<T, errors::Error> (*decode)(const nlohmann::ordered_json&)) {
  T out;
  auto decoded = decodeBusinessDataJSONFile(path, [&](const nlohmann::ordered_json& value)
                                                      -> std::expected<void, errors::Error> {
    auto record = decode(value);
    if (!record) return std::unexpected(record.error());
    out = std::move(*record);
    return {};
  });
  if (!decoded) return std::unexpected(decoded.error());
  return out;
}

// Fails with `unknown field "<key>"` for the first key of the object that is
// not in `allowed`; a value that is not an object fails too.
[[nodiscard]] std::expected<void, errors::Error> refuseUnknownKeys(
    const nlohmann::ordered_json& object, std::initializer_list<std::string_view> allowed);

// The string member `key` into `out`, which is left as it is when the member
// is absent or null; another type fails with "field <key> must be a string".
[[nodiscard]] std::expected<void, errors::Error> readBusinessDataText(const nlohmann::ordered_json& object,
                                                                      const char* key, std::string& out);

}  // namespace sellbox::app::businessdata
