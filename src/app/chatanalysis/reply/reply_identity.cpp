// The resolve-id command and the current seller's identity: reads the account's member list (ulvo.member.list),
// takes the self=true member as the seller and writes resolvedId/account_identity.json for the reply steps.
// Every self=true record must carry the same non-empty zelId; the identity file is private and never written
// through a link, since every reader refuses links.
#include "app/chatanalysis/reply/reply_identity.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/chatanalysis/shared/loaded_executor.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "errors/reasons.hpp"
#include "executor/runner.hpp"
#include "output/files.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using RiJSON = jsonstrict::Value;

// Used for the call and for the "tool" detail of the errors, so an error names the tool that was
// really asked.
constexpr std::string_view kRiMemberTool = "ulvo.member.list";

errors::Error riError(std::string message, std::string reason) {
  return errors::NewValidation(std::move(message), {errors::WithReason(std::move(reason))});
}

// What a JSON value is, for an error that names an answer's shape: its
// type, and an object's first keys and the type of its "data".
std::string riShape(const RiJSON& value) {
  // The recursion below follows "data" inside "data", so a wrapped answer is described level by
  // level: {"data":{"x":1}} gives "an object with keys data (data is an object with keys x)". Only
  // keys and types are written, not the values, which keeps member names and ids out of the error
  // text.
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end() && keys.size() < 8; ++it) keys.push_back(it.key());
    // At most eight keys are listed; with nine, the first eight are followed by ", ...".
    std::string shape = keys.empty() ? "an empty object"
                                     : fmt::format("an object with keys {}{}", strutil::Join(keys, ", "),
                                                   value.size() > keys.size() ? ", ..." : "");
    if (const RiJSON* data = jsonstrict::Member(value, "data")) shape += fmt::format(" (data is {})", riShape(*data));
    return shape;
  }
  // The wording about a missing member object holds because riNoRecords, the caller, is reached
  // only when no record was found.
  if (value.is_array()) return value.empty() ? "an empty array" : fmt::format("an array of {} items without a member object", value.size());
  if (value.is_null()) return "null";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  return "a number";
}

// The service answered the member list in a shape that holds no member
// records: its answer is at fault, not the caller's input.
errors::Error riNoRecords(const RiJSON& memberResult) {
  const std::string shape = riShape(memberResult);
  // The text is needed twice, so details takes its copy before message is moved into the error.
  // Building details after the move would leave "cause" empty.
  std::string message = fmt::format("member list response does not contain a data array: the service answered {}", shape);
  // The cause is what the answer's display line shows.
  RiJSON details{{"tool", kRiMemberTool}, {"shape", shape}, {"cause", message}};
  return errors::NewAPI(std::move(message),
                        {errors::WithReason(errors::reasons::kMcpInvalidResponse),
                         errors::WithSubreason("member_list_without_data"), errors::WithRetryable(true),
                         errors::WithDetails(std::move(details))});
}
// The member list is the service's answer, not the caller's input: the
// step says what the service answered and what can change it.
constexpr std::string_view kRiSelfStep =
    "The member list is the service's answer (ulvo.member.list), not this command's input: no flag or file of yours "
    "changes it. Check that the desktop is signed in to the seller account this task is for, then run the command "
    "again; if the service still answers so, report its answer (error.details) to the service owner.";

// Shared by the two failures where the list was readable but names no single seller. members
// counts the object records only, since riRecords drops everything else before the count is taken.
errors::Error riSelfError(std::string message, std::size_t members) {
  RiJSON details{{"tool", kRiMemberTool}, {"members", static_cast<std::int64_t>(members)}};
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kSelfNotFound), errors::WithHint(std::string(kRiSelfStep)),
                                errors::WithDetails(std::move(details))});
}
errors::Error riNoSelf(std::size_t members) {
  return riSelfError(fmt::format("no self=true member found; cannot resolve current account: the service's member "
                                 "list answered {} member(s), none marked self=true",
                                 members),
                     members);
}
// Reached only when the ids differ. Repeated self=true records with one and the same id are
// accepted by both callers.
errors::Error riManySelf(std::size_t members) {
  return riSelfError(fmt::format("member list contains multiple self=true accounts: the service's member list "
                                 "answered {} member(s), more than one marked self=true with different zelIds",
                                 members),
                     members);
}
errors::Error riSelfWithoutID() { return riError("the self=true member is missing zelId", reasons::kMissingZelId); }

