// The step commands of a research round and the operations behind them. Each
// builder below declares its flags and contract with the step helpers at the
// top and runs one operation that returns the JSON the envelope prints; the
// arithmetic, the cell readers and the CSV exports live in files of their own.
#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/contracts/static_json_input.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/productresearch/cells.hpp"
#include "app/productresearch/exports.hpp"
#include "app/productresearch/flags.hpp"
#include "app/productresearch/indicators.hpp"
#include "app/productresearch/jungle_scout_pipeline.hpp"
#include "app/productresearch/jungle_scout_workflow_cmd.hpp"
#include "app/frame/contracts/export_contract.hpp"
#include "app/productresearch/reasons.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/reasons.hpp"
#include "errors/try.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::productresearch {
namespace fs = std::filesystem;

namespace {

// --- the common frame of the step commands ---------------------------------

// `c` says what the step needs of its flags.
std::unique_ptr<cobracmd::Command> stepCommand(std::string use, std::string shortText, StaticCommandContract c = {}) {
  // Builds what the step commands share: no positional arguments, output flags that default to
  // json, and an attached contract. Idempotent is set after the caller has filled the contract, so
  // it overwrites whatever the caller chose; a step that is not repeatable needs another way to be
  // built.
  auto cmd = newNoArgsCommand(std::move(use), std::move(shortText));
  registerOutputFlagsWithDefault(*cmd, "json");
  c.Idempotent = true;
  attachStaticContract(cmd.get(), c);
  return cmd;
}

// A step that needs the round directory.
StaticCommandContract needsFlag(std::string_view flag, StaticCommandContract c = {}) {
  // The contract comes in by value and goes out again, so these helpers nest:
  // needsFlag("base-dir", printing(...)) adds to what printing made. The entry declares the
  // requirement for the contract; the operations further down test for an empty value themselves
  // and return their own error.
  c.RequiredFlags[std::string(flag)] = true;
  return c;
}

// A step that prints `fields`.
StaticCommandContract printing(std::vector<StaticOutputField> fields) {
  // Starts from a fresh contract instead of taking one, so it has to be the innermost call of a
  // nest; it has no way to carry over what another helper has set.
  StaticCommandContract c;
  c.OutputFields = std::move(fields);
  return c;
}

// A step that reads files an earlier step wrote: they may not be there yet.
StaticCommandContract readingFiles(StaticCommandContract c) {
  // Appends, so exit codes that are already listed stay in the contract.
  c.ExitCodes.push_back(missingInputFileExit());
  return c;
}

const StaticOutputField kStatus{"status", "string", "success"};
const StaticOutputField kFile{"file", "string", "The file written"};

// A step whose contract describes the files it reads.
StaticCommandContract reading(std::vector<StaticInputFile> files, StaticCommandContract c) {
  // Replaces the list instead of adding to it, so a step has to name its input files in one call.
  // jsonSaveCommand therefore joins the round directory to the JSON inputs before it calls this.
  c.InputFiles = std::move(files);
  return c;
}

// Points the help of each described input-file flag at its description.
void pointAtInputFiles(cobracmd::Command& cmd, const std::vector<StaticInputFile>& files) {
  // The flags are found by name, so callers register them first and call this afterwards. It takes
  // the same list as the contract, which keeps the help and the contract from naming different
  // files.
  for (const StaticInputFile& file : files) {
    // Turns the contract's lower-case format into the word used in the help. A format outside the
    // three tested here ends as "Text", which is how the "text" input of detect-language gets its
    // word; a new format needs its own arm.
    const std::string format = file.Format == "json"        ? "JSON"
                               : file.Format == "markdown"  ? "Markdown"
                               : file.Format == "directory" ? "Directory"
                                                            : "Text";
    (void)describeInputFileFlag(cmd, file.Flag, format);
  }
}

// The same JSON input, by --json-file and by --file.
std::vector<StaticInputFile> jsonInputFiles(const std::string& description, std::string_view schema) {
  // The two entries differ in the flag name alone. --json has no entry, because its value is the
  // JSON itself and not a file.
  std::vector<StaticInputFile> files;
  for (const char* flag : {"json-file", "file"}) {
    files.push_back({flag, "json", description, staticInputSchema(schema), ""});
  }
  return files;
}

// A step that reads its input from one of `flags`.
StaticCommandContract needsOneOf(std::vector<std::string> flags, StaticCommandContract c = {}) {
  // Adds to the constraints already present. The list only declares the choice; the input helpers
  // called at run time are what deal with the flags' values.
  c.Constraints.push_back(oneOfFlags(std::move(flags)));
  return c;
}

// Ends a step whose operation returns JSON or an error: the error passes through unchanged, so its
// reason and exit code stay as the operation set them, and a result is printed without meta data.
// Steps that must act after printing do not use it, since they need to know first that printing
// succeeded.
cobracmd::Result printResult(cobracmd::Command& cmd, const std::expected<JSJSON, errors::Error>& result) {
  if (!result) return std::unexpected(result.error());
  return writeSuccessEnvelopeJSONWithMeta(&cmd, *result, nullptr);
}

// --- subquestions and answers ----------------------------------------------

struct SaveKind {
  // What differs between saving questions and saving answers. listKey has two uses: it names the
  // array inside the document and also the count in the returned result, so renaming it changes
  // both the saved file's format and the output. The views do not own their text; the two
  // constants below point at literals, which live as long as the program.
  std::string_view listKey;        // questions / answers
  std::string_view documentWord;   // subquestions / answers
  std::string_view itemWord;       // question / answer
  std::string_view fileName;
};

// Lets the agent hand in a bare list. [{...}] becomes an object with the list under key, plus
// user_query "unknown" and question_type "product_validation", and so gets past the later check
// for blank members. An object comes back unchanged, and so does a string or number, which the
// caller then refuses because it is not an object.
JSJSON wrapTopLevelArray(JSJSON document, std::string_view key) {
  if (!document.is_array()) return document;
  JSJSON wrapped = JSJSON::object();
  wrapped[std::string(key)] = std::move(document);
  wrapped["user_query"] = "unknown";
  wrapped["question_type"] = "product_validation";
  return wrapped;
}

// Returns the length of the list, taking an absent list or one that is not an array as 0. With
// expected 8 and seven questions it fails with "expected 8 questions, got 7". Zero or a negative
// value turns the comparison off, and then even a document without a list passes with count 0.
std::expected<std::size_t, errors::Error> checkCount(const JSJSON& document, const SaveKind& kind,
                                                     std::int64_t expected) {
  const JSJSON* list = jsonstrict::Member(document, kind.listKey);
  const std::size_t count = list && list->is_array() ? list->size() : 0;
  // The test for a positive value comes first, so a negative number is never cast to a huge
  // unsigned one and compared.
  if (expected > 0 && static_cast<std::size_t>(expected) != count) {
    return std::unexpected(
        jungleScoutInvalid(fmt::format("expected {} {}, got {}", expected, kind.listKey, count)));
  }
  return count;
}

// The last step of both saves: callers reach it after the whole document has been checked and
// completed, so a refused document leaves the earlier file of the round as it was. The result's
// "file" member is read again by jsonSaveCommand when it cleans up, so it has to stay a string.
std::expected<JSJSON, errors::Error> writeSaved(const std::string& baseDir, const SaveKind& kind,
                                                const JSJSON& document, std::size_t count) {
  const std::string dir = reportsDir(mustAbs(baseDir));
  // The writer makes no folder: a round without one is the caller's to make.
  if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
    // The error_code form of is_directory gives false instead of throwing, so an absent folder, a
    // plain file of that name and a path that cannot be examined all end in this refusal. The
    // command in the message repeats baseDir as the caller typed it, ready to be run from the same
    // working directory.
    return std::unexpected(jungleScoutInvalid(
        fmt::format("{} is not a directory: run `sellbox workflow jungle-scout ensure-dirs --base-dir {}` first", dir,
                    baseDir)));
  }
  const std::string path = pathutils::JoinPath(dir, kind.fileName);
  SELLBOX_TRY(writeJungleScoutJSON(path, document));
  JSJSON result = JSJSON::object();
  result["status"] = "success";
  result["file"] = path;
  result[std::string(kind.listKey)] = count;
  return result;
}

// These pair the list key with the name of the file under reports/. Later steps find the files by
// these names: extractJungleScoutDataContext opens subquestions.json by default and
// rankJungleScoutRecommendations opens subquestion_answers.json, so a change here has to be made
// there too.
constexpr SaveKind kQuestions{"questions", "subquestions", "question", "subquestions.json"};
constexpr SaveKind kAnswers{"answers", "answers", "answer", "subquestion_answers.json"};

