/*
 * Builds the business-data command tree and holds helpers its subcommands share.
 * newBusinessDataWorkflowCommand turns the invocation's inputs into a GroupDeps, and
 * newBusinessDataWorkflowCommandWithDeps hands that record to the subcommands that take one.
 * finishBusinessDataCommand gives a command its output flags, contract and handler. JSON input
 * goes through decodeBusinessDataJSONFile, which calls the record's filler only once the text has
 * parsed as a single value; the filler can then use refuseUnknownKeys and readBusinessDataText.
 */
#include "app/businessdata/group_cmd.hpp"

#include "app/businessdata/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/sources/source_invoker.hpp"
#include "storeengine/sources/source_request.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cobracmd/command.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

// The directory part of a "/"-separated path ("." when it has none).
}  // namespace

// Takes the command over and hands it back finished. The handler drops the positional arguments,
// so `run` cannot see or refuse them itself.
std::unique_ptr<cobracmd::Command> finishBusinessDataCommand(
    std::unique_ptr<cobracmd::Command> cmd, StaticContractFunc contract,
    std::function<std::expected<void, errors::Error>(cobracmd::Command&)> run) {
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), std::move(contract));
  cmd->Run = [run = std::move(run)](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return run(c); };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newBusinessDataWorkflowCommand(const WorkflowGroupInputs& inputs) {
  GroupDeps deps;
  deps.planner = engine::defaultLocalStoreAnalyticsPlannerDeps();
  // Without the invocation's flags nothing can load the catalog: the group
  // then runs without a source runtime, and prepare fails on its first fetch.
  if (inputs.flags != nullptr) {
    // The closure copies the flags pointer and follows it when it is called, so the flags object
    // has to outlive the invoker.
    deps.planner.SourceInvoker =
        engine::newLocalStoreAnalyticsDeferredCatalogSourceInvoker(
        [store = inputs.store, flags = inputs.flags, runner = inputs.runner] {
          return commandCatalogLoader(store, *flags, runner);
        });
  }
  // `now` stays empty here, so nowFrom falls through to the planner's clock.
  deps.store = inputs.store;
  deps.flags = inputs.flags;
  deps.runner = inputs.runner;
  return newBusinessDataWorkflowCommandWithDeps(deps);
}

// newBusinessDataWorkflowCommand passes a local record that dies when it returns, so a subcommand
// has to copy from `deps` whatever its handler needs later.
std::unique_ptr<cobracmd::Command> newBusinessDataWorkflowCommandWithDeps(const GroupDeps& deps) {
  std::unique_ptr<cobracmd::Command> group =
      newCommandGroup("business-data", "Run coverage-driven local business data workflows");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  group->ArgsRule = cobracmd::NoArgs();
  // The order of these calls does not show: the group lists its children sorted by name, and
  // GroupShapeAndHelp pins the full list, so a new command changes that test too.
  group->AddCommand(newBusinessDataCatalogCommand());
  group->AddCommand(newBusinessDataTranslationContractCommand());
  group->AddCommand(newBusinessDataCapabilitiesCommand());
  group->AddCommand(newBusinessDataResolveQueryCommand());
  group->AddCommand(newBusinessDataPlanCommand(deps));
  group->AddCommand(newBusinessDataStartQueryCommand(deps));
  group->AddCommand(newBusinessDataPlanReportCommand(deps));
  group->AddCommand(newBusinessDataPrepareReportCommand(deps));
  group->AddCommand(newBusinessDataPrepareCommand(deps));
  group->AddCommand(newBusinessDataCompileQueryCommand());
  group->AddCommand(newBusinessDataCollectQueryCommand());
  group->AddCommand(newBusinessDataCompileReportCommand());
  group->AddCommand(newBusinessDataFormatBriefCommand());
  return group;
}

std::chrono::system_clock::time_point nowFrom(const GroupDeps& deps) {
  if (deps.now) return deps.now();
  if (deps.planner.Now) return deps.planner.Now();
  return std::chrono::system_clock::now();
}

errors::Error invalidBusinessDataParameter(std::string message, std::string subreason) {
  return engine::invalidLocalStoreAnalyticsRequirement(std::move(message), std::move(subreason));
}

// Works on the text alone, so the query file need not exist: " q/sub/query.json " is trimmed, its
// directory is "q/sub", and the result is "q/sub/plan.json".
std::expected<std::string, errors::Error> preparePlanPath(std::string_view plan, std::string_view query) {
  std::string trimmedPlan = strutil::Trim(plan);
  if (!trimmedPlan.empty()) return trimmedPlan;
  const std::string trimmedQuery = strutil::Trim(query);
  if (!trimmedQuery.empty()) {
    const std::string dir = pathutils::SlashDir(trimmedQuery);
    if (dir == ".") return std::string("plan.json");
    // A directory that already ends in a slash, such as the root "/", would otherwise give
    // "//plan.json".
    if (dir.ends_with('/')) return dir + "plan.json";
    return dir + "/plan.json";
  }
  return std::unexpected(
      invalidBusinessDataParameter("business-data prepare requires --plan or --query", "prepare_plan_missing"));
}

std::expected<void, errors::Error> decodeBusinessDataJSONFile(const std::string& path,
                                                              const JSONFiller& fill) {
  const std::string quoted = strutil::Quote(path);
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
  if (!bytes) return std::unexpected(errors::Wrapf(fmt::format("read business-data JSON {}", quoted), bytes.error()));
  const std::string decodePrefix = fmt::format("decode business-data JSON {}", quoted);
  auto text = textencoding::DecodeJSONToUTF8(*bytes, textencoding::PlatformJSONDecodeOptions());
  if (!text) return std::unexpected(errors::Wrapf(decodePrefix, text.error()));
  auto value = jsonstrict::Decode(*text);
  // The parser tells stray text from a second value, but both become one message: {"a":"x"} junk
  // and {"a":"x"} {"a":"y"} end in "trailing JSON". Other failures keep the parser's own text.
  if (!value) {
    const jsonstrict::DecodeError& e = value.error();
    if (e.kind == jsonstrict::DecodeErrorKind::Trailing || e.kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(errors::New(decodePrefix + ": trailing JSON"));
    }
    return std::unexpected(errors::New(fmt::format("{}: {}", decodePrefix, e.message)));
  }
  // A filler that fails may already have set part of its record, so the caller should use the
  // record only on success.
  auto filled = fill(*value);
  if (!filled) return std::unexpected(errors::Wrapf(decodePrefix, filled.error()));
  return {};
}

std::expected<void, errors::Error> refuseUnknownKeys(const nlohmann::ordered_json& object,
                                                                 std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return std::unexpected(errors::New("expected a JSON object"));
  // ordered_json keeps the keys in file order, so the error names the first unknown key as the
  // file's writer sees it.
  for (const auto& item : object.items()) {
    bool known = false;
    for (std::string_view key : allowed) known = known || key == item.key();
    if (!known) return std::unexpected(errors::New(fmt::format("unknown field {}", strutil::Quote(item.key()))));
  }
  return {};
}

std::expected<void, errors::Error> readBusinessDataText(const nlohmann::ordered_json& object, const char* key,
                                                        std::string& out) {
  // On a value that is not an object `find` gives the end, which counts as an absent member here;
  // refuseUnknownKeys is the check that rejects such a value.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(errors::New(fmt::format("field {} must be a string", key)));
  out = it->get<std::string>();
  return {};
}

}  // namespace sellbox::app::businessdata
