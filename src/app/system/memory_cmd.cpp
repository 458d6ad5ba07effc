/*
 * Builds the `memory outcome write` and `memory outcome latest` commands over a log with one JSON
 * record per line. A write trims its flags, makes a record of them, encodes it and appends it
 * under the memory directory. A read loads the log whole and scans it from the end until a line
 * fits the wanted skill. Both directions meet in one JSON shape, which memoryOutcomeJSON emits,
 * the line decoder accepts and the commands print. The log is what separate runs share, so the
 * append path carries the care for torn lines, concurrent writers and crashes.
 */
#include "app/system/memory_cmd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_json_input.hpp"
#include "app/frame/commands/version.hpp"
#include "app/system/flags.hpp"
#include "app/system/reasons.hpp"
#include "artifact/store.hpp"
#include "cache/store.hpp"
#include "cobracmd/command.hpp"
#include "jsonstrict/json.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;
using strutil::Trim;

std::string memoryOutcomeDir(const std::string& configDir) { return pathutils::JoinPath(configDir, "memory"); }

// A text member: absent or null reads as empty; any other type fails.
bool memoryTextMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // False makes the decoder drop the whole line, so `{"skill":5}` is no record at all rather than
  // one with an empty skill.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One log line as a record; nullopt for anything that is not one.
std::optional<MemoryOutcome> decodeMemoryOutcomeLine(std::string_view line) {
  auto value = jsonstrict::Decode(line);
  if (!value || !value->is_object()) return std::nullopt;
  // Members other than the five read here are ignored, so a line with extra keys still counts as a
  // record.
  MemoryOutcome record;
  if (!memoryTextMember(*value, "skill", record.Skill) || !memoryTextMember(*value, "status", record.Status) ||
      !memoryTextMember(*value, "artifact_id", record.ArtifactID)) {
    return std::nullopt;
  }
  if (auto it = value->find("summary"); it != value->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    // Copied into shared ownership, since the decoded document dies with this function while the
    // record is handed on.
    record.Summary = std::make_shared<const json>(*it);
  }
  if (auto it = value->find("created_at"); it != value->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto at = cache::ParseTimestamp(it->get<std::string>());
    // An unreadable time rejects the line, whereas an absent or null one leaves CreatedAt unset.
    if (!at) return std::nullopt;
    record.CreatedAt = *at;
  }
  return record;
}

// Writes the whole line in one write() on an O_APPEND descriptor, so the
// kernel places it at the end in one piece even with other writers. A log
// whose last line was torn (no final newline) first gets a newline, so the
// new record is not glued onto the broken one.
std::expected<void, errors::Error> appendMemoryOutcomeLine(const std::string& path, std::string line) {
  // Asked before open, which would create the file and hide that its directory entry is new.
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  // O_RDWR rather than write-only, because the last byte is read back below. The 0600 mode counts
  // only when this call creates the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  struct stat st {};
  // An empty file has no last byte to look at. A failed fstat skips the newline repair and the
  // append goes on.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  ssize_t n = -1;
  // A write that fails with EINTR has written nothing, so sending the full line again cannot
  // duplicate it.
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // A short write is not continued, because the remainder could land behind another writer's line.
  // It is reported as a failure; an append that finds the torn piece last starts on a new line.
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
    // errno is saved before close can overwrite it. A short write sets none, hence EIO.
    const int saved = n < 0 ? errno : EIO;
    ::close(fd);
    return std::unexpected(errors::FromErrno("write", path, saved));
  }
  // A failure here is returned as an error although the line may already stand in the log.
  if (::fdatasync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(errors::FromErrno("sync", path, saved));
  }
  if (::close(fd) != 0) return std::unexpected(errors::FromErrno("close", path, errno));
  // A new file's directory entry must survive a crash as well.
  if (!existed) output::bestEffortSyncDirectory(pathutils::SlashDir(path));
  return {};
}

// Shared by both contracts, since write and latest answer with the same record shape.
const std::vector<StaticOutputField>& memoryOutcomeFields() {
  static const std::vector<StaticOutputField> fields = {
      {"skill", "string", "Skill name"},
      {"status", "string", "Outcome status (unknown when not given)"},
      {"artifact_id", "string", "Related artifact id, when given"},
      {"summary", "object", "Free-form summary object, when given"},
      {"created_at", "string", "Time of writing, RFC 3339 in UTC"}};
  return fields;
}