// --json-file, --file and --json: the three ways a step is given its JSON.
template <class Values>
void addJSONInputFlags(cobracmd::FlagSet& f, Values& v) {
  // A template because the save and export commands keep their values in different structs; it
  // needs string members JSONFile, File and JSON. The flag set stores their addresses, so v has to
  // live as long as the command. Callers ensure this with a shared_ptr that the Run function also
  // holds.
  f.StringVar(&v.JSONFile, flagnames::kFlagJsonFile, "", "", "Input JSON file (preferred for Windows)");
  f.StringVar(&v.File, flagnames::kFlagFile, "", "", "Input JSON file");
  f.StringVar(&v.JSON, flagnames::kFlagJson, "", "", "Input JSON string");
}

// Flag values of one save command. The default of 8 appears here and again where --expected-count
// is registered; keep the two alike, as well as the help texts and the eight-entry examples in the
// input schemas.
struct JsonSaveValues {
  std::string BaseDir, File, JSONFile, JSON;
  std::int64_t ExpectedCount = 8;
};

using SaveFunc = std::expected<JSJSON, errors::Error> (*)(const std::string&, JSJSON, std::int64_t);

// Makes both save commands; they differ in the save function, the texts and the schema. The
// declared inputs are the JSON files plus the round directory, and the contract is nested from the
// inside out: printed fields, required --base-dir, one JSON source, input files.
std::unique_ptr<cobracmd::Command> jsonSaveCommand(std::string use, std::string shortText, std::string countHelp,
                                                   SaveFunc save, std::vector<StaticOutputField> fields,
                                                   const std::vector<StaticInputFile>& files) {
  // The save writes into the round's reports folder, which it does not make.
  std::vector<StaticInputFile> read = files;
  // The round directory is listed as an input because it has to exist already: writeSaved refuses
  // a round without a reports folder. The entry names the command that makes it.
  read.push_back(producedInputFile("base-dir", "directory", "The round's folder, as ensure-dirs made it",
                                   "sellbox workflow jungle-scout ensure-dirs --base-dir ./work"));
  auto cmd = stepCommand(std::move(use), std::move(shortText),
                         reading(read, needsOneOf({"json-file", "file", "json"},
                                                   needsFlag("base-dir", printing(std::move(fields))))));
  // The flag set writes through raw pointers into this object while the Run function reads it
  // later. The copy of the shared_ptr in the lambda keeps it alive after this builder has
  // returned.
  auto v = std::make_shared<JsonSaveValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->BaseDir, flagnames::kFlagBaseDir, "", "", "Round base directory");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagBaseDir, "Directory");
  addJSONInputFlags(f, *v);
  f.Int64Var(&v->ExpectedCount, "expected-count", "", 8, std::move(countHelp));
  addStaticJSONFileKeepFlag(*cmd);
  pointAtInputFiles(*cmd, read);
  // Runs in a fixed order: required flag, read input, check and save, print, clean up. Each
  // failure returns at once, so the input file is touched only when the saved document is on disk
  // and the envelope has been printed.
  cmd->Run = [v, save](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (v->BaseDir.empty()) return std::unexpected(jungleScoutMissing("--base-dir is required"));
    SELLBOX_ASSIGN_OR_RETURN(JSJSONInput in, jungleScoutInputJSONWithCleanup(v->File, v->JSONFile, v->JSON));
    // Moves the document out of the input, which is not read again afterwards; the save function
    // needs a copy of its own to fill in defaults. The pointer can be dereferenced without a test
    // because JSJSONInput never holds null.
    SELLBOX_ASSIGN_OR_RETURN(JSJSON result, save(v->BaseDir, std::move(*in.value), v->ExpectedCount));
    SELLBOX_TRY(writeSuccessEnvelopeJSONWithMeta(&c, result, nullptr));
    // Passes on the --json-file value alone, so a document given by --file is not up for removal
    // here. An error in any step above has already returned, which leaves the agent's input in
    // place for another try.
    jungleScoutCleanupJSONFile(c, v->JSONFile, result["file"].get<std::string>());
    return {};
  };
  return cmd;
}

// --- tiers -------------------------------------------------------------------

struct TierLoad {
  // Keeps "no such file" apart from "a file without rows". mergeJungleScoutTiers refuses only when
  // both tier files are absent; an empty list in an existing file is a normal result with count 0.
  std::vector<JSJSON> rows;
  bool exists = false;
};

// Reads one tier file and tags its rows with where they came from. Absence is a normal outcome,
// told through exists, whereas a file that is there but cannot be examined or parsed is an error
// and stops the merge.
std::expected<TierLoad, errors::Error> loadTierProducts(const std::string& path, std::string_view label) {
  TierLoad out;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means that the step producing this tier was not run. Another cause, such as a
    // folder without access rights, must not pass for an empty tier, or the merged list would
    // silently lose products.
    if (errno == ENOENT) return out;
    return std::unexpected(errors::FromErrno("stat", path, errno));
  }
  out.exists = true;
  SELLBOX_ASSIGN_OR_RETURN(JSJSON value, readJungleScoutJSON(path));
  // Each row is taken as a copy, because the next line may add a member to it and the copy is then
  // moved into the result.
  for (JSJSON row : normalizeJSONRows(value, {"products", "items", "recommendations"})) {
    // A source already named in the row wins; the label fills only a blank one. A Tier 1 row
    // written by the ranking step, for example, already says "analysis-driven" and is left as it
    // is.
    if (jungleScoutBlank(jsonstrict::Member(row, "recommendation_source"))) row["recommendation_source"] = label;
    out.rows.push_back(std::move(row));
  }
  return out;
}

// --- exports ----------------------------------------------------------------

std::unique_ptr<cobracmd::Command> exportCommand(std::string use, std::string shortText, std::string longText,
                                                 std::string example, const ExportKind& kind,
                                                 std::vector<StaticInputFile> files) {
  // Makes both export commands around one ExportKind. stepCommand first attaches a contract with
  // no inputs or fields; the full one is attached further down, after the flags it speaks of have
  // been registered.
  auto cmd = stepCommand(std::move(use), std::move(shortText));
  cmd->Long = std::move(longText);
  cmd->Example = std::move(example);
  auto v = std::make_shared<ExportValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->BaseDir, flagnames::kFlagBaseDir, "", "", "Round base directory");
  addJSONInputFlags(f, *v);
  addStaticJSONFileKeepFlag(*cmd);
  f.StringVar(&v->OutputFile, flagnames::kFlagOutputFile, "", "", "Output CSV path");
  pointAtInputFiles(*cmd, files);
  cmd->Annotations[std::string(kArtifactOutput)] = "true";
  // Built in a callback that holds its own copy of files, so it does not depend on this function's
  // parameter still existing when it runs. Idempotent is set again because this contract does not
  // pass through stepCommand.
  attachStaticContract(cmd.get(), [files] {
    StaticCommandContract c;
    c.InputFiles = files;
    c.Idempotent = true;
    c.OutputFields = {{"status", "string", "success"},
                      {"file", "string", "Path of the exported CSV file"},
                      {"rows", "integer", "Exported row count"}};
    c.Constraints = {oneOfFlags({"json-file", "file", "json"})};
    c.ExitCodes = {
        {0, "success", "CSV written; receipt {status,file,rows} on stdout"},
        {33, reasons::kMissingRequiredParameter,
         "No --json-file/--file/--json input, or neither --base-dir nor --output-file provided"},
        {30, reasons::kInvalidParameterValue,
         "Input JSON missing, unreadable, or not valid JSON via --json-file/--file/--json, or --output-file path "
         "rejected by safe-path validation"},
        {30, "no_data",
         "Input JSON is valid but produced no exportable rows; explicit failure receipt (success:false), nothing "
         "written to --output-file"},
        {70, reasons::kWriteOutputFailed, "Exported CSV could not be written to --output-file"},
    };
    return c;
  });
  // kind is captured by reference, so it has to outlive the command; callers must pass a named
  // constant and not a temporary. The order matches the save commands: export, print, and only
  // then clean up the --json-file.
  cmd->Run = [v, &kind](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    SELLBOX_ASSIGN_OR_RETURN(JSJSON result, exportRows(kind, *v));
    SELLBOX_TRY(writeSuccessEnvelopeJSONWithMeta(&c, result, nullptr));
    jungleScoutCleanupJSONFile(c, v->JSONFile, result["file"].get<std::string>());
    return {};
  };
  return cmd;
}

}  // namespace

// --- operations ---------------------------------------------------------------

