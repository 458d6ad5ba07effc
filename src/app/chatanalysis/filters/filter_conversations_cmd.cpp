// The filter-conversations command: applies the conversation predicates to a conversations file or to the Ready
// dataset and writes the kept conversations under the filter's directory, the flags also coming from a params file.
// The file name records only which predicates are set, so the run stores their values in meta and refuses to
// replace an existing result made under other values, which later steps may already have paired with messages.
#include "app/chatanalysis/filters/filter_conversations_cmd.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "pathutils/pathutils.hpp"
#include "app/chatanalysis/shared/conversation_predicates.hpp"
#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/filters/filter_params_file.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "compat/flag_aliases.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// The flag set and the params-file bindings write into this record through raw pointers, so it
// must stay at one address for as long as the command can run.
struct FcFlags {
  std::string InputFile;
  std::string ReadyManifestFile;
  std::string ReadyToken;
  std::string OutputFile;
  // The flag registration repeats this default; keep the two equal.
  std::string OutputDir = "sessions";
  std::string FilterID;
  std::string FilterDescription;
  // The predicate flags; the buyer-unread and stage predicates have none.
  ConversationFilterOptions Filter;
  FilterParamsFileOptions ParamsFile;
};

// A repeatable text flag: every occurrence adds one value as typed (commas
// are part of the tag).
class FcRepeatedText final : public cobracmd::Value {
 public:
  // The list is not owned: it belongs to the flags record and must outlive the flag.
  explicit FcRepeatedText(std::vector<std::string>* target) : target_(target) {}
  std::expected<void, errors::Error> Set(std::string_view text) override {
    // Appends without checking, so this cannot fail. Trimming and case folding happen later, on
    // the collected list.
    target_->emplace_back(text);
    return {};
  }
  std::string String() const override {
    // Built in place: "[" + a temporary trips a false -Wrestrict of g++ 12.
    std::string out = "[";
    // The text cannot be split back into values: the tags "a,b" and "c" give [a,b,c], the same as
    // three single-letter tags.
    out += strutil::Join(*target_, ",");
    out += "]";
    return out;
  }
  std::string Type() const override { return "stringArray"; }

 private:
  std::vector<std::string>* target_;
};

// Pairs each key a params file may hold with the field it fills. The names match the flag names
// and the properties in the contract's JSON schema below, so a new predicate has to be added here,
// in the schema, in the flag registration and in fcFilterConditions. The pointers lead into f, so
// the list must not outlive it. The output-file flag has no entry and can be given only on the
// command line.
std::vector<FilterParamBinding> fcBindings(FcFlags& f) {
  return {
      {"input-file", &f.InputFile},
      {"ready-manifest-file", &f.ReadyManifestFile},
      {"ready-token", &f.ReadyToken},
      {"output-dir", &f.OutputDir},
      {"filter-id", &f.FilterID},
      {"filter-description", &f.FilterDescription},
      {"unread", &f.Filter.Unread},
      {"since-hours", &f.Filter.SinceHours},
      {"since-days", &f.Filter.SinceDays},
      {"since-date", &f.Filter.SinceDate},
      {"new-inquiry-within-days", &f.Filter.NewInquiryWithinDays},
      {"country", &f.Filter.Country},
      {"contact-level", &f.Filter.ContactLevel},
      {"contact-name", &f.Filter.ContactName},
      {"contact-zel-id", &f.Filter.ContactZelID},
      {"contact-login-id", &f.Filter.ContactLoginID},
      {"seller-name", &f.Filter.SellerName},
      {"seller-zel-id", &f.Filter.SellerZelID},
      {"seller-login-id", &f.Filter.SellerLoginID},
      {"tag", &f.Filter.Tags},
      {"tag-match", &f.Filter.TagMatch},
      {"min-unread-count", &f.Filter.MinUnreadCount},
  };
}