StaticCommandContract memoryOutcomeWriteContract() {
  StaticCommandContract c;
  c.InputFiles = {{"summary-file", "json",
                   "The outcome's summary the agent writes: one JSON object, kept as the record's summary as it is; "
                   "its members are the agent's own (those below are only common ones)",
                   staticInputSchema(R"({"type":"object","properties":{
  "result":{"type":"string"},"items":{"type":"integer"},"notes":{"type":"string"}},
  "example":{"result":"published 3 products","items":3,"notes":"one image was replaced"}})"),
                   ""}};
  c.Mutating = true;
  c.RequiredFlags = {{"skill", true}};
  c.OutputFields = memoryOutcomeFields();
  // The codes follow the checks in Run: skill first, then the summary, then the log. A call that
  // fails on several counts reports the earliest.
  c.ExitCodes = {{0, "success", "Outcome record appended to the log"},
                 {33, system::reasons::kMissingRequiredParameter, "--skill is missing or blank"},
                 {30, system::reasons::kInvalidParameterValue, "The summary is not a readable JSON object"},
                 {70, system::reasons::kCliUnclassifiedError, "The outcome log could not be created or written"}};
  return c;
}

StaticCommandContract memoryOutcomeLatestContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  c.JQExample = ".data.status";
  c.OutputFields = memoryOutcomeFields();
  c.InputFiles = {savedStateInput("outcome-log", "The outcome records memory outcome write appended",
                                  "sellbox memory outcome write --skill sample --format json")};
  c.ExitCodes = {{0, "success", "Latest matching outcome record returned"},
                 {30, "not_found", "No outcome record matches"}};
  return c;
}

std::unique_ptr<cobracmd::Command> newMemoryOutcomeWriteCommand(const std::string& configDir) {
  struct writeOptions {
    std::string skill, status, artifactID, summary, summaryFile;
  };
  // Shared ownership keeps the flag targets alive: the flag set holds pointers into them, and Run
  // reads them after this function has returned.
  auto opts = std::make_shared<writeOptions>();
  auto cmd = cobracmd::NewCommand("write", "Write a skill outcome record", {}, cobracmd::ArbitraryArgs());
  cmd->Flags().StringVar(&opts->skill, system::flagnames::kFlagSkill, "", "", "Skill name");
  cmd->Flags().StringVar(&opts->status, "status", "", "", "Outcome status");
  cmd->Flags().StringVar(&opts->artifactID, "artifact-id", "", "", "Related artifact id");
  cmd->Flags().StringVar(&opts->summary, "summary", "", "", "Summary JSON object or @file");
  cmd->Flags().StringVar(&opts->summaryFile, "summary-file", "", "", "Summary JSON object file");
  (void)describeInputFileFlag(*cmd, "summary-file", "JSON");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), memoryOutcomeWriteContract);
  cmd->Run = [opts, configDir](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // A skill of blanks counts as missing, so `--skill " "` stops here before the log is touched.
    const std::string skill = Trim(opts->skill);
    if (skill.empty()) {
      return std::unexpected(errors::NewValidation("skill is required", {errors::WithReason(system::reasons::kMissingRequiredParameter)}));
    }
    // Resolved before the append, so a bad summary leaves no record behind.
    auto summary = readJSONMapArgWithFile(opts->summary, "--summary", opts->summaryFile, "--summary-file");
    if (!summary) return std::unexpected(summary.error());
    std::string status = Trim(opts->status);
    // The default is set here and not in appendMemoryOutcome, which stores the status it is handed
    // even when empty.
    if (status.empty()) status = "unknown";
    auto record = appendMemoryOutcome(configDir, skill, status, Trim(opts->artifactID), *summary,
                                      std::chrono::system_clock::now());
    if (!record) return std::unexpected(record.error());
    return writeSuccessEnvelopeJSONWithMeta(&c, memoryOutcomeJSON(*record), nullptr);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newMemoryOutcomeLatestCommand(const std::string& configDir) {
  auto skill = std::make_shared<std::string>();
  auto cmd = cobracmd::NewCommand("latest", "Read the latest skill outcome record", {}, cobracmd::ArbitraryArgs());
  cmd->Flags().StringVar(skill.get(), "skill", "", "", "Skill name");
  registerOutputFlagsWithDefault(*cmd, "json");
  refuseUnknownFlags(attachStaticContract(cmd.get(), memoryOutcomeLatestContract));
  cmd->Run = [skill, configDir](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The skill goes in untrimmed; latestMemoryOutcome trims it and takes a blank one as no
    // filter.
    auto found = latestMemoryOutcome(configDir, *skill);
    if (!found) return std::unexpected(found.error());
    // The outer expected carries a read failure, the inner optional says whether a record matched.
    if (!*found) {
      return std::unexpected(errors::NewValidation(
          "no outcome found",
          {errors::WithReason(system::reasons::kNotFound), errors::WithHint("Write one with `sellbox memory outcome write`.")}));
    }
    return writeSuccessEnvelopeJSONWithMeta(&c, memoryOutcomeJSON(**found), nullptr);
  };
  return cmd;
}

}  // namespace