std::expected<JSJSON, errors::Error> ensureJungleScoutDirs(const std::string& baseDir) {
  // Makes data, reports and charts below the round directory and returns their absolute paths by
  // name. For the base /w/round, dirs.data is /w/round/data. Folders that exist are accepted, so
  // the step can be repeated on a round in progress.
  if (baseDir.empty()) return std::unexpected(jungleScoutMissing("--base-dir is required"));
  auto base = validate::AbsPath(baseDir);
  if (!base) return std::unexpected(base.error());
  JSJSON dirs = JSJSON::object();
  for (const char* name : {"data", "reports", "charts"}) {
    const std::string dir = pathutils::JoinPath(*base, name);
    // Missing parents are made as well, so the round directory itself need not exist. A failure
    // ends the loop and leaves the folders made so far; a later call can go on from there.
    SELLBOX_TRY(pathutils::MkdirAll(dir, 0755));
    dirs[name] = dir;
  }
  JSJSON result = JSJSON::object();
  result["base_dir"] = *base;
  result["dirs"] = std::move(dirs);
  return result;
}

// Checks run from the outside in: shape, count, document members, then each question. Defaults are
// filled in on the local copy, and writing comes last, so a fault in question 8 means that nothing
// of questions 1 to 7 is saved either.
std::expected<JSJSON, errors::Error> saveJungleScoutSubquestions(const std::string& baseDir, JSJSON document,
                                                                 std::int64_t expected) {
  // Has to come before the object test, or a bare array of questions would be refused by it.
  document = wrapTopLevelArray(std::move(document), "questions");
  if (!document.is_object()) return std::unexpected(jungleScoutInvalid("subquestions JSON must be an object"));
  SELLBOX_ASSIGN_OR_RETURN(std::size_t count, checkCount(document, kQuestions, expected));
  for (const char* member : {"question_type", "user_query"}) {
    if (jungleScoutBlank(jsonstrict::Member(document, member))) {
      return std::unexpected(jungleScoutInvalid(std::string("subquestions missing ") + member));
    }
  }
  if (jungleScoutBlank(jsonstrict::Member(document, "language"))) {
    // A language given by the agent is kept. Otherwise it follows from user_query, so a bare
    // array, whose query was set to "unknown", ends up as "en" whatever language its questions are
    // in.
    document["language"] = jungleScoutLanguage(cellText(document, "user_query"));
  }
  // With the count check turned off the list may be absent or of another type; the document is
  // then saved without any check of questions. With a positive expected count that case has
  // already failed above.
  if (auto it = document.find("questions"); it != document.end() && it->is_array()) {
    JSJSON& questions = *it;
    for (std::size_t i = 0; i < questions.size(); ++i) {
      JSJSON& q = questions[i];
      // Messages count from 1, so i = 0 is reported as "question 1".
      if (!q.is_object()) return std::unexpected(jungleScoutInvalid(fmt::format("question {} must be an object", i + 1)));
      for (const char* member : {"question_id", "question_text", "target_dimension"}) {
        // These members must hold something: later, target_dimension selects the CSV files in
        // csvFilesForDimension. The test is stricter than the one for answers, which asks only
        // that a member is present.
        if (jungleScoutBlank(jsonstrict::Member(q, member))) {
          return std::unexpected(jungleScoutInvalid(fmt::format("question {} missing {}", i + 1, member)));
        }
      }
      if (jungleScoutBlank(jsonstrict::Member(q, "expected_answer_format"))) q["expected_answer_format"] = "text";
      // Gives readers a list they can walk without a type test. A value of another type is
      // replaced and not converted: the string "search_volume" becomes an empty array.
      if (const JSJSON* s = jsonstrict::Member(q, "source_indicators"); !s || !s->is_array()) {
        q["source_indicators"] = JSJSON::array();
      }
    }
  }
  return writeSaved(baseDir, kQuestions, document, count);
}

// The counterpart for answers, with the same order of checks and the same all-or-nothing write.
// The result is what rankJungleScoutRecommendations reads, which relies on question_id and
// recommended_asins.
std::expected<JSJSON, errors::Error> saveJungleScoutSubquestionAnswers(const std::string& baseDir, JSJSON document,
                                                                       std::int64_t expected) {
  document = wrapTopLevelArray(std::move(document), "answers");
  if (!document.is_object()) return std::unexpected(jungleScoutInvalid("answers JSON must be an object"));
  SELLBOX_ASSIGN_OR_RETURN(std::size_t count, checkCount(document, kAnswers, expected));
  if (auto it = document.find("answers"); it != document.end() && it->is_array()) {
    JSJSON& answers = *it;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      JSJSON& a = answers[i];
      if (!a.is_object()) return std::unexpected(jungleScoutInvalid(fmt::format("answer {} must be an object", i + 1)));
      for (const char* member : {"question_id", "answer_text", "data_points", "confidence_level",
                                 "analysis_reasoning", "conclusion"}) {
        // Presence is enough here: an empty data_points list or a null is accepted, so an agent
        // can state that it found nothing. Leaving the member out altogether is refused.
        if (!a.contains(member)) {
          return std::unexpected(jungleScoutInvalid(fmt::format("answer {} missing {}", i + 1, member)));
        }
      }
      for (const char* member : {"citations", "recommended_asins"}) {
        // An absent list, or a value that is not an array, becomes an empty array, so each saved
        // answer has both members in the same type.
        if (const JSJSON* list = jsonstrict::Member(a, member); !list || !list->is_array()) a[member] = JSJSON::array();
      }
      if (jungleScoutBlank(jsonstrict::Member(a, "presentation_format"))) a["presentation_format"] = "table";
      // Only an absent member is filled in. A blank presentation_format is replaced by "table"
      // above, but a chart_suggestion that is present stays as given.
      if (!a.contains("chart_suggestion")) a["chart_suggestion"] = "";
    }
  }
  return writeSaved(baseDir, kAnswers, document, count);
}

// Picks CSV files by a loose match, so that the agent's wording need not be exact. The name is
// lowered and blanks and hyphens become underscores; then the first table row with a key contained
// in it wins. "Market Size" becomes "market_size" and gives keywords_market.csv and
// keyword_trends.csv.
std::vector<std::string> csvFilesForDimension(std::string_view dimension) {
  std::string normalized = strutil::LowerUTF8(dimension);
  std::replace(normalized.begin(), normalized.end(), ' ', '_');
  std::replace(normalized.begin(), normalized.end(), '-', '_');
  struct row {
    std::vector<std::string_view> keys;
    std::vector<std::string> files;
  };
  // Order matters, because a name can contain keys of several rows. "marketing barriers" matches
  // "barrier" before the "marketing" row is reached and so gets competitors.csv alone. Put a new
  // key above rows whose shorter keys its names may also contain. The table is built once, on the
  // first call.
  static const std::vector<row> table = {
      {{"market_size_demand", "market_size"}, {"keywords_market.csv", "keyword_trends.csv"}},
      {{"search_volume"}, {"keywords_market.csv"}},
      {{"keyword_trend"}, {"keyword_trends.csv"}},
      {{"competitive_landscape", "competition"}, {"competitors.csv", "market_concentration.csv"}},
      {{"demand_seasonality", "seasonality", "stability"}, {"keyword_trends.csv"}},
      {{"margin_analysis", "profit_margin", "entry_barrier", "barrier"}, {"competitors.csv"}},
      {{"marketing_traffic", "marketing"}, {"keywords_market.csv", "market_concentration.csv"}},
      {{"niche_opportunities", "niche"}, {"competitors.csv", "keywords_market.csv"}},
      {{"pain_points", "pain_point"}, {"competitors.csv"}},
      {{"brand_concentration", "brand_share"}, {"market_concentration.csv"}},
  };
  for (const row& r : table) {
    for (std::string_view key : r.keys) {
      if (strutil::Contains(normalized, key)) return r.files;
    }
  }
  // A dimension that matches nothing, an empty one included, gets the four tables, so an unusual
  // name leads to more context and not to none.
  return {"keywords_market.csv", "competitors.csv", "market_concentration.csv", "keyword_trends.csv"};
}

// Collects the tables for one dimension, keyed by file name without its ending. A table with no
// rows is left out of the object, so a reader must test for the key; when no table has rows the
// result is an empty object and not an error.
JSJSON extractContextForDimension(const std::string& dir, std::string_view dimension) {
  JSJSON data = JSJSON::object();
  for (const std::string& file : csvFilesForDimension(dimension)) {
    const std::vector<JSCSVRow> rows = tableOrEmpty(dir, file);
    if (rows.empty()) continue;
    // Cuts the four characters of ".csv", so "competitors.csv" gives "competitors". This holds for
    // the names csvFilesForDimension returns; a name with another ending would be cut wrongly and
    // fall into the last branch.
    const std::string name = file.substr(0, file.size() - 4);
    JSJSON entry = JSJSON::object();
    if (name == "competitors") {
      // The total is the full row count even though the list beside it is limited: with 50 rows,
      // total_products is 50 and the list is requested with a limit of 20. The statistics are
      // likewise computed from the whole table.
      entry["total_products"] = rows.size();
      entry["top_20_products"] = rowsToJSON(rows, 20);
      entry["price_stats"] = numericStats(rows, "price");
      entry["review_stats"] = numericStats(rows, "reviews");
      entry["columns"] = sortedColumns(rows);
    } else if (name == "keyword_trends") {
      entry["total_data_points"] = rows.size();
      entry["trend_data"] = rowsToJSON(rows, rows.size());
    } else if (name == "keywords_market") {
      entry["total_keywords"] = rows.size();
      entry["top_10_keywords"] = rowsToJSON(rows, 10);
      entry["columns"] = sortedColumns(rows);
    } else {
      // Of the four table names only market_concentration gets here. A fifth table needs its own
      // branch, or its rows would be reported as brands.
      entry["total_brands"] = rows.size();
      entry["all_brands"] = rowsToJSON(rows, rows.size());
    }
    data[name] = std::move(entry);
  }
  return data;
}