// An empty subreason or hint is left out of the error instead of being attached as blank text, so
// callers pass {} for the subreason when they only want to give a hint.
errors::Error fcValidation(std::string message, std::string reason, std::string subreason = {}, std::string hint = {}) {
  errors::Options opts = {errors::WithReason(std::move(reason))};
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), opts);
}

// The predicate values of a run, by parameter name. Stored in meta so that a
// rerun into the same file name (the key records only which predicates are
// set) cannot silently replace a result that later steps already paired
// with its messages. Values compared without regard to case are stored
// lower-cased, so spellings that select the same conversations agree.
jsonstrict::Value fcFilterConditions(const ConversationFilterOptions& o) {
  jsonstrict::Value c = jsonstrict::Value::object();
  // Blank text means the predicate is not set and leaves no key. With folding, " DE " is stored as
  // "de", the same as for a run given "de".
  auto text = [&](const char* name, const std::string& v, bool foldCase) {
    if (strutil::Blank(v)) return;
    c[name] = foldCase ? unicodeLower(strutil::Trim(v)) : strutil::Trim(v);
  };
  // Flags and numbers are stored as strings, because fcSameConditions compares just two shapes,
  // strings and arrays of strings. A JSON number or boolean stored here would never match on a
  // rerun. Zero and false count as not set and leave no key.
  if (o.Unread) c["unread"] = "true";
  if (o.SinceHours > 0) c["since-hours"] = fmt::format("{}", o.SinceHours);
  if (o.SinceDays > 0) c["since-days"] = fmt::format("{}", o.SinceDays);
  text("since-date", o.SinceDate, false);
  if (o.NewInquiryWithinDays > 0) c["new-inquiry-within-days"] = fmt::format("{}", o.NewInquiryWithinDays);
  text("country", o.Country, true);
  text("contact-level", o.ContactLevel, true);
  text("contact-name", o.ContactName, true);
  // The zel IDs keep their case, so two IDs that differ only in case are different conditions. The
  // login IDs are folded.
  text("contact-zel-id", o.ContactZelID, false);
  text("contact-login-id", o.ContactLoginID, true);
  text("seller-name", o.SellerName, true);
  text("seller-zel-id", o.SellerZelID, false);
  text("seller-login-id", o.SellerLoginID, true);
  if (!o.Tags.empty()) {
    std::vector<std::string> tags;
    for (const std::string& t : o.Tags) tags.push_back(unicodeLower(strutil::Trim(t)));
    // Sorting makes the order of the flags irrelevant: VIP then new, and new then vip, both become
    // ["new","vip"]. The comparison goes element by element and would otherwise report a mismatch.
    std::sort(tags.begin(), tags.end());
    c["tag"] = tags;
    // Recorded only together with tags. The flag defaults to "any", so storing it without tags
    // would add a condition that selects nothing.
    c["tag-match"] = o.TagMatch;
  }
  if (o.MinUnreadCount > 0) c["min-unread-count"] = fmt::format("{}", o.MinUnreadCount);
  return c;
}

// Equal sizes together with every wanted key being found mean that both sides hold the same keys,
// so a stored result with one extra predicate is rejected by the size test alone. A missing or
// non-object record never matches.
bool fcSameConditions(const jsonstrict::Value* stored, const jsonstrict::Value& want) {
  if (!stored || !stored->is_object() || stored->size() != want.size()) return false;
  for (const auto& [key, value] : want.items()) {
    const jsonstrict::Value* got = jsonstrict::Member(*stored, key);
    if (!got) return false;
    if (value.is_array()) {
      if (!got->is_array() || storedata::chatAnalysisStringSlice(*got) != storedata::chatAnalysisStringSlice(value)) return false;
    } else if (!got->is_string() || storedata::chatAnalysisString(*got) != storedata::chatAnalysisString(value)) {
      return false;
    }
  }
  return true;
}