// Accepts a JSON boolean or the text "true" in any letter case. A missing key, null, a number such
// as 1 or any other text counts as false, so an odd marker never makes a record the seller.
bool riFlag(const RiJSON& record, std::string_view key) {
  const RiJSON* v = jsonstrict::Member(record, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return strutil::EqualFold(v->get_ref<const std::string&>(), "true");
  return false;
}

// Callers treat an empty result as a missing id and must test for it before comparing, or two
// records without ids would look like the same member.
std::string riZelID(const RiJSON& record) { return storedata::chatAnalysisIDString(jsonstrict::Member(record, "zelId")); }
std::string riText(const RiJSON& record, std::string_view key) {
  return storedata::chatAnalysisString(jsonstrict::Member(record, key));
}

// Entries that are not objects are dropped here, so the functions below can look up keys without
// checking the type again. An empty result covers both an answer without a list and a list without
// any object.
std::vector<RiJSON> riRecords(const RiJSON& memberResult) {
  std::vector<RiJSON> records;
  for (auto& r : storedata::chatAnalysisDataList(memberResult)) {
    if (r.is_object()) records.push_back(std::move(r));
  }
  return records;
}

// Every self=true record must carry the same non-empty id.
std::expected<std::string, errors::Error> riStrictSelf(const std::vector<RiJSON>& records) {
  std::optional<std::string> self;
  // Goes through the whole list instead of stopping at the first match, because a conflict may
  // come later. Self ids 7, 7 give "7"; 7, 8 are refused at the second; 7 followed by an empty id
  // is refused as missing. Records not marked self are ignored, even those without an id.
  for (const RiJSON& r : records) {
    if (!riFlag(r, "self")) continue;
    std::string id = riZelID(r);
    if (id.empty()) return std::unexpected(riSelfWithoutID());
    if (self && *self != id) return std::unexpected(riManySelf(records.size()));
    self = std::move(id);
  }
  if (!self) return std::unexpected(riNoSelf(records.size()));
  return *self;
}

std::expected<std::string, errors::Error> riReadBytes(const std::string& path) {
  // Never waits on a pipe or device planted at the path.
  return pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
}

// What the placeholder of the example and the hint stands for.
constexpr const char* kRiDeliveryRootMeaning =
    "<DELIVERY_ROOT_ABS> is the task's delivery root, as an absolute path: the folder that holds the task's "
    "sessions/<filterId>/ folders, so select-buyers runs with --output-dir <DELIVERY_ROOT_ABS>/sessions (the "
    "selection document then lies at <DELIVERY_ROOT_ABS>/sessions/<filterId>/.runtime/selection_conversation.json); "
    "later steps read the identity file only at <DELIVERY_ROOT_ABS>/resolvedId/account_identity.json, two folders "
    "above the selection's <filterId>/ folder.";

// Holds the raw flag text as parsed; riRun trims and checks it.
struct RiFlags {
  std::string outputFile;
};

// Checks the flag and the path before the executor is loaded, so a wrong --output-file ends the
// command without a call to the service. After that the order is member list, identity file,
// result, and a failure at any step returns at once, so a result is printed only for a file that
// was written and read back.
cobracmd::Result riRun(cobracmd::Command& cmd, const RiFlags& flags, const std::shared_ptr<cache::Store>& store,
                       GlobalFlags* globals, const std::shared_ptr<executor::Runner>& runner) {
  const std::string requested = std::string(strutil::TrimSpace(flags.outputFile));
  if (requested.empty()) {
    return std::unexpected(errors::NewValidation(
        "--output-file is required",
        {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithSubreason("resolve_id_output_file_required"),
         errors::WithHint(std::string("Replace <DELIVERY_ROOT_ABS> with the current task's absolute delivery root, "
                                      "then run: sellbox workflow chat-analysis resolve-id --output-file "
                                      "'<DELIVERY_ROOT_ABS>/resolvedId/account_identity.json' --format json. ") +
                          kRiDeliveryRootMeaning)}));
  }
  // Readers of the identity file refuse links, so the writer never goes
  // through one (a linked resolvedId/ would put the file elsewhere).
  auto path = validate::SafeNoSymlinkOutputPathForFlag(requested, "--output-file");
  if (!path) return std::unexpected(path.error());

  auto run = loadExecutor(cmd, store.get(), *globals, runner);
  if (!run) return std::unexpected(std::move(run).error());
  // Both references point into the object that run holds, so run has to stay alive until the
  // result is written with the metrics.
  Executor& executor = (*run)->executor;
  WorkflowMetrics& metrics = (*run)->metrics;
  auto members = executor.runTool(kRiMemberTool, RiJSON::object());
  if (!members) return std::unexpected(members.error());

  // The clock is read after the service has answered, so resolvedAt is not earlier than the list
  // it describes.
  auto written = resolveIDToFile(*members, *path, std::chrono::system_clock::now());
  if (!written) return std::unexpected(written.error());
  const RiJSON& doc = written->document;
  RiJSON payload = RiJSON::object();
  payload["identityFile"] = *path;
  payload["identitySha256"] = written->sha256;
  // The identity values are taken from the document that went into the file, not worked out again,
  // so the printed result and the file cannot disagree.
  payload["CURRENT_SELF_ZELID"] = doc["CURRENT_SELF_ZELID"];
  payload["CURRENT_NAME"] = doc["CURRENT_NAME"];
  payload["CURRENT_ADMIN"] = doc["CURRENT_ADMIN"];
  // otherMembers leaves out the seller, hence the 1. Two self records with the same id and one
  // other member give 1 + 1 = 2, not the 3 records of the list.
  payload["memberCount"] = static_cast<std::int64_t>(doc["otherMembers"].size()) + 1;
  return writeChatAnalysisWorkflowResult(cmd, payload, &metrics);
}

}  // namespace