// Joins each saved question to the CSV rows that may answer it. It reads two places, the data
// folder and the questions file, and each can be set by its own flag or derived from the round
// directory.
std::expected<JSJSON, errors::Error> extractJungleScoutDataContext(const std::string& baseDir,
                                                                   const std::string& dataDirFlag,
                                                                   const std::string& subquestionsFile,
                                                                   const std::string& outputFile) {
  if (baseDir.empty() && dataDirFlag.empty()) {
    return std::unexpected(jungleScoutMissing("--base-dir or --data-dir is required"));
  }
  // --data-dir wins when both are given; --base-dir then still serves to find the questions file
  // unless that is named as well.
  const std::string dir = !dataDirFlag.empty() ? dataDirFlag : pathutils::JoinPath(baseDir, "data");
  const std::string questionsPath = !subquestionsFile.empty()
                                        ? subquestionsFile
                                        : pathutils::JoinPath(pathutils::JoinPath(baseDir, "reports"), "subquestions.json");
  // The error is handled here and not passed straight up, because the caller should learn which
  // step writes this file.
  auto document = readJungleScoutJSON(questionsPath);
  if (!document) {
    return std::unexpected(classifyInputFileError(
        questionsPath, document.error(), "run `sellbox workflow jungle-scout save-subquestions` first to generate this file"));
  }
  JSJSON contexts = JSJSON::array();
  if (const JSJSON* questions = jsonstrict::Member(*document, "questions"); questions && questions->is_array()) {
    for (const JSJSON& q : *questions) {
      // Entries that are not objects are passed over, so question_count, taken from the finished
      // contexts, can be lower than the length of the saved list.
      if (!q.is_object()) continue;
      JSJSON entry = JSJSON::object();
      for (const char* member : {"question_id", "target_dimension", "question_text"}) entry[member] = copied(q, member);
      entry["data"] = extractContextForDimension(dir, cellText(q, "target_dimension"));
      contexts.push_back(std::move(entry));
    }
  }
  JSJSON result = JSJSON::object();
  result["status"] = "success";
  result["data_dir"] = mustAbs(dir);
  // Read the size before the next line moves contexts away; swapped, the count would come from a
  // moved-from value.
  result["question_count"] = contexts.size();
  result["contexts"] = std::move(contexts);
  // The file is optional, since the result is printed in either case. output_file is added after
  // the write, so the printed result has one member more than the saved copy.
  if (!outputFile.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(std::string path, validate::SafeOutputPathForFlag(outputFile, "--output-file"));
    SELLBOX_TRY(writeJungleScoutJSON(path, result));
    result["output_file"] = path;
  }
  return result;
}

// The framework written where the caller asked, its folder made as the CSV
// exports make theirs. A place the caller cannot write (no permission, a
// file where a folder must be) is the caller's path to mend; any other
// failure is the write's own.
std::expected<void, errors::Error> writeIndicatorFramework(const std::string& path, const JSJSON& indicators) {
  // A bare name such as "out.json" has an empty parent and needs no folder, so the first result
  // starts out as success.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  std::expected<void, errors::Error> written =
      parent.empty() ? std::expected<void, errors::Error>{} : pathutils::MkdirAll(parent, 0755);
  // The write is tried only when the folder is there. Both failures land in the same variable, so
  // the sorting below treats a folder that cannot be made like a file that cannot be written.
  if (written) written = writeJungleScoutJSON(path, indicators);
  // An error that already carries a reason is returned as it is; wrapping it again would hide, for
  // instance, the refusal of a value that JSON cannot express.
  if (written || written.error().IsStructured()) return written;
  const errors::Error& err = written.error();
  // These three conditions point to the path the caller chose and become a validation error with a
  // hint on choosing another. The original error stays attached as the cause in both branches.
  if (errors::Is(err, errors::Condition::NotExist) || errors::Is(err, errors::Condition::Permission) ||
      errors::Is(err, errors::Condition::Exist)) {
    return std::unexpected(errors::NewValidation(
        fmt::format("--output-file {}: cannot be written: {}", path, err.Text()),
        {errors::WithReason(errors::reasons::kInvalidParameterValue), errors::WithSubreason("output_path_unusable"),
         errors::WithHint("Name an --output-file in a folder you can write (or leave it out to write "
                          "indicator_framework.json into --input-dir), then retry."),
         errors::WithCause(err)}));
  }
  return std::unexpected(errors::NewInternal(
      fmt::format("write indicator framework {}", path),
      {errors::WithReason(errors::reasons::kWriteOutputFailed), errors::WithHint(err.Text()), errors::WithCause(err)}));
}

// Turns the four CSV tables into the indicator framework. The file receives the indicators alone;
// the derivations, which tell how each was reached, appear only in the returned result.
std::expected<JSJSON, errors::Error> analyzeJungleScoutIndicators(const std::string& keyword,
                                                                  const std::string& inputDir,
                                                                  const std::string& outputFile) {
  if (inputDir.empty()) return std::unexpected(jungleScoutMissing("--input-dir is required"));
  auto dir = validate::AbsPath(inputDir);
  if (!dir) return std::unexpected(dir.error());
  // The default lies inside the input directory, and it passes the same output check as a path the
  // caller gave. The check comes before the tables are read, so a refused path costs no work.
  const std::string output = outputFile.empty() ? pathutils::JoinPath(*dir, "indicator_framework.json") : outputFile;
  SELLBOX_ASSIGN_OR_RETURN(std::string outPath, validate::SafeOutputPathForFlag(output, "--output-file"));
  // The initializer is positional, so the order of the tables has to follow the members of
  // IndicatorTables. A table without rows goes in empty, and the computation has to cope with
  // that.
  const IndicatorTables tables{tableOrEmpty(*dir, "keywords_market.csv"), tableOrEmpty(*dir, "keyword_trends.csv"),
                               tableOrEmpty(*dir, "competitors.csv"), tableOrEmpty(*dir, "market_concentration.csv")};
  auto [indicators, derivations] = computeIndicators(keyword, tables);
  // The write borrows indicators and has to stay ahead of the move into the result below; in the
  // other order an emptied value would be written.
  if (auto written = writeIndicatorFramework(outPath, indicators); !written) return std::unexpected(written.error());
  JSJSON result = JSJSON::object();
  result["status"] = "success";
  result["input_dir"] = *dir;
  result["output_file"] = outPath;
  result["indicators"] = std::move(indicators);
  result["derivations"] = std::move(derivations);
  return result;
}