// Decides whether the run may write to path. It passes when nothing is there, or when the file
// there records the same conditions, so repeating a run can refresh its own result. Must be called
// before the write, since it reads the conditions of the earlier run from the file about to be
// replaced.
std::expected<void, errors::Error> fcCheckExistingResult(const std::string& path, const jsonstrict::Value& conditions) {
  SELLBOX_TRY(checkOutputPath(path));
  struct stat st {};
  // lstat looks at the entry itself and does not follow a symbolic link, so a link at this path
  // fails the regular-file test below even when its target is a normal file.
  if (::lstat(path.c_str(), &st) != 0) return {};
  // One refusal serves every case in which the earlier result cannot be shown to match: not a
  // regular file, unreadable JSON, no meta, or other conditions. The hint points to a new filter
  // ID because that leads to a new directory.
  auto mismatch = [&] {
    return std::unexpected(fcValidation(path + ": existing result uses different conversation filter conditions",
                                        reasons::kInvalidParameterValue, "conversation_filter_output_config_mismatch",
                                        "Create a new 8-character filter_id instead of overwriting an earlier filter "
                                        "result."));
  };
  if (!S_ISREG(st.st_mode)) return mismatch();
  auto existing = readJSONFile(path);
  if (!existing) return mismatch();
  const jsonstrict::Value* meta = jsonstrict::Member(*existing, "meta");
  if (!meta || !meta->is_object() || !fcSameConditions(jsonstrict::Member(*meta, "filterConditions"), conditions)) {
    return mismatch();
  }
  return {};
}

// Puts the references to the source dataset at the top level of the payload. The provenance inside
// meta is added separately by the caller.
void fcAddReadyPayload(jsonstrict::Value& payload, const ReadyDataset& d) {
  addReadyDatasetRefs(payload, d);
  payload["source_schema_version"] = kChatReadyConversationsSchema;
  payload["source_conversation_count"] = d.ConversationCount;
  addReadyProvenanceStatus(payload, d);
}

