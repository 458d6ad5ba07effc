// The small business-data commands: question routing (resolve-query), the
// fixed documents (capabilities, translation-contract) and compile-query,
// which turns the files start-query wrote into the exact local_data_query
// call.
#include <memory>
#include <string>

#include "app/businessdata/flags.hpp"
#include "app/businessdata/capabilities.hpp"
#include "app/businessdata/commands.hpp"
#include "app/businessdata/fetch_all_contract.hpp"
#include "app/businessdata/files.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/query_compiler.hpp"
#include "app/businessdata/question_resolution.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/workspace.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

// The success path shared by the four commands. Their run functions return std::unexpected before
// reaching it, so a failed command never writes a success envelope.
cobracmd::Result bdsmallPrint(cobracmd::Command& c, const jsonstrict::Value& data) {
  return writeSuccessEnvelopeJSON(&c, data);
}

// Filled by the flag parser through raw pointers to these members, so the struct must stay at one
// address and outlive the command's run. A flag that was not given leaves its string empty.
struct BdsmallCompileFlags {
  std::string query;
  std::string plan;
  std::string coverageRequest;
  std::string workspaceRoot;
};

// Resolves the workspace first, since the other three paths are relative to it, then reads the
// query, the coverage request and the plan, and compiles last. The first failure ends the run, so
// the order decides which error the caller sees: with a malformed query file and a missing plan,
// the query error is reported.
cobracmd::Result bdsmallCompileRun(cobracmd::Command& c, const BdsmallCompileFlags& f) {
  auto ws = engine::resolveLocalStoreAnalyticsWorkspace(f.workspaceRoot);
  if (!ws) return std::unexpected(ws.error());
  // The label "--query" is handed along with the path so that the resolver knows which flag the
  // value came from. The result has two forms: Absolute is used to open the file, and Relative is
  // what may go into output.
  auto queryPath = ws->resolveRelative(f.query, "--query", storeengine::PathPresence::Required);
  if (!queryPath) return std::unexpected(queryPath.error());
  auto coveragePath = ws->resolveRelative(f.coverageRequest, "--coverage-request", storeengine::PathPresence::Required);
  if (!coveragePath) return std::unexpected(coveragePath.error());

  auto request = decodeBusinessDataQueryRequestFile(queryPath->Absolute);
  // The file readers return plain errors, so their text is wrapped here with a subreason of its
  // own for each file. Callers can then tell a bad query from a bad coverage request without
  // parsing the message. Workspace, path, plan and compiler errors are passed on unchanged.
  if (!request) return std::unexpected(invalidBusinessDataParameter(request.error().Text(), "query_request_invalid"));
  auto coverage = decodeBusinessDataCoverageRequestFile(coveragePath->Absolute);
  if (!coverage) {
    return std::unexpected(invalidBusinessDataParameter(coverage.error().Text(), "query_coverage_request_invalid"));
  }

  auto planPath = ws->resolveRelative(f.plan, "--plan", storeengine::PathPresence::Required);
  if (!planPath) return std::unexpected(planPath.error());
  auto plan = engine::readLocalStoreAnalyticsDataPlan(planPath->Absolute);
  if (!plan) return std::unexpected(plan.error());
  // Binds the coverage request to this plan: its request ID must be the plan's hash. A coverage
  // file left from an earlier plan may decode without error, and without this check the SQL would
  // be compiled for one plan and run against the coverage of another.
  if (coverage->RequestID != plan->PlanHash) {
    return std::unexpected(invalidBusinessDataParameter("coverage request is not bound to the frozen plan",
                                                        "query_coverage_plan_mismatch"));
  }

  // The compiler gets the workspace-relative coverage path because that text becomes request_path
  // in the local_data_query call. The absolute path would put the local directory into the answer.
  auto compiled = compileBusinessDataQueryWithPlan(*coverage, coveragePath->Relative, *plan, *request);
  if (!compiled) return std::unexpected(compiled.error());
  return bdsmallPrint(c, queryCompilationJSON(*compiled));
}

}  // namespace