// Builds the identity document without touching the disk. It is stricter than riStrictSelf: each
// record needs an id, not only the self=true ones, because the others are written out as well. Any
// failure returns an error and no partial document.
std::expected<jsonstrict::Value, errors::Error> resolveID(const jsonstrict::Value& memberResult,
                                                                     std::chrono::system_clock::time_point resolvedAt) {
  const std::vector<RiJSON> records = riRecords(memberResult);
  if (records.empty()) return std::unexpected(riNoRecords(memberResult));
  const RiJSON* selfRecord = nullptr;
  // The first self=true record supplies the name and the admin flag; later ones with the same id
  // add nothing. The pointer stays valid because records is const and lives to the end of the
  // function.
  for (const RiJSON& r : records) {
    if (riFlag(r, "self")) {
      selfRecord = &r;
      break;
    }
  }
  if (selfRecord == nullptr) return std::unexpected(riNoSelf(records.size()));
  const std::string selfID = riZelID(*selfRecord);
  if (selfID.empty()) return std::unexpected(riSelfWithoutID());
  // A second, different self would pass here but be refused by every send.
  for (const RiJSON& r : records) {
    if (!riFlag(r, "self")) continue;
    const std::string id = riZelID(r);
    // An empty id is passed over here, since it is no conflicting account. The loop below refuses
    // it anyway as a member without zelId.
    if (!id.empty() && id != selfID) return std::unexpected(riManySelf(records.size()));
  }

  RiJSON others = RiJSON::array();
  for (const RiJSON& r : records) {
    const std::string id = riZelID(r);
    if (id.empty()) return std::unexpected(riError("a subordinate member is missing zelId", reasons::kMissingZelId));
    // Compared by id, not by the self marker, so an unmarked second record of the seller is not
    // listed as a subordinate either.
    if (id == selfID) continue;
    RiJSON entry = RiJSON::object();
    entry["admin"] = riFlag(r, "admin");
    entry["firstName"] = std::string(strutil::TrimSpace(riText(r, "firstName")));
    entry["lastName"] = std::string(strutil::TrimSpace(riText(r, "lastName")));
    entry["zelId"] = id;
    others.push_back(std::move(entry));
  }

  RiJSON doc = RiJSON::object();
  doc["CURRENT_ADMIN"] = riFlag(*selfRecord, "admin");
  // Trimming after the join covers a missing half: first name "A" with no last name gives "A " and
  // then "A", and with both missing the name is empty text, which is not an error.
  doc["CURRENT_NAME"] = std::string(strutil::TrimSpace(riText(*selfRecord, "firstName") + " " + riText(*selfRecord, "lastName")));
  doc["CURRENT_SELF_ZELID"] = selfID;
  // Must be set before the next line moves others away; afterwards the array no longer tells
  // whether it had members.
  doc["hasOtherMembers"] = !others.empty();
  doc["otherMembers"] = std::move(others);
  doc["resolvedAt"] = ClockText(resolvedAt);
  doc["schemaVersion"] = 1;
  return doc;
}

// The document is resolved before the path is touched, so an unusable member list leaves an
// earlier identity file as it was.
std::expected<ResolvedIdentityFile, errors::Error> resolveIDToFile(
    const jsonstrict::Value& memberResult, std::string_view outputPath,
    std::chrono::system_clock::time_point resolvedAt) {
  auto doc = resolveID(memberResult, resolvedAt);
  if (!doc) return std::unexpected(doc.error());
  // An owned copy, because open needs text ending in a null byte and a string_view does not
  // promise one.
  const std::string path(outputPath);
  // The seller's and the members' ids and names: a private file in a private
  // folder, an identity an older build left open tightened as it is rewritten.
  const auto writePrivate = [&]() -> std::expected<void, errors::Error> {
    // The folder comes first: the write needs it, and the file should not lie in an open folder
    // even for a moment.
    if (auto dir = pathutils::EnsurePrivateDir(pathutils::SlashDir(path)); !dir) return dir;
    if (auto w = writeWorkspaceFile(path, encodeJSONFile(*doc), 0600); !w) return w;
    // O_NOFOLLOW makes the open fail if the last part of the path is a link. Setting the mode
    // through the descriptor then changes exactly the file that was opened, not whatever the path
    // may name by that time.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
    const int changed = ::fchmod(fd, 0600);
    // Saved before close, which may overwrite errno; otherwise the chmod error could report the
    // wrong cause.
    const int why = errno;
    ::close(fd);
    if (changed != 0) return std::unexpected(errors::FromErrno("chmod", path, why));
    return {};
  };
  // Failures of the folder, the write, the reopening and the mode all end in this one error, with
  // the first failure kept as its cause.
  if (auto w = writePrivate(); !w) {
    return std::unexpected(errors::NewValidation(
        "could not write resolved identity file " + strutil::Quote(path) + ": " + w.error().Text(),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("resolve_id_output_write_failed"),
         errors::WithCause(w.error())}));
  }
  // The hash is taken from the bytes read back from disk, not from the text in memory, so it
  // describes the file a later reader will open. If this read fails, its error is returned as it
  // is and the written file stays in place.
  auto bytes = riReadBytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return ResolvedIdentityFile{std::move(*doc), "sha256:" + strutil::SHA256Hex(*bytes)};
}