// Resolves the parameters, picks one conversation source, filters, builds the payload, then writes
// and prints it. The refusals for bad flags, empty input and a conflicting earlier result all
// return before the first write.
cobracmd::Result fcRun(cobracmd::Command& cmd, FcFlags& f) {
  // Has to come first: the bindings let the params file fill fields of f, and every later step
  // reads them. The result is kept until the end for the cleanup.
  SELLBOX_ASSIGN_OR_RETURN(const FilterParamsFileRead params,
                           loadChatAnalysisFilterParamsFile(cmd, f.ParamsFile, fcBindings(f)));

  // Checked early because the ID becomes a directory name in the output path as well as a value in
  // meta. Surrounding spaces are dropped before the length is judged.
  const std::string filterID = strutil::Trim(f.FilterID);
  if (!filterIDValid(filterID)) {
    return std::unexpected(fcValidation("--filter-id must contain exactly 8 letters or digits",
                                        reasons::kInvalidParameterValue, "filter_id_invalid"));
  }

  // An empty optional means that no Ready input was named. From here on, whether it holds a value
  // decides the source, the output directory and the provenance.
  SELLBOX_ASSIGN_OR_RETURN(std::optional<ReadyDataset> ready,
                           loadReadyDatasetInputWithOptions(f.ReadyManifestFile, f.ReadyToken, false));
  const std::string inputFile = strutil::Trim(f.InputFile);
  if (ready && !inputFile.empty()) return std::unexpected(newMutuallyExclusiveFlagsError("--input-file", "Ready input"));

  std::string outputDir = f.OutputDir;
  // Declared outside the branches because document may point at it and is used until the payload
  // is finished. Inside the else branch it would be destroyed too early.
  jsonstrict::Value legacyDocument;
  const jsonstrict::Value* document = nullptr;
  std::string sourceFile;
  if (ready) {
    SELLBOX_TRY(requireReadyConversations(*ready));
    if (!strutil::Blank(f.OutputFile)) {
      return std::unexpected(fcValidation("--output-file is not supported with --ready-manifest-file",
                                          reasons::kConflictingFlags, {}, "Use --output-dir under the current delivery root."));
    }
    // The directory given by flag is replaced by the resolved one, so the path built further down
    // must use outputDir and not f.OutputDir.
    SELLBOX_ASSIGN_OR_RETURN(outputDir, readyOutputDir(f.OutputDir));
    document = &ready->Conversations;
    // The reference recorded in the snapshot is preferred; without one the name is built from the
    // request ID, so sourceFile is never empty for Ready input.
    if (auto it = ready->Snapshot.ArtifactRefs.find("conversations_ready.json"); it != ready->Snapshot.ArtifactRefs.end()) {
      sourceFile = it->second;
    } else {
      sourceFile = "ready/" + ready->AnalysisRequestID + "/conversations_ready.json";
    }
  } else {
    SELLBOX_ASSIGN_OR_RETURN(legacyDocument, readJSONInput(cmd, inputFile));
    document = &legacyDocument;
    // Empty when the JSON came from standard input. The meta block below is then skipped, and with
    // it the default output file.
    sourceFile = inputFile;
  }

  const std::vector<jsonstrict::Value> conversations = storedata::chatAnalysisExtractConversations(*document);
  // Only an empty source is an error. A filter that keeps nothing is a valid result and goes on
  // with count 0 and an empty array.
  if (conversations.empty()) {
    return std::unexpected(fcValidation("conversation data is empty", reasons::kInvalidInput, {},
                                        "Input must contain conversations[] or object.conversations[]."));
  }

  // A copy, so normalizing leaves the values in the flags record as they were given.
  ConversationFilterOptions raw = f.Filter;
  // Only the flag itself (or a parameter file) counts: an alias such as
  // --has-unread keeps a changed state of its own.
  const ChangedPredicate changed = [&cmd](std::string_view name) {
    const cobracmd::Flag* flag = cmd.Flags().Lookup(name);
    return flag != nullptr && flag->Changed;
  };
  // The callback supplies what the values cannot show: a since-days of 0 may be the default or may
  // have been typed. The name, the conditions and the predicates below all use the normalized
  // options, never f.Filter.
  SELLBOX_ASSIGN_OR_RETURN(ConversationFilterOptions options,
                           normalizeConversationFilterOptions(changed, std::move(raw)));
  if (ready) {
    // Set after normalizing, because that step returns the record used from here on, and before
    // the capability check and the filtering, which both receive it.
    options.ReadyCanonical = true;
    SELLBOX_TRY(validateReadyConversationFilterCapabilities(conversations, options));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::vector<jsonstrict::Value> kept,
                           applyConversationFilters(conversations, options));
  // IDs are normalized after filtering, so the predicates see the records as the source holds them
  // and only the kept ones are rewritten.
  const std::vector<jsonstrict::Value> normalized = storedata::chatAnalysisNormalizeConversationZelIDs(kept);

  jsonstrict::Value payload = jsonstrict::Value::object();
  payload["count"] = static_cast<std::int64_t>(normalized.size());
  payload["conversations"] = jsonstrict::Value::array();
  for (const jsonstrict::Value& c : normalized) payload["conversations"].push_back(c);
  const std::string filterKey = conversationFilterKey(options);
  // Taken from the normalized options and used twice: stored in meta for later runs, and compared
  // with the file already at the output path. Both uses need the same value, or a rerun would not
  // recognize its own result.
  const jsonstrict::Value conditions = fcFilterConditions(options);

  if (!sourceFile.empty()) {
    jsonstrict::Value meta = jsonstrict::Value::object();
    bool haveMeta = true;
    if (ready) {
      const jsonstrict::Value* docMeta = jsonstrict::Member(*document, "meta");
      // Each lookup runs only if the one before it found something, so a document without meta or
      // timeRange leaves start and end null instead of following a null pointer.
      const jsonstrict::Value* range = docMeta ? jsonstrict::Member(*docMeta, "timeRange") : nullptr;
      const jsonstrict::Value* start = range ? jsonstrict::Member(*range, "startDate") : nullptr;
      const jsonstrict::Value* end = range ? jsonstrict::Member(*range, "endDate") : nullptr;
      // For Ready input a missing date range is an error, while a plain file without one is still
      // filtered and printed.
      if (strutil::Blank(storedata::chatAnalysisString(start)) || strutil::Blank(storedata::chatAnalysisString(end))) {
        return std::unexpected(
            fcValidation("Ready conversations must include meta.timeRange.startDate/meta.timeRange.endDate",
                         reasons::kInvalidInput, "ready_artifact_schema_invalid"));
      }
      meta["startDate"] = storedata::chatAnalysisString(start);
      meta["endDate"] = storedata::chatAnalysisString(end);
      meta["sourceScope"] = ready->AnalysisRequestID;
    } else if (auto context = storedata::chatAnalysisParseConversationContext(inputFile, *document)) {
      meta["startDate"] = context->startDate;
      meta["endDate"] = context->endDate;
      meta["sourceScope"] = context->scope;
    } else {
      haveMeta = false;  // a file without a date range is filtered and printed only
    }
    if (haveMeta) {
      const std::string description = strutil::Trim(f.FilterDescription);
      // The result takes the filter ID as its scope; sourceScope keeps the scope of the data it
      // was filtered from.
      meta["scope"] = filterID;
      meta["filter_id"] = filterID;
      // A description from the user wins; a blank one is replaced by text built from the
      // predicates.
      meta["filterDescription"] = description.empty() ? describeConversationFilters(options) : description;
      meta["filterKey"] = filterKey;
      // fcCheckExistingResult looks this key up by name on the next run, so renaming it here alone
      // would make every rerun into the same file a mismatch.
      meta["filterConditions"] = conditions;
      meta["totalConversations"] = static_cast<std::int64_t>(normalized.size());
      meta["sourceConversationFile"] = sourceFile;
      if (ready) {
        applyReadyConversationProvenance(meta, *ready);
        fcAddReadyPayload(payload, *ready);
      }
      // From here the presence of "meta" in the payload is the signal that a default output path
      // can be built.
      payload["meta"] = std::move(meta);
    }
  }

  // Three outcomes: the path from --output-file, a default path if there is meta, or an empty
  // path, in which case the result is only printed.
  std::string outputPath;
  if (!ready && !strutil::Blank(f.OutputFile)) {
    outputPath = strutil::Trim(f.OutputFile);
  } else if (payload.contains("meta")) {
    std::string base = strutil::Trim(outputDir);
    // An explicitly blank --output-dir puts the result beside the input file. For
    // data/conversations_self.json the base becomes data.
    if (base.empty()) base = pathutils::SlashDir(inputFile);
    const std::string dir = filterDirFor(base, filterID);
    // With the default root and ID Ab12Cd34 the path has the form
    // sessions/Ab12Cd34/filters/conversations_convfilter_<fields>.json. The name comes from the
    // options, not their values, so country DE and country FR share one file name and only the
    // check below keeps them apart.
    outputPath = dir + "/" + convFilterConversationFileName(options);
    if (ready) SELLBOX_TRY(validate::SafeOutputPathForFlag(outputPath, "--output-dir"));
    SELLBOX_TRY(fcCheckExistingResult(outputPath, conditions));
  }
  if (!outputPath.empty()) {
    // The file is written before output_file and compact_file are added, so those two keys appear
    // in the printed result but not in the saved JSON.
    SELLBOX_TRY(writeJSONFile(outputPath, payload));
    payload["output_file"] = outputPath;
    // Derived from the file just written, so it must follow that write.
    SELLBOX_ASSIGN_OR_RETURN(const std::string compact, writeCompactFile(outputPath, "", ""));
    payload["compact_file"] = compact;
  }

  // Printing comes before the cleanup: if it fails, the function returns here and the params file
  // is still there for another try.
  SELLBOX_TRY(writeChatAnalysisWorkflowResult(cmd, payload, nullptr));
  // Names the files this run read or was told to write, so that the cleanup can spare a params
  // file that is also one of them.
  std::vector<std::string> protectedPaths = {inputFile, strutil::Trim(f.OutputFile)};
  if (const cobracmd::Flag* out = cmd.Flags().Lookup("output"); out && out->value) {
    protectedPaths.push_back(out->value->String());
  }
  cleanupChatAnalysisFilterParamsFile(cmd, params, protectedPaths);
  return {};
}

}  // namespace