// Serves both the stored line and the command's answer, so a change here alters the log format as
// well, and decodeMemoryOutcomeLine has to keep accepting it.
json memoryOutcomeJSON(const MemoryOutcome& record) {
  json out = json::object();
  out["skill"] = record.Skill;
  out["status"] = record.Status;
  if (!record.ArtifactID.empty()) out["artifact_id"] = record.ArtifactID;
  // Tested again although appendMemoryOutcome drops empty summaries, because a record read back
  // from the log can carry `{}`.
  if (record.Summary && record.Summary->is_object() && !record.Summary->empty()) out["summary"] = *record.Summary;
  out["created_at"] = artifact::FormatTime(record.CreatedAt);
  return out;
}

std::string memoryOutcomePath(const std::string& configDir) {
  return pathutils::JoinPath(memoryOutcomeDir(configDir), "outcomes.jsonl");
}

std::expected<MemoryOutcome, errors::Error> appendMemoryOutcome(const std::string& configDir, std::string_view skill,
                                                                std::string_view status, std::string_view artifactID,
                                                                const json& summary,
                                                                std::chrono::system_clock::time_point at) {
  MemoryOutcome record;
  record.Skill = std::string(skill);
  record.Status = std::string(status);
  record.ArtifactID = std::string(artifactID);
  // A summary that is not an object is left out rather than refused.
  if (summary.is_object() && !summary.empty()) record.Summary = std::make_shared<const json>(summary);
  record.CreatedAt = at;
  // Must precede the append: O_CREAT makes the file but not its directory.
  if (auto made = pathutils::MkdirAll(memoryOutcomeDir(configDir), 0700); !made) return std::unexpected(made.error());
  auto written =
      appendMemoryOutcomeLine(memoryOutcomePath(configDir), jsonstrict::Encode(memoryOutcomeJSON(record)) + "\n");
  if (!written) return std::unexpected(written.error());
  return record;
}

std::expected<std::optional<MemoryOutcome>, errors::Error> latestMemoryOutcome(const std::string& configDir,
                                                                               std::string_view skill) {
  auto content = pathutils::ReadFile(memoryOutcomePath(configDir));
  if (!content) {
    // No log yet is the normal state before the first write, hence an empty result.
    if (errors::Is(content.error(), errors::Condition::NotExist)) return std::optional<MemoryOutcome>();
    return std::unexpected(content.error());
  }
  const std::string want = Trim(skill);
  // Drops the final newline, so the first cut finds the last record instead of an empty tail.
  // `rest` is a view into this string, which has to outlive the loop.
  const std::string text = Trim(*content);
  std::string_view rest = text;
  // Newest last: walk the lines backwards without copying the log.
  while (!rest.empty()) {
    // For `A\nB` the first pass takes B and leaves A; the second finds no newline, takes A and
    // empties `rest`, which ends the loop.
    std::size_t cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    const std::string trimmed = Trim(line);
    if (trimmed.empty()) continue;
    auto record = decodeMemoryOutcomeLine(trimmed);
    if (!record) continue;
    // The stored skill is compared as written and case-sensitively with the trimmed request. A
    // blank request accepts the newest line that decodes.
    if (want.empty() || record->Skill == want) return record;
  }
  return std::optional<MemoryOutcome>();
}

std::unique_ptr<cobracmd::Command> newMemoryCommand(const std::string& configDir) {
  auto outcome = newCommandGroup("outcome", "Read and write skill outcome records");
  attachStaticContract(outcome.get(), StaticCommandContract{});  // schema walks through it
  // The subcommands are added before `outcome` is moved into the outer group, after which the
  // local pointer is empty.
  outcome->AddCommand(newMemoryOutcomeWriteCommand(configDir));
  outcome->AddCommand(newMemoryOutcomeLatestCommand(configDir));
  auto cmd = newCommandGroup("memory", "Store lightweight skill outcomes for later reuse");
  attachStaticContract(cmd.get(), StaticCommandContract{});  // schema walks through it
  cmd->AddCommand(std::move(outcome));
  return cmd;
}

}  // namespace sellbox::app