// A question outside the supported workflows is still a successful answer, with status
// "unsupported" and a final response. Only a question that cannot be resolved at all, such as a
// blank one, takes the error path.
std::unique_ptr<cobracmd::Command> newBusinessDataResolveQueryCommand() {
  // Shared ownership is needed because this function returns before the command runs. The flag set
  // keeps only the raw pointer, and the copy captured by the run function keeps the string alive.
  auto question = std::make_shared<std::string>();
  auto cmd = newNoArgsCommand(
      "resolve-query",
      "Resolve one natural-language request to one supported workflow or a terminal capability boundary");
  cmd->Flags().StringVar(question.get(), "question", "", "", std::string(kResolveQueryQuestionHelp));
  (void)cmd->MarkFlagRequired("question");
  const StaticContractFunc describe = [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.Constraints = {{"required", {"question"}, std::string(kResolveQueryRequiredText)}};
    contract.OutputFields = {
        {"status", "string", "supported or unsupported"},
        {"workflow", "string", "Exactly one workflow family when supported"},
        {"profile", "string", "Exactly one allowlisted profile when supported"},
        {"unsupported_requirements", "array", "Exact fetch-all-data/local-source contract gaps"},
        {"final_response", "string", "Terminal capability response; return verbatim when terminal=true"},
        {"terminal", "boolean", "When true no planning, coverage, fetching, SQL, or fallback is allowed"},
        {"schema", "string", "Schema of this answer"},
        {"reason_code", "string", "Why the question is or is not supported"},
        {"instruction", "string", "What to do next"},
        {"report_days", "integer", "Days of the report window"},
    };
    return contract;
  };
  // The question is read through the pointer when the command runs. Copying the string while the
  // command is being built would capture the empty default, since no flag has been parsed yet.
  return finishBusinessDataCommand(std::move(cmd), describe, [question](cobracmd::Command& c) -> cobracmd::Result {
    auto resolution = resolveBusinessDataQuery(*question);
    if (!resolution) return std::unexpected(resolution.error());
    return bdsmallPrint(c, queryResolutionJSON(*resolution));
  });
}

std::unique_ptr<cobracmd::Command> newBusinessDataCapabilitiesCommand() {
  auto profile = std::make_shared<std::string>();
  auto cmd = newNoArgsCommand(
      "capabilities", "Describe deterministic query metrics, dimensions, grains, and fetch-all-data parity boundaries");
  // An empty default stands for "no profile chosen" and gives the full list, so the flag is not
  // marked required.
  cmd->Flags().StringVar(profile.get(), "profile", "", "", "Return one profile capability");
  const StaticContractFunc describe = [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    // Describes both forms of the answer together. A single answer holds only some of these
    // fields: with a profile given there is no schema or capabilities key at the top level.
    contract.OutputFields = {
        {"profile", "string", "Allowlisted compile-query profile"},
        {"source_class", "string", "fetch_all_parity or extended_local_source"},
        {"metrics", "array", "Canonical metrics the profile can actually answer"},
        {"dimensions", "array", "Canonical dimensions the profile can actually group/filter by"},
        {"limitations", "array", "Fail-closed semantic boundaries"},
        {"schema", "string", "Schema of this answer"},
        {"capabilities", "array", "Every profile's capability, without --profile"},
    };
    // One profile's answer with --profile, the list of all without it.
    contract.JQExample = ".data.capabilities // .data.profile";
    return contract;
  };
  return finishBusinessDataCommand(std::move(cmd), describe, [profile](cobracmd::Command& c) -> cobracmd::Result {
    // Fails for a profile name that is not in the list, and that error is returned as it is.
    auto document = queryCapabilitiesDocument(*profile);
    if (!document) return std::unexpected(document.error());
    return bdsmallPrint(c, *document);
  });
}