// The lookup without a file. It needs only the self=true records to be sound, so a subordinate
// without zelId, which resolveID refuses, does not stop it.
std::expected<std::string, errors::Error> currentSelfZelID(const jsonstrict::Value& memberResult) {
  const std::vector<RiJSON> records = riRecords(memberResult);
  if (records.empty()) return std::unexpected(riNoRecords(memberResult));
  return riStrictSelf(records);
}

std::expected<std::string, errors::Error> resolveCurrentSellerZelIDForSend(
    const Executor& executor) {
  // Starts as an error because a default value would be a successful empty id. The first pass of
  // the loop replaces it.
  std::expected<std::string, errors::Error> result = std::unexpected(errors::New("member lookup not attempted"));
  // Two attempts at most, with no wait between them. A failed call and an answer without a usable
  // seller are both tried again; if the first attempt fails and the second names seller 7, the
  // result is "7". When both fail, the caller gets the error of the second. Repeating is harmless,
  // as the call only reads the member list.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto members = executor.runTool(kRiMemberTool, RiJSON::object());
    if (!members) {
      result = std::unexpected(members.error());
      continue;
    }
    result = currentSelfZelID(*members);
    if (result) return result;
  }
  return result;
}

std::unique_ptr<cobracmd::Command> newChatAnalysisResolveIDCommand(std::shared_ptr<cache::Store> store,
                                                                  GlobalFlags& flags,
                                                                  std::shared_ptr<executor::Runner> runner) {
  auto cmd = cobracmd::NewCommand(
      "resolve-id", "Resolve the current account and its subordinate members into one identity file",
      std::string("Resolve the current account and its subordinate members into one identity file.\n\n") + kRiDeliveryRootMeaning);
  cmd->Example =
      "  sellbox workflow chat-analysis resolve-id --output-file "
      "'<DELIVERY_ROOT_ABS>/resolvedId/account_identity.json' --format json";
  // The flag parser writes into this struct through a plain pointer, after this function has
  // returned. The shared pointer captured by Run below keeps it alive until then.
  auto values = std::make_shared<RiFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->outputFile, flagnames::kFlagOutputFile, "", "",
              "Required absolute delivery path for the resolved account_identity.json file");
  registerOutputFlagsWithDefault(*cmd, "json");

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.ExitCodes = {gatewayTokenMissingExit(),
                          {12, "mcp_invalid_response",
                           "The member list the service answered holds no data array of member records (the shape "
                           "it answered is named in the error)"},
                          {11, "mcp_rate_limited",
                           "The service's rate limit turned the member list away: nothing was written; run the same "
                           "command after error.retry_after_ms"}};
    contract.Idempotent = true;
    contract.RequiredFlags = {{"output-file", true}};
    // These entries mirror the payload keys set in riRun; a key added, renamed or retyped there
    // has to change here too.
    contract.OutputFields = {
        {"identityFile", "string", "Absolute path to the resolved account identity JSON file"},
        {"identitySha256", "string", "SHA256 of the exact identity file bytes"},
        {"CURRENT_SELF_ZELID", "string", "ZelID of the current member"},
        {"CURRENT_NAME", "string", "Current member firstName and lastName joined by one space"},
        {"CURRENT_ADMIN", "boolean", "Whether the current member is an administrator"},
        {"memberCount", "integer", "Current member plus all subordinate members"},
    };
    return contract;
  });

  // Only the address is kept, so the caller's GlobalFlags must outlive the command. It is read
  // when the command runs, after the flags are parsed, whereas store and runner are captured as
  // shared owners.
  GlobalFlags* g = &flags;
  cmd->Run = [values, store, g, runner](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return riRun(c, *values, store, g, runner);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