// Works in two passes: gather the recommendations of the answers by ASIN, then add product details
// from competitors.csv and sort. An answers file that cannot be read is an error, whereas a
// competitors table without rows only leaves the details blank.
std::expected<JSJSON, errors::Error> rankJungleScoutRecommendations(const std::string& baseDir) {
  if (baseDir.empty()) return std::unexpected(jungleScoutMissing("--base-dir is required"));
  const std::string base = mustAbs(baseDir);
  SELLBOX_ASSIGN_OR_RETURN(JSJSON document,
                           readJungleScoutJSON(pathutils::JoinPath(reportsDir(base), "subquestion_answers.json")));
  struct Group {
    // Everything the answers said about one ASIN. Each recommendation adds one to count and one
    // entry to both lists, so entry i of dimensions and entry i of reasons belong together.
    std::string asin;
    std::int64_t count = 0;
    std::vector<std::string> dimensions, reasons;
  };
  // The vector keeps the order in which ASINs first appear, which the map would lose, and the map
  // finds them by name. It stores positions and not pointers, because the vector may move its
  // elements as it grows.
  std::vector<Group> groups;
  std::map<std::string, std::size_t> index;
  if (const JSJSON* answers = jsonstrict::Member(document, "answers"); answers && answers->is_array()) {
    for (const JSJSON& answer : *answers) {
      if (!answer.is_object()) continue;
      const std::string q = cellText(answer, "question_id");
      const JSJSON* recs = jsonstrict::Member(answer, "recommended_asins");
      if (!recs || !recs->is_array()) continue;
      for (const JSJSON& rec : *recs) {
        if (!rec.is_object()) continue;
        const std::string asin = valueString(rec, "asin");
        if (asin.empty()) continue;
        // The current size is the slot a new group will get. For B1, B2, B1 the map holds B1=0 and
        // B2=1; the third call adds nothing, finds slot 0 and raises its count to 2. The reference
        // below is taken only after the push_back that could invalidate it.
        auto [it, added] = index.try_emplace(asin, groups.size());
        if (added) groups.push_back({asin, 0, {}, {}});
        Group& g = groups[it->second];
        ++g.count;
        g.dimensions.push_back(q);
        g.reasons.push_back(cellText(rec, "reason"));
      }
    }
  }
  std::map<std::string, JSCSVRow> competitors;
  for (auto& row : tableOrEmpty(dataDir(base), "competitors.csv")) {
    // The ASIN is copied out before the row is moved into the map. Three header spellings are
    // tried in turn; a row with none of them filled in is dropped, and of two rows with the same
    // ASIN the later one stays.
    const std::string asin = firstNonBlankCell(row, {"asin", "ASIN", "asin_number"});
    if (!asin.empty()) competitors[asin] = std::move(row);
  }
  std::vector<JSJSON> ranked;
  for (const Group& g : groups) {
    // An ASIN the competitors table does not know stays in the ranking. It reads its details from
    // this empty row, which is static so that the reference remains valid and no row is built per
    // group.
    static const JSCSVRow kNone;
    auto it = competitors.find(g.asin);
    const JSCSVRow& row = it == competitors.end() ? kNone : it->second;
    std::vector<std::string> reasons;
    for (const auto& r : g.reasons) {
      // Blank reasons are dropped from the joined text only: " low price ", "" and "good rating"
      // give "low price; good rating". The reasons member keeps the raw list, so that it still
      // lines up with dimensions.
      if (!strutil::Blank(r)) reasons.push_back(strutil::Trim(r));
    }
    JSJSON rec = JSJSON::object();
    rec["asin"] = g.asin;
    rec["dimension_count"] = g.count;
    rec["dimensions"] = g.dimensions;
    rec["reasons"] = g.reasons;
    rec["title"] = firstNonBlankCell(row, {"title", "name"});
    for (const char* key : {"brand", "price", "rating", "reviews", "revenue_30d", "prodUrl"}) rec[key] = cell(row, key);
    // Two column names are accepted because the table may come with either header; the first that
    // is not blank wins. The same holds for title and imageUrl.
    rec["sales_cnt_30d"] = firstNonBlankCell(row, {"sales_cnt_30d", "Monthly Sales"});
    rec["imageUrl"] = firstNonBlankCell(row, {"imageUrl", "image_url"});
    rec["recommendation_source"] = "analysis-driven";
    rec["recommendation_reason"] = strutil::Join(reasons, "; ");
    ranked.push_back(std::move(rec));
  }
  // Stable, so products that rankedAhead does not tell apart keep the order in which the answers
  // first named them, and repeated runs on the same files give the same list.
  std::stable_sort(ranked.begin(), ranked.end(), rankedAhead);
  const JSJSON list(ranked);
  const std::string path = pathutils::JoinPath(reportsDir(base), "product_recommendations_ranked.json");
  // Writes [] when nothing was recommended. The file is made even then, so a later merge-tiers
  // finds Tier 1 present with no rows.
  SELLBOX_TRY(writeJungleScoutJSON(path, ranked.empty() ? JSJSON::array() : list));
  JSJSON result = JSJSON::object();
  result["status"] = "success";
  result["file"] = path;
  result["count"] = ranked.size();
  result["recommendations"] = ranked.empty() ? JSJSON::array() : list;
  return result;
}