std::unique_ptr<cobracmd::Command> newBusinessDataTranslationContractCommand() {
  auto cmd = newNoArgsCommand("translation-contract", "Describe fetch-all-data source-to-SQLite translation parity");
  const StaticContractFunc describe = [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.OutputFields = {
        {"schema", "string", "Translation contract schema"},
        {"sources", "array",
         "Every fetch-all-data source key, response shape, completeness rule, field mapping, and parity status"},
        {"followup_sources", "array", "Sources that follow-up questions may read"},
        {"legacy_entry", "object", "The legacy entry point the contract replaces"},
        {"principles", "array", "Rules of the translation"},
    };
    return contract;
  };
  // The document depends on no flag or file, so the run has no failing step before printing and
  // repeated runs give the same content.
  return finishBusinessDataCommand(std::move(cmd), describe, [](cobracmd::Command& c) -> cobracmd::Result {
    return bdsmallPrint(c, translationContractJSON(localStoreAnalyticsFetchAllTranslationContract()));
  });
}

// Declares the flags, the contract and the run function around one shared BdsmallCompileFlags. The
// flag names appear both as constants and as literals below, so renaming a flag means changing the
// lists and the constraint too.
std::unique_ptr<cobracmd::Command> newBusinessDataCompileQueryCommand() {
  auto flags = std::make_shared<BdsmallCompileFlags>();
  auto cmd = newNoArgsCommand("compile-query",
                              "Compile an allowlisted business question into one bounded read-only SQLite query");
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->query, flagnames::kFlagQuery, "", "", "Workspace-relative business-data-query/v1 JSON file");
  fs.StringVar(&flags->plan, flagnames::kFlagPlan, "", "", "Workspace-relative frozen business-data plan");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagPlan, "JSON");
  fs.StringVar(&flags->coverageRequest, flagnames::kFlagCoverageRequest, "", "",
               "Workspace-relative plan-bound coverage request");
  fs.StringVar(&flags->workspaceRoot, flagnames::kFlagWorkspaceRoot, "", "", "Absolute Tarvo workspace root");
  // The workspace root is left out of this list. An empty value reaches the workspace resolver in
  // bdsmallCompileRun, which decides the outcome, and the contract declares the exit for a missing
  // workspace context.
  for (const char* name : {"query", "plan", "coverage-request"}) (void)cmd->MarkFlagRequired(name);
  for (const char* name : {"query", "coverage-request"}) (void)describeInputFileFlag(*cmd, name, "JSON");
  const StaticContractFunc describe = [] {
    StaticCommandContract contract;
    // This assignment replaces the whole list, so it stays ahead of the next call, which receives
    // the same contract. In the other order, any input file set by that call would be lost.
    contract.InputFiles = {producedInputFile("plan", "json", "The workspace-relative plan.json (plan_path) business-data start-query froze")};
    // Ties the three file flags to one start-query round. The files have to come from the same
    // round, because the run refuses a coverage request whose ID differs from the plan's hash.
    nameBusinessDataRoundFiles(contract, kDefaultQueryDir, "sellbox workflow business-data start-query --profile morning_brief --format json",
                               {flagnames::kFlagPlan, flagnames::kFlagCoverageRequest, flagnames::kFlagQuery});
    contract.Idempotent = true;
    contract.Constraints = {
        {"required",
         {"query", "plan", "coverage-request", "workspace-root"},
         "Only allowlisted profiles and datasets already bound to the frozen plan and coverage request may be "
         "queried."},
    };
    contract.ExitCodes = {workspaceContextMissingExit()};
    contract.ExampleNeeds = std::string(kWorkspaceExampleNeeds);
    contract.OutputFields = {
        {"next", "object",
         "Only executable output: exact local_data_query call using the frozen coverage request_path plus "
         "CLI-compiled SQL"},
    };
    return contract;
  };
  // Capturing the shared pointer by value keeps the struct behind the four flag pointers alive
  // until the command has run.
  return finishBusinessDataCommand(std::move(cmd), describe, [flags](cobracmd::Command& c) -> cobracmd::Result {
    return bdsmallCompileRun(c, *flags);
  });
}

}  // namespace sellbox::app::businessdata