// Builds the command and ties its flags to one shared record. Nothing is read or checked here;
// that waits until Run is called.
std::unique_ptr<cobracmd::Command> newChatAnalysisFilterConversationsCommand() {
  auto cmd = cobracmd::NewCommand("filter-conversations", "Filter conversation JSON with explicit safe predicates");
  cmd->Example =
      "  sellbox workflow chat-analysis filter-conversations --filter-id Ab12Cd34 --input-file "
      "data/conversations_self.json --unread\n"
      "  sellbox workflow chat-analysis filter-conversations --filter-id Ab12Cd34 --input-file "
      "data/conversations_self.json --unread --format json";
  // Shared ownership is needed because this function returns long before the flags are parsed,
  // while the flag set keeps only raw pointers to the fields.
  auto f = std::make_shared<FcFlags>();
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&f->InputFile, flagnames::kFlagInputFile, "", "",
               "Read conversation JSON from file; stdin is used when empty");
  addChatAnalysisReadyInputFlags(fs, &f->ReadyManifestFile, &f->ReadyToken, "--input-file or stdin");
  fs.StringVar(&f->OutputFile, flagnames::kFlagOutputFile, "", "", "Optional filtered conversation JSON path");
  fs.StringVar(&f->OutputDir, flagnames::kFlagOutputDir, "", "sessions",
               "Sessions root; output is written to <root>/<filter-id>/filters/conversations_convfilter_<fields>.json");
  fs.StringVar(&f->FilterID, flagnames::kFlagFilterId, "", "", "Required 8-character alphanumeric filter ID");
  fs.StringVar(&f->FilterDescription, flagnames::kFlagFilterDescription, "", "",
               "Human-readable filter description stored in meta.filterDescription");
  fs.BoolVar(&f->Filter.Unread, "unread", "", false, "Only keep conversations with unread messages");
  fs.Float64Var(&f->Filter.SinceHours, "since-hours", "", 0,
                "Only keep conversations active in the last N hours using conversationModifyTime; mutually exclusive "
                "with --since-days and --since-date");
  fs.Float64Var(&f->Filter.SinceDays, "since-days", "", 0,
                "Only keep conversations active in the last N days using conversationModifyTime; mutually exclusive "
                "with --since-hours and --since-date");
  fs.StringVar(&f->Filter.SinceDate, "since-date", "", "",
               "Only keep conversations active since YYYY-MM-DD using conversationModifyTime; mutually exclusive with "
               "--since-hours and --since-days");
  fs.Int64Var(&f->Filter.NewInquiryWithinDays, "new-inquiry-within-days", "", 0,
              "Only keep conversations created in the last N days");
  fs.StringVar(&f->Filter.Country, "country", "", "", "Only keep conversations with this country code/name");
  fs.StringVar(&f->Filter.ContactLevel, "contact-level", "", "", "Only keep conversations with this contact level");
  fs.StringVar(&f->Filter.ContactName, "contact-name", "", "", "Only keep conversations whose buyer name contains this text");
  fs.StringVar(&f->Filter.ContactZelID, "contact-zel-id", "", "", "Only keep conversations with this exact buyer zelId");
  fs.StringVar(&f->Filter.ContactLoginID, "contact-login-id", "", "", "Only keep conversations with this buyer login ID");
  fs.StringVar(&f->Filter.SellerName, "seller-name", "", "",
               "Only keep conversations whose receptionist name contains this text");
  fs.StringVar(&f->Filter.SellerZelID, "seller-zel-id", "", "", "Only keep conversations with this exact seller zelId");
  fs.StringVar(&f->Filter.SellerLoginID, "seller-login-id", "", "", "Only keep conversations with this receptionist login ID");
  // A custom value type is used so that a comma stays part of the tag: --tag "a,b" is one tag, and
  // two tags need the flag twice.
  fs.Var(std::make_unique<FcRepeatedText>(&f->Filter.Tags), "tag", "",
         "Only keep conversations with this tag; repeat to provide multiple tags")
      .DefValue = "";  // no default to show
  fs.StringVar(&f->Filter.TagMatch, "tag-match", "", "any", "How repeated --tag values match: any or all");
  fs.Int64Var(&f->Filter.MinUnreadCount, "min-unread-count", "", 0, "Only keep conversations with at least this unread count");
  addChatAnalysisFilterParamsFileFlags(*cmd, f->ParamsFile);
  for (std::string_view flag : {"json-file", "params-file"}) (void)describeInputFileFlag(*cmd, flag, "JSON");
  compat::addLosslessFlagAliases(cmd.get(), {{"has-unread", "unread"}});
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, "input-file", "JSON");
  // The lambda captures nothing, so the contract describes the command in general and cannot
  // depend on the flags of a run.
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = {
        producedInputFile("input-file", "json", "A conversations_*.json fetch-conversations wrote (standard input when no file is given)",
                          "sellbox workflow chat-analysis fetch-conversations --account-ids 1"),
        readyManifestInputFile(),
    };
    // In this loop f is a contract entry, not the flags record. Each entry is moved out of the
    // returned list, which is not used again.
    for (StaticInputFile& f : filterParamsInputFiles(
             "this command's flag names without dashes, each of its flag's type (tag a list of strings)",
             R"({"type":"object","properties":{
  "input-file":{"type":"string"},"ready-manifest-file":{"type":"string"},"ready-token":{"type":"string"},
  "output-dir":{"type":"string"},"filter-id":{"type":"string","pattern":"^[A-Za-z0-9]{8}$"},
  "filter-description":{"type":"string"},"unread":{"type":"boolean"},"since-hours":{"type":"number"},
  "since-days":{"type":"number"},"since-date":{"type":"string","description":"YYYY-MM-DD"},
  "new-inquiry-within-days":{"type":"integer"},"country":{"type":"string"},"contact-level":{"type":"string"},
  "contact-name":{"type":"string"},"contact-zel-id":{"type":"string"},"contact-login-id":{"type":"string"},
  "seller-name":{"type":"string"},"seller-zel-id":{"type":"string"},"seller-login-id":{"type":"string"},
  "tag":{"type":"array","items":{"type":"string"}},"tag-match":{"type":"string","enum":["any","all"]},
  "min-unread-count":{"type":"integer"}},"additionalProperties":false,
  "example":{"filter-id":"Ab12Cd34","filter-description":"Unread buyers from Germany this week","unread":true,
             "since-days":7,"country":"DE","tag":["vip"],"tag-match":"any"}})")) {
      contract.InputFiles.push_back(std::move(f));
    }
    contract.SupportsStdin = true;
    contract.Idempotent = true;
    contract.ExitCodes = {
        {33, reasons::kMissingRequiredParameter,
         "Ready input names only one of --ready-manifest-file and --ready-token: give the pair"},
        {35, reasons::kUnknownParameter, "--params-file holds a key that is no flag of this command; the message names it"},
        {39, reasons::kConflictingFlags,
         "--input-file or --output-file was given with Ready input: Ready input reads and writes its own files"},
        {30, reasons::kInvalidInput,
         "The input holds no conversations (no conversations[]), or a Ready dataset lacks its meta.timeRange"}};
    contract.OutputFields = withChatAnalysisReadyProvenanceFields({});
    return contract;
  });
  // Capturing the pointer by value keeps the flags record alive as long as the command holds this
  // function; capturing it by reference would leave a dangling reference once the builder returns.
  cmd->Run = [f](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return fcRun(c, *f); };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