// Builds one product list from the ranked file, the filtered file and the saved searches. Rows of
// the first two tiers are taken as they stand; a Tier 3 product is added only if its ASIN has not
// been seen, so the richer rows take precedence.
std::expected<JSJSON, errors::Error> mergeJungleScoutTiers(const std::string& baseDir, const std::string& output) {
  if (baseDir.empty()) return std::unexpected(jungleScoutMissing("--base-dir is required"));
  const std::string base = mustAbs(baseDir);
  SELLBOX_ASSIGN_OR_RETURN(TierLoad tier1, loadTierProducts(
                                               pathutils::JoinPath(reportsDir(base), "product_recommendations_ranked.json"),
                                               "analysis-driven"));
  SELLBOX_ASSIGN_OR_RETURN(TierLoad tier2, loadTierProducts(
                                               pathutils::JoinPath(reportsDir(base), "_tier2_products.json"),
                                               "data-filtered"));
  // One tier file is enough to go on. Tier 3 files alone are not, because this test comes before
  // they are looked for.
  if (!tier1.exists && !tier2.exists) {
    // What an earlier step writes is missing, not a flag of this call.
    const std::string reports = reportsDir(base);
    return std::unexpected(errors::NewValidation(
        fmt::format("no Tier 1 or Tier 2 products to merge: neither {} nor {} exists",
                    pathutils::JoinPath(reports, "product_recommendations_ranked.json"),
                    pathutils::JoinPath(reports, "_tier2_products.json")),
        {errors::WithReason(errors::reasons::kMissingRequiredFile),
         errors::WithHint(fmt::format("run `sellbox workflow jungle-scout rank-recommendations --base-dir {}` first: it "
                                      "writes reports/product_recommendations_ranked.json (Tier 1); then merge-tiers "
                                      "again",
                                      baseDir))}));
  }
  // Starts with the ASINs of the first two tiers and grows with each Tier 3 product accepted
  // below, so one set guards against repeats of both kinds.
  std::set<std::string> seen;
  for (const auto* tier : {&tier1, &tier2}) {
    for (const JSJSON& row : tier->rows) seen.insert(valueString(row, "asin"));
  }
  // Tier 3: the saved product searches, in name order.
  std::vector<std::string> files;
  std::error_code ec;
  // With an error_code the iterator reports trouble instead of throwing. A round without a data
  // folder sets ec and skips the loop, which simply means no Tier 3; an error while moving on ends
  // the loop with the names found so far.
  for (fs::directory_iterator it(dataDir(base), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "tier3_" has six characters and ".json" five, so the shortest accepted name is "tier3_.json"
    // with 11.
    if (name.starts_with("tier3_") && name.ends_with(".json") && name.size() >= 11) files.push_back(it->path().string());
  }
  // Directory order is not defined. Sorting fixes which file is read first, and with it which copy
  // of a repeated product is kept.
  std::sort(files.begin(), files.end());
  std::vector<JSJSON> tier3;
  JSJSON tier3Files = JSJSON::array();
  for (const std::string& file : files) {
    // A search file that cannot be parsed stops the merge before anything is written. Those that
    // can be read are listed in tier3_files even if they add no product.
    SELLBOX_ASSIGN_OR_RETURN(JSJSON value, readJungleScoutJSON(file));
    tier3Files.push_back(std::string(pathutils::BaseName(file)));
    for (const JSJSON& item : jungleScoutItems(value, {"products"})) {
      if (!item.is_object()) continue;
      const JSJSON* attributes = jsonstrict::Member(item, "attributes");
      // Details may sit under attributes or directly on the item; without an attributes object the
      // item itself is used. The id is read from the item in both cases.
      const JSJSON& attrs = attributes && attributes->is_object() ? *attributes : item;
      const std::string id = valueString(item, "id");
      // The ASIN is what follows the last slash: "us/B0EXAMPLE01" gives "B0EXAMPLE01", an id
      // without a slash is taken whole, and one that ends in a slash gives an empty text and is
      // skipped.
      const auto slash = id.rfind('/');
      const std::string asin = slash == std::string::npos ? id : id.substr(slash + 1);
      // insert both tests and records: its second value is false when the ASIN was already there.
      // The test for an empty text comes first, so that it never enters the set from here.
      if (asin.empty() || !seen.insert(asin).second) continue;
      tier3.push_back(tier3Product(asin, attrs));
    }
  }
  // The default path goes through the same check as one the caller gave. All inputs have been read
  // by now, so an input error leaves an earlier merged file untouched.
  const std::string target = output.empty() ? pathutils::JoinPath(reportsDir(base), "_merged_products.json") : output;
  SELLBOX_ASSIGN_OR_RETURN(std::string path, validate::SafeOutputPathForFlag(target, "--output"));
  if (const std::string parent = fs::path(path).parent_path().string(); !parent.empty()) {
    SELLBOX_TRY(pathutils::MkdirAll(parent, 0755));
  }
  JSJSON products = JSJSON::array();
  // The order of the tiers is the order in the output: the ranked products come first and keep
  // their ranking.
  for (const auto* rows : {&tier1.rows, &tier2.rows, &tier3}) {
    for (const JSJSON& p : *rows) products.push_back(p);
  }
  JSJSON merged = JSJSON::object();
  merged["success"] = true;
  merged["count"] = products.size();
  // Copied and not moved, because the result below still asks products for its size.
  merged["products"] = products;
  SELLBOX_TRY(writeJungleScoutJSON(path, merged));
  // The printed result holds counts and the path but not the products, which are found in the
  // file.
  JSJSON result = JSJSON::object();
  result["status"] = "success";
  result["file"] = path;
  result["count"] = products.size();
  result["tier1_count"] = tier1.rows.size();
  result["tier2_count"] = tier2.rows.size();
  result["tier3_count"] = tier3.size();
  result["tier3_files"] = std::move(tier3Files);
  return result;
}

// --- commands -------------------------------------------------------------------

std::unique_ptr<cobracmd::Command> newJungleScoutEnsureDirsCommand() {
  // The directories are made by ensureJungleScoutDirs; this adds the flag and an earlier check of
  // the path.
  auto cmd = stepCommand("ensure-dirs", "Create Jungle Scout round output directories",
                         needsFlag("base-dir", printing({{"base_dir", "string", "The round directory"},
                                                         {"dirs", "object", "The directories made, by name"}})));
  auto base = std::make_shared<std::string>();
  cmd->Flags().StringVar(base.get(), "base-dir", "", "", "Round base directory");
  cmd->Run = [base](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Refuses a path that cannot be a directory before anything is made. An empty value passes
    // this check and gets the missing-flag error from the operation, and the other round commands
    // that use the check rely on the same split.
    if (auto usable = checkJungleScoutDir(*base, "--base-dir"); !usable) return std::unexpected(usable.error());
    return printResult(c, ensureJungleScoutDirs(*base));
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newJungleScoutDetectLanguageCommand() {
  // The null schema goes with plain text, which has no JSON structure to describe; the last member
  // is a sample of the content.
  const std::vector<StaticInputFile> files = {
      {"file", "text", "Any UTF-8 text whose language is asked: the user's request, as given", nullptr,
       "Is a portable blender worth selling on Amazon US?\n"}};
  auto cmd = stepCommand("detect-language", "Detect Chinese or English text for Jungle Scout workflow",
                         reading(files, readingFiles(needsOneOf({"file", "text"},
                                                                printing({{"language", "string", "zh or en"}})))));
  struct Values {
    std::string Text, File;
  };
  auto v = std::make_shared<Values>();
  cmd->Flags().StringVar(&v->Text, flagnames::kFlagText, "", "", "Input text");
  cmd->Flags().StringVar(&v->File, flagnames::kFlagFile, "", "", "Input text file");
  pointAtInputFiles(*cmd, files);
  cmd->Run = [v](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // A file takes precedence over --text when both hold a value. One ideograph anywhere in the
    // input is enough for "zh", so a mostly English request that quotes a Chinese word counts as
    // Chinese.
    SELLBOX_ASSIGN_OR_RETURN(std::string text, jungleScoutInputText(v->File, v->Text));
    JSJSON result = JSJSON::object();
    result["language"] = jungleScoutLanguage(text);
    return writeSuccessEnvelopeJSONWithMeta(&c, result, nullptr);
  };
  return cmd;
}

// The schema and its example describe the input to the caller, while the checks that refuse it are
// in saveJungleScoutSubquestions; a change to a required member has to be made in both. The
// example has eight questions so that it passes the default --expected-count as it stands.
std::unique_ptr<cobracmd::Command> newJungleScoutSaveSubquestionsCommand() {
  return jsonSaveCommand("save-subquestions", "Validate and save Jungle Scout subquestions JSON",
                         "Expected question count; set 0 to skip", saveJungleScoutSubquestions,
                         {kStatus, kFile, {"questions", "integer", "Subquestions saved"}},
                         jsonInputFiles(
                             "The subquestions the agent writes: the user's query, its question_type and the "
                             "questions (each with question_id, question_text and target_dimension; "
                             "expected_answer_format and source_indicators are optional); a bare array of questions "
                             "is taken as questions; --expected-count (8 unless set) questions",
                             R"({"type":["object","array"],"required":["user_query","question_type","questions"],
  "properties":{"user_query":{"type":"string"},"question_type":{"type":"string"},"language":{"type":"string"},
  "questions":{"type":"array","items":{"type":"object","required":["question_id","question_text","target_dimension"],
    "properties":{"question_id":{"type":["string","integer"]},"question_text":{"type":"string"},
      "target_dimension":{"type":"string"},"expected_answer_format":{"type":"string"},
      "source_indicators":{"type":"array","items":{"type":"string"}}}}}},
  "example":{"user_query":"Is a portable blender worth selling on Amazon US?","question_type":"product_validation",
             "language":"en","questions":[
    {"question_id":"Q1","question_text":"How large is the monthly search demand?",
     "target_dimension":"market_size_demand","expected_answer_format":"table","source_indicators":["search_volume"]},
    {"question_id":"Q2","question_text":"Who are the leading sellers and how strong are they?",
     "target_dimension":"competitive_landscape"},
    {"question_id":"Q3","question_text":"Is demand steady across the year?","target_dimension":"demand_seasonality"},
    {"question_id":"Q4","question_text":"What margin is left after fees?","target_dimension":"margin_analysis"},
    {"question_id":"Q5","question_text":"Which keywords bring the traffic?","target_dimension":"marketing_traffic"},
    {"question_id":"Q6","question_text":"Which niches are under-served?","target_dimension":"niche_opportunities"},
    {"question_id":"Q7","question_text":"What do buyers complain about?","target_dimension":"pain_points"},
    {"question_id":"Q8","question_text":"How much of the sales do the top brands hold?",
     "target_dimension":"brand_concentration"}]}})"));
}

// Works like save-subquestions with the answers' schema. The six required members repeat the list
// in saveJungleScoutSubquestionAnswers and have to be kept in step with it. The example again has
// eight entries, because a shorter one would fail the default count.
std::unique_ptr<cobracmd::Command> newJungleScoutSaveSubquestionAnswersCommand() {
  return jsonSaveCommand("save-subquestion-answers", "Validate and save Jungle Scout subquestion answers JSON",
                         "Expected answer count; set 0 to skip", saveJungleScoutSubquestionAnswers,
                         {kStatus, kFile, {"answers", "integer", "Answers saved"}},
                         jsonInputFiles(
                             "The answers the agent writes, one per subquestion: each with question_id, answer_text, "
                             "data_points, confidence_level, analysis_reasoning and conclusion (citations, "
                             "recommended_asins, presentation_format and chart_suggestion optional); a bare array is "
                             "taken as answers; --expected-count (8 unless set) answers",
                             R"({"type":["object","array"],"required":["answers"],"properties":{
  "answers":{"type":"array","items":{"type":"object",
    "required":["question_id","answer_text","data_points","confidence_level","analysis_reasoning","conclusion"],
    "properties":{"question_id":{"type":["string","integer"]},"answer_text":{"type":"string"},
      "data_points":{"type":["array","object","string"]},"confidence_level":{"type":"string"},
      "analysis_reasoning":{"type":"string"},"conclusion":{"type":"string"},
      "citations":{"type":"array"},"recommended_asins":{"type":"array","items":{"type":"string"}},
      "presentation_format":{"type":"string"},"chart_suggestion":{"type":"string"}}}}},
  "example":{"answers":[
    {"question_id":"Q1","answer_text":"About 120,000 searches a month, steady all year.",
     "data_points":["portable blender: 98,000 exact searches in the last 30 days"],"confidence_level":"high",
     "analysis_reasoning":"Two top keywords hold most of the volume.","conclusion":"Demand is large enough.",
     "citations":["keywords_market.csv"]},
    {"question_id":"Q2","answer_text":"Three sellers hold the first page; none has more than 900 reviews.","data_points":["competitors.csv"],"confidence_level":"medium",
     "analysis_reasoning":"Read from competitors.csv.","conclusion":"See the answer."},
    {"question_id":"Q3","answer_text":"Searches vary by under a fifth from month to month.","data_points":["keyword_trends.csv"],"confidence_level":"medium",
     "analysis_reasoning":"Read from keyword_trends.csv.","conclusion":"See the answer."},
    {"question_id":"Q4","answer_text":"About 28% after referral and fulfilment fees at a 25 USD price.","data_points":["competitors.csv"],"confidence_level":"medium",
     "analysis_reasoning":"Read from competitors.csv.","conclusion":"See the answer."},
    {"question_id":"Q5","answer_text":"The two head keywords bring most of the clicks.","data_points":["keywords_market.csv"],"confidence_level":"medium",
     "analysis_reasoning":"Read from keywords_market.csv.","conclusion":"See the answer."},
    {"question_id":"Q6","answer_text":"USB-C models with a travel lid have few listings.","data_points":["competitors.csv"],"confidence_level":"medium",
     "analysis_reasoning":"Read from competitors.csv.","conclusion":"See the answer."},
    {"question_id":"Q7","answer_text":"Weak motors and leaking lids lead the complaints.","data_points":["competitors.csv"],"confidence_level":"medium",
     "analysis_reasoning":"Read from competitors.csv.","conclusion":"See the answer."},
    {"question_id":"Q8","answer_text":"The top three brands hold about 40% of sales.","data_points":["market_concentration.csv"],"confidence_level":"medium",
     "analysis_reasoning":"Read from market_concentration.csv.","conclusion":"See the answer."}]}})"));
}

std::unique_ptr<cobracmd::Command> newJungleScoutExtractDataCommand() {
  const std::vector<StaticInputFile> files = {
      producedInputFile(
          "subquestions-file", "json",
          "The subquestions.json save-subquestions wrote under the round's reports directory (read from there when not "
          "given)"),
      {"base-dir", "directory",
       "The round's folder, as the command `sellbox workflow jungle-scout ensure-dirs --base-dir ./work` made it, "
       "with the CSV data fetch-data wrote under its data folder",
       nullptr, "", "sellbox workflow jungle-scout save-subquestions --base-dir ./work --json-file json.json"}};
  // The contract asks for --base-dir or --data-dir, the same rule that
  // extractJungleScoutDataContext enforces. --subquestions-file is not required, since its place
  // can be derived from the round directory.
  auto cmd = stepCommand("extract-data", "Extract relevant Jungle Scout CSV context for subquestions",
                         reading(files, readingFiles(needsOneOf({"base-dir", "data-dir"},
                                    printing({kStatus,
                                              {"data_dir", "string", "The data directory read"},
                                              {"question_count", "integer", "Subquestions given context"},
                                              {"contexts", "array", "The CSV context of each subquestion"},
                                              {"output_file", "string", "The file written, with --output-file"}})))));
  struct Values {
    std::string BaseDir, DataDir, SubquestionsFile, OutputFile;
  };
  auto v = std::make_shared<Values>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->BaseDir, flagnames::kFlagBaseDir, "", "", "Round base directory");
  f.StringVar(&v->DataDir, flagnames::kFlagDataDir, "", "", "Data directory containing CSV files");
  f.StringVar(&v->SubquestionsFile, "subquestions-file", "", "", "Subquestions JSON file");
  // Placed after --base-dir and --subquestions-file are registered, the two flags that files
  // describes.
  pointAtInputFiles(*cmd, files);
  f.StringVar(&v->OutputFile, flagnames::kFlagOutputFile, "", "", "Optional output JSON file");
  cmd->Run = [v](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return printResult(c, extractJungleScoutDataContext(v->BaseDir, v->DataDir, v->SubquestionsFile, v->OutputFile));
  };
  (void)describeInputFileFlag(*cmd, "base-dir", "Directory");
  return cmd;
}

std::unique_ptr<cobracmd::Command> newJungleScoutSaveReportCommand() {
  const std::vector<StaticInputFile> files = {
      {"file", "markdown", "The final report the agent wrote, as Markdown; saved as it is", nullptr,
       "# Portable blender: market validation\n\n## Conclusion\n\nDemand is steady and no brand holds a third of "
       "sales.\n"}};
  auto cmd =
      stepCommand("save-report", "Save final report markdown to reports/final_report.md",
                  reading(files, readingFiles(needsOneOf(
                                     {"file", "text"},
                                     needsFlag("base-dir", printing({kStatus, kFile, {"bytes", "integer", "Its size"}}))))));
  struct Values {
    std::string BaseDir, File, Text;
  };
  auto v = std::make_shared<Values>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->BaseDir, flagnames::kFlagBaseDir, "", "", "Round base directory");
  f.StringVar(&v->File, flagnames::kFlagFile, "", "", "Input markdown file");
  pointAtInputFiles(*cmd, files);
  f.StringVar(&v->Text, flagnames::kFlagText, "", "", "Input markdown text");
  cmd->Run = [v](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Checked before the text is read, so a call without a round directory gets this error even if
    // its input is also unusable.
    if (v->BaseDir.empty()) return std::unexpected(jungleScoutMissing("--base-dir is required"));
    SELLBOX_ASSIGN_OR_RETURN(std::string text, jungleScoutInputText(v->File, v->Text));
    const std::string dir = reportsDir(mustAbs(v->BaseDir));
    // Unlike the two JSON saves, this step makes the reports folder itself, so a report can be
    // stored in a round on which ensure-dirs was not run.
    SELLBOX_TRY(pathutils::MkdirAll(dir, 0755));
    const std::string path = pathutils::JoinPath(dir, "final_report.md");
    pathutils::AtomicWriteOptions write;
    write.mode = 0644;
    // Written atomically: a reader sees the old report or the new one and not a half-written mix,
    // and a failed write does not destroy the old one.
    SELLBOX_TRY(pathutils::WriteFileAtomic(path, text, write));
    JSJSON result = JSJSON::object();
    result["status"] = "success";
    result["file"] = path;
    // Counts bytes and not characters; in UTF-8 one Chinese character usually adds 3.
    result["bytes"] = text.size();
    return writeSuccessEnvelopeJSONWithMeta(&c, result, nullptr);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newJungleScoutAnalyzeIndicatorsCommand() {
  StaticCommandContract contract = needsFlag("input-dir", printing({kStatus,
                                                                     {"input_dir", "string", "The CSV directory read"},
                                                                     {"output_file", "string", "The indicator framework written"},
                                                                     {"indicators", "object", "The indicators"},
                                                                     {"derivations", "object", "How each was derived"}}));
  // The CSV files are read from --input-dir, so it must exist; the framework
  // is written beside them unless --output-file names another place.
  contract.ExitCodes = {{30, errors::reasons::kInvalidParameterValue,
                         "--input-dir is missing or not a directory, or --output-file names a place that cannot be "
                         "written (the refusal names which)"},
                        {70, errors::reasons::kWriteOutputFailed,
                         "The indicator framework could not be written for a cause outside the caller's path (a full "
                         "disk, an I/O error)"}};
  contract.InputFiles = {producedInputFile("input-dir", "directory", "The folder convert-data wrote its CSV files to",
                                           "sellbox workflow jungle-scout convert-data --data-dir ./work --keyword "
                                           "'yoga mat'")};
  auto cmd = stepCommand("analyze-indicators", "Compute Jungle Scout indicator framework from CSV files", contract);
  cmd->Example = "  sellbox workflow jungle-scout analyze-indicators --input-dir ./work\n  sellbox workflow jungle-scout analyze-indicators --input-dir ./work --format json";
  struct Values {
    std::string Keyword, InputDir, OutputFile;
  };
  auto v = std::make_shared<Values>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->Keyword, flagnames::kFlagKeyword, "", "", "Main search keyword");
  f.StringVar(&v->InputDir, "input-dir", "", "", "Directory containing Jungle Scout CSV files");
  (void)describeInputFileFlag(*cmd, "input-dir", "Directory");
  f.StringVar(&v->OutputFile, flagnames::kFlagOutputFile, "", "", "Output indicator_framework.json path");
  cmd->Run = [v](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // A blank value skips this test, so that an omitted flag is reported as missing by the
    // operation and not as a bad directory here. For other values mustExist is true, because the
    // tables are read from there; without it a mistyped path would look like a folder without
    // tables and yield an empty analysis.
    if (!strutil::Blank(v->InputDir)) {
      if (auto usable = pathutils::CheckDirectoryPath(
              mustAbs(v->InputDir), /*mustExist=*/true,
              "Point --input-dir at the round directory that holds the Jungle Scout CSV files (run "
              "workflow jungle-scout convert-data first), then retry.");
          !usable) {
        return std::unexpected(usable.error());
      }
    }
    return printResult(c, analyzeJungleScoutIndicators(v->Keyword, v->InputDir, v->OutputFile));
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newJungleScoutRankRecommendationsCommand() {
  const std::vector<StaticInputFile> files = {producedInputFile(
      "base-dir", "directory", "The round's folder, with the answers save-subquestion-answers wrote in its reports",
      "sellbox workflow jungle-scout save-subquestion-answers --base-dir ./work --json-file json.json")};
  // Prints the ranked list as well as writing it, so the caller can use the result without opening
  // the file.
  auto cmd = stepCommand("rank-recommendations", "Rank analysis-driven product recommendations",
                         reading(files, readingFiles(needsFlag("base-dir", printing({kStatus,
                                                         kFile,
                                                         {"count", "integer", "Recommendations ranked"},
                                                         {"recommendations", "array", "Them, best first"}})))));
  auto base = std::make_shared<std::string>();
  cmd->Flags().StringVar(base.get(), "base-dir", "", "", "Round base directory");
  pointAtInputFiles(*cmd, files);
  cmd->Run = [base](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (auto usable = checkJungleScoutDir(*base, "--base-dir"); !usable) return std::unexpected(usable.error());
    return printResult(c, rankJungleScoutRecommendations(*base));
  };
  (void)describeInputFileFlag(*cmd, "base-dir", "Directory");
  return cmd;
}

std::unique_ptr<cobracmd::Command> newJungleScoutMergeTiersCommand() {
  // Does without stepCommand because --output here names the merged file and would collide with
  // the usual output flag. The command therefore registers --format and attaches its contract on
  // its own, and a change to stepCommand does not reach it.
  auto cmd = newNoArgsCommand("merge-tiers", "Merge Tier 1/2/3 Jungle Scout products into one deduplicated list");
  struct Values {
    std::string BaseDir, Output, Format = "json";
  };
  auto v = std::make_shared<Values>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->BaseDir, flagnames::kFlagBaseDir, "", "", "Round base directory");
  f.StringVar(&v->Output, flagnames::kFlagOutput, "", "",
              "Output JSON path (default {base-dir}/reports/_merged_products.json)");
  f.StringVar(&v->Format, "format", "f", "json", "Output format: json/table/raw/markdown");
  // --output names the merged file: the envelope goes to standard output.
  cmd->Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  // Sets Idempotent itself, which stepCommand does for the others: a second run on the same files
  // writes the same merged list again. The exit code listed last matches the refusal in
  // mergeJungleScoutTiers when neither tier file exists.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Idempotent = true;
    c.OutputFields = {{"status", "string", "success"},
                      {"file", "string", "Path of the merged products JSON file"},
                      {"count", "integer", "Total merged product count"},
                      {"tier1_count", "integer", "Tier 1 (analysis-driven) product count"},
                      {"tier2_count", "integer", "Tier 2 (data-filtered) product count"},
                      {"tier3_count", "integer", "Tier 3 (product-database-query) product count"}};
    c.RequiredFlags["base-dir"] = true;
    c.InputFiles = {producedInputFile("base-dir", "directory",
                                      "The round's folder, with the ranked Tier 1 file rank-recommendations wrote",
                                      "sellbox workflow jungle-scout rank-recommendations --base-dir ./work")};
    c.ExitCodes.push_back({30, "missing_required_file",
                           "Neither tier file an earlier step writes is under --base-dir/reports: the message names "
                           "both, the hint the step that writes Tier 1"});
    return c;
  });
  (void)describeInputFileFlag(*cmd, "base-dir", "Directory");
  cmd->Run = [v](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (auto usable = checkJungleScoutDir(v->BaseDir, "--base-dir"); !usable) return std::unexpected(usable.error());
    return printResult(c, mergeJungleScoutTiers(v->BaseDir, v->Output));
  };
  (void)describeInputFileFlag(*cmd, "base-dir", "Directory");
  return cmd;
}

std::unique_ptr<cobracmd::Command> newJungleScoutExportRecommendationsCommand() {
  // The command is the shared export frame with the recommendation columns. The long help, the
  // schema and the example describe one input three times, so a column that is added or renamed
  // has to be changed in each, as well as in the export kind. The usage example takes its input
  // from the default output of merge-tiers.
  return exportCommand(
      "export-recommendations", "Export recommended Amazon products to final_recommendations.csv",
      "Export recommended Amazon products to final_recommendations.csv (13 columns).\n\nInput JSON format (--file):\n"
      "  A JSON array of product objects. Required fields: asin, title, brand, price, sales_cnt_30d, rating, reviews, "
      "net_margin_pct, prodUrl, imageUrl, recommendation_source, recommendation_reason. Optional: reference_id.\n\n"
      "  Top-level wrapper keys accepted: \"products\", \"items\", \"data\", \"attributes\".",
      "  sellbox workflow jungle-scout export-recommendations --base-dir round-1 --file "
      "round-1/reports/_merged_products.json --output-file round-1/reports/recommendations.csv --format json",
      kRecommendationExport,
      jsonInputFiles(
          "The recommended products the agent chose: an array of product objects (or an object holding it under "
          "products, items, data or attributes), each with the columns of final_recommendations.csv",
          R"({"type":"array","items":{"type":"object","required":["asin","title","brand","price","sales_cnt_30d",
  "rating","reviews","net_margin_pct","prodUrl","imageUrl","recommendation_source","recommendation_reason"],
  "properties":{"asin":{"type":"string"},"title":{"type":"string"},"brand":{"type":"string"},
    "price":{"type":["number","string"]},"sales_cnt_30d":{"type":["integer","string"]},
    "rating":{"type":["number","string"]},"reviews":{"type":["integer","string"]},
    "net_margin_pct":{"type":["number","string"]},"prodUrl":{"type":"string"},"imageUrl":{"type":"string"},
    "recommendation_source":{"type":"string"},"recommendation_reason":{"type":"string"},
    "reference_id":{"type":"string"}}},
  "example":[{"asin":"B0EXAMPLE01","title":"Portable Blender 380ml","brand":"ExampleBrand","price":29.99,
              "sales_cnt_30d":1850,"rating":4.5,"reviews":2310,"net_margin_pct":32.5,
              "prodUrl":"https://www.amazon.com/dp/B0EXAMPLE01","imageUrl":"https://m.media-amazon.com/images/I/example.jpg",
              "recommendation_source":"competitors.csv","recommendation_reason":"High sales with a 4.5 rating",
              "reference_id":"R1"}]})"));
}

std::unique_ptr<cobracmd::Command> newJungleScoutExportSupplyCommand() {
  // The same frame for supply results, which come grouped by direction or as a flat list. The
  // schema shows the grouped form, with both price and the separate price_min and price_max; the
  // example uses the single price range. The aliases are spelled out only in the long help, so it
  // is the text to update when an accepted field name changes.
  return exportCommand(
      "export-supply", "Export Veltrix supply search results to veltrix_supply.csv",
      "Export Veltrix supply search results to veltrix_supply.csv (8 columns: title, supplier_name, price_min, "
      "price_max, moq, supplier_rating, url, reference_id).\n\nInput JSON format (--file):\n  A JSON array of supply "
      "items. Two structures accepted:\n\n  Grouped (preferred):\n    [{\"direction\": \"Direction Name\", "
      "\"products\": [{\"title\": \"...\", \"supplier_name\": \"...\", ...}]}]\n\n  Flat array:\n    [{\"title\": "
      "\"...\", \"supplier_name\": \"...\", \"price_min\": \"0.52\", ...}]\n\n  Top-level wrapper keys also accepted: "
      "\"products\", \"items\", \"suppliers\", \"results\", \"data\", \"attributes\".\n\nField aliases (any of these "
      "accepted per column):\n  title:          title, name, Product title, product_title\n  supplier_name:  "
      "supplier_name, supplier, Supplier name, comp_name\n  price_min:      price_min, min_price (or split from "
      "\"price\"/\"Price\" range)\n  price_max:      price_max, max_price (or split from \"price\"/\"Price\" range)\n"
      "  moq:            moq, min_order, MOQ\n  supplier_rating: supplier_rating, rating\n  url:            url, "
      "productUrl, prodUrl, Product URL, Product url\n  reference_id:   reference_id, Reference id, Reference ID, "
      "ref_id",
      "  # Export a grouped supply search result saved by the agent\n"
      "  sellbox workflow jungle-scout export-supply --base-dir round-1 --file round-1/reports/supply_results.json "
      "--format json\n"
      "  # The grouped input, on one line\n"
      "  [{\"direction\": \"Premium Blender\", \"products\": [{\"title\": \"Portable Blender 380ml\", "
      "\"supplier_name\": \"Shenzhen Example Appliance Co.\", \"price\": \"$2.50-$4.00\", \"moq\": \"500\", "
      "\"supplier_rating\": \"4.8\", \"url\": \"https://www.wexo.com/product/1600000000001.html\", "
      "\"reference_id\": \"\"}]}]",
      kSupplyExport,
      jsonInputFiles(
          "The supply search results the agent saved: an array of directions each holding products (or a flat array "
          "of items, or an object holding them under products, items, suppliers, results, data or attributes); the "
          "field aliases are in this command's help",
          R"({"type":"array","items":{"type":"object","properties":{"direction":{"type":"string"},
  "products":{"type":"array","items":{"type":"object","properties":{"title":{"type":"string"},
    "supplier_name":{"type":"string"},"price":{"type":"string"},"price_min":{"type":"string"},
    "price_max":{"type":"string"},"moq":{"type":"string"},"supplier_rating":{"type":"string"},
    "url":{"type":"string"},"reference_id":{"type":"string"}}}}}},
  "example":[{"direction":"Premium Blender","products":[{"title":"Portable Blender 380ml",
              "supplier_name":"Shenzhen Example Appliance Co.","price":"$2.50-$4.00","moq":"500",
              "supplier_rating":"4.8","url":"https://www.wexo.com/product/1600000000001.html","reference_id":""}]}]})"));
}

}  // namespace sellbox::app::productresearch
