// Options, message sources and output locations of filter-messages.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/filters/message_filter.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "storedata/chat_values.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {

namespace {

// All three limits are inclusive. The two text lengths are counted in runes after trimming; the
// keyword count is taken from the raw list, before duplicates are dropped.
constexpr std::size_t kMfoptMaxDescription = 2000;
constexpr std::size_t kMfoptMaxKeywords = 2000;
constexpr std::size_t kMfoptMaxKeywordChars = 200;

constexpr std::string_view kMfoptPathInvalid =
    "--message-file must point to data/messages_*.json, sessions/<8-character-filter-id>/filters/"
    "messages_convfilter_*.json, or messages_msgfilter_*.json";
constexpr std::string_view kMfoptPathHint =
    "Use a complete data/messages_*.json file, run fetch-messages for a conversation-filter result, or continue "
    "from a paired messages_msgfilter_*.json result.";

// Every refusal of a path's shape in resolveMessageFilterPaths goes through here, so a wrong
// directory and a wrong file name report the same subreason.
errors::Error mfoptPathError() {
  return messageFilterValidation(std::string(kMfoptPathInvalid), "message_filter_path_invalid",
                                             std::string(kMfoptPathHint));
}

// FilterDir must be set before this call, as both paths are joined to it. Both names share one
// suffix, which is what pairs the conversations file with its messages file.
void mfoptSetOutputs(MessageFilterPaths& paths, std::string_view filterName) {
  const std::string suffix = safeFilterArtifactSuffix(filterName);
  paths.ConversationOutputFile = pathutils::JoinPath(paths.FilterDir, "conversations_msgfilter_" + suffix + ".json");
  paths.MessageOutputFile = pathutils::JoinPath(paths.FilterDir, "messages_msgfilter_" + suffix + ".json");
}

// Prefers the reference recorded in the snapshot. Without one it builds the default form: request
// ID "r1" and "messages_ready.json" give "ready/r1/messages_ready.json". The disk is not
// consulted.
std::string mfoptReadyRef(const ReadyDataset& dataset, std::string_view artifact) {
  if (auto it = dataset.Snapshot.ArtifactRefs.find(std::string(artifact)); it != dataset.Snapshot.ArtifactRefs.end()) {
    return it->second;
  }
  return "ready/" + dataset.AnalysisRequestID + "/" + std::string(artifact);
}

}  // namespace

// The reason is the same for every error made here, so callers tell the cases apart by subreason.
// An empty hint adds no hint option at all.
errors::Error messageFilterValidation(std::string message, std::string subreason, std::string hint) {
  errors::Options options{errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason)),
                          errors::WithRetryable(false)};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), options);
}

// Also used for flags that were given but are blank after trimming, so an absent and a blank value
// look alike to the caller.
errors::Error messageFilterMissingFlag(std::string_view flag) {
  return errors::NewValidation(std::string(flag) + " is required",
                               {errors::WithReason(reasons::kMissingRequiredParameter),
                                errors::WithSubreason("message_filter_required_flag_missing"),
                                errors::WithRetryable(false)});
}

// The detail ends up in parentheses: prefix "a" and detail "b" give "a: message collection is
// still pending (b)".
errors::Error messageFilterPendingError(std::string_view prefix, std::string_view detail) {
  return errors::NewValidation(
      std::string(prefix) + ": message collection is still pending (" + std::string(detail) + ")",
      {errors::WithReason(reasons::kInvalidInput), errors::WithSubreason("message_filter_collection_pending"),
       errors::WithHint("Finish fetch-messages for every pending part before filtering."),
       errors::WithRetryable(false)});
}

// Looks at the file's type without opening it. The label names the flag or file in the message, so
// one check serves both inputs of a run.
std::expected<void, errors::Error> requireRegularMessageFilterFile(std::string_view path,
                                                                               std::string_view label) {
  struct stat st {};
  // The view may lack a terminating NUL, hence the string copy, which lives until the call
  // returns. stat follows links, so a link to a regular file passes.
  if (::stat(std::string(path).c_str(), &st) != 0) {
    const errors::Error cause = errors::FromErrno("stat", path, errno);
    return std::unexpected(messageFilterValidation(
        std::string(label) + " cannot be read: " + cause.Text(), "message_filter_file_unreadable",
        "Use an existing regular JSON file inside the current working directory."));
  }
  // Besides directories this turns away FIFOs and devices, where a read could block or not end.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(messageFilterValidation(
        std::string(label) + " must be a regular file", "message_filter_file_not_regular",
        "Use an existing JSON file, not a directory or special file."));
  }
  return {};
}

// Finds an ID with no entry under sessionsDir and returns the name alone; nothing is created or
// reserved on disk. An ID already taken leads to another draw, and after 16 of them the call fails
// instead of looping on.
std::expected<std::string, errors::Error> allocateMessageFilterID(std::string_view sessionsDir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto id = generateFilterID();
    if (!id) return std::unexpected(errors::Wrapf("generate message filter id", id.error()));
    const std::string candidate = pathutils::JoinPath(sessionsDir, *id);
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as taken.
    if (::lstat(candidate.c_str(), &st) != 0) {
      // A missing sessionsDir gives ENOENT as well, so the first run in a fresh place gets an ID.
      // Other failures, such as a denied search permission, end the call, because they do not show
      // that the name is free.
      if (errno == ENOENT) return *id;
      return std::unexpected(
          errors::Wrapf("inspect message filter id", errors::FromErrno("lstat", candidate, errno)));
    }
  }
  return std::unexpected(errors::New("allocate unique message filter id"));
}

// Keeps the order given and, of values that normalize to the same text, the first with its trimmed
// spelling: "a" and " a " yield one keyword. A result is not empty and holds no duplicates.
std::expected<std::vector<NormalizedKeyword>, errors::Error> normalizeMessageFilterKeywords(
    const std::vector<std::string>& values) {
  if (values.empty()) return std::unexpected(messageFilterMissingFlag("--keyword"));
  // Repeats count here, so 2001 copies of one word are refused although they would shrink to a
  // single keyword.
  if (values.size() > kMfoptMaxKeywords) {
    return std::unexpected(messageFilterValidation(
        fmt::format("--keyword cannot be repeated more than {} times", kMfoptMaxKeywords),
        "message_filter_too_many_keywords", "Keep only the literal terms needed to represent the user's intent."));
  }
  std::vector<NormalizedKeyword> out;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string trimmed(strutil::TrimSpace(values[i]));
    // A blank value is an error at once, unlike a visible one that normalizes to nothing, which is
    // skipped below. Positions in the messages count from 1.
    if (trimmed.empty()) {
      return std::unexpected(messageFilterValidation(fmt::format("--keyword value {} cannot be empty", i + 1),
                                                                 "message_filter_keyword_empty",
                                                                 "Remove empty keyword flags."));
    }
    if (strutil::RuneCount(trimmed) > kMfoptMaxKeywordChars) {
      return std::unexpected(messageFilterValidation(
          fmt::format("--keyword value {} cannot exceed {} characters", i + 1, kMfoptMaxKeywordChars),
          "message_filter_keyword_too_long", "Use a shorter literal keyword."));
    }
    std::string normalized = normalizeMessageFilterText(trimmed);
    // The empty test comes first, so the empty text does not enter the set. insert copies the
    // string, which leaves it intact for the move below.
    if (normalized.empty() || !seen.insert(normalized).second) continue;
    out.push_back(NormalizedKeyword{trimmed, std::move(normalized)});
  }
  // Reached when every value normalized to nothing; a duplicate alone cannot cause it, since its
  // first occurrence was kept.
  if (out.empty()) {
    return std::unexpected(messageFilterValidation("--keyword values are empty after normalization",
                                                               "message_filter_keywords_empty",
                                                               "Provide at least one visible literal keyword."));
  }
  return out;
}

// Works out source, pair and output from where the message file lies. A file in a run's filters
// directory is either extended in place or, if it is itself a message-filter result, continued
// under a new ID; a file in data gets a new run in the neighbouring sessions directory. No
// directory is made here: NewFilterID tells the caller that the run is new.
std::expected<MessageFilterPaths, errors::Error> resolveMessageFilterPaths(
    std::string_view messageFile, std::string_view filterName) {
  // Directory and name are judged on the resolved path from here on, not on the text of the flag.
  auto resolved = validate::SafeReadablePathForFlag(messageFile, "--message-file");
  if (!resolved) return std::unexpected(resolved.error());
  if (auto regular = requireRegularMessageFilterFile(*resolved, "--message-file"); !regular) {
    return std::unexpected(regular.error());
  }
  const std::string dir = pathutils::SlashDir(*resolved);
  const std::string name = std::string(pathutils::SlashBase(*resolved));
  MessageFilterPaths paths;
  paths.SourceMessageFile = *resolved;
  std::string pairName;

  if (strutil::Lower(std::string(pathutils::SlashBase(dir))) == "filters") {
    // For /w/sessions/S/filters/m.json, dir is /w/sessions/S/filters, runDir /w/sessions/S,
    // sourceID S and sessionsDir /w/sessions.
    const std::string runDir = pathutils::SlashDir(dir);
    const std::string sourceID = std::string(pathutils::SlashBase(runDir));
    const std::string sessionsDir = pathutils::SlashDir(runDir);
    if (!filterIDValid(sourceID) || strutil::Lower(std::string(pathutils::SlashBase(sessionsDir))) != "sessions") {
      return std::unexpected(mfoptPathError());
    }
    // Set for every source inside a run and left untouched for a data file, which has no run
    // behind it.
    paths.SourceFilterID = sourceID;
    // A conversation-filter result keeps its run: the outputs land beside the source, under the
    // same ID.
    if (auto conv = convFilterConversationNameFromMessage(name)) {
      pairName = *conv;
      paths.FilterDir = dir;
      paths.FilterID = sourceID;
    } else if (auto msg = msgFilterConversationNameFromMessage(name)) {
      pairName = *msg;
      // The new run is a sibling of the source's run, so the outputs do not mix with the artifacts
      // they were made from. SourceScope keeps the link back to the source ID.
      auto id = allocateMessageFilterID(sessionsDir);
      if (!id) return std::unexpected(id.error());
      paths.FilterID = *id;
      paths.FilterDir = pathutils::JoinPath(pathutils::JoinPath(sessionsDir, *id), kFiltersDirName);
      paths.SourceScope = sourceID;
      paths.NewFilterID = true;
    } else if (strutil::Lower(name) == "messages.json") {
      pairName = "conversations.json";
      paths.FilterDir = dir;
      paths.FilterID = sourceID;
    } else {
      return std::unexpected(mfoptPathError());
    }
  } else {
    const auto stem = filteredMessagesFileStem(name);
    // A stem with a part suffix is refused because a part covers just a piece of the messages,
    // while this source has to be complete.
    if (strutil::Lower(std::string(pathutils::SlashBase(dir))) != "data" || !stem || hasPartSuffix(*stem)) {
      return std::unexpected(mfoptPathError());
    }
    // The stem carries over: messages_x.json pairs with conversations_x.json in the same data
    // directory.
    pairName = "conversations_" + *stem + ".json";
    // sessions lies next to data, so a file in /w/data leads to /w/sessions.
    const std::string sessionsDir = pathutils::JoinPath(pathutils::SlashDir(dir), "sessions");
    auto id = allocateMessageFilterID(sessionsDir);
    if (!id) return std::unexpected(id.error());
    paths.FilterID = *id;
    paths.FilterDir = pathutils::JoinPath(pathutils::JoinPath(sessionsDir, *id), kFiltersDirName);
    paths.SourceScope = *stem;
    paths.UnfilteredSource = true;
    paths.NewFilterID = true;
  }

  // The pair is derived, not given by the user, yet it passes the same path and file checks. A
  // missing one fails here, before any output path is handed out.
  auto conversation = validate::SafeReadablePathForFlag(pathutils::JoinPath(dir, pairName), "conversations.json");
  if (!conversation) return std::unexpected(conversation.error());
  if (auto regular = requireRegularMessageFilterFile(*conversation, "conversations.json"); !regular) {
    return std::unexpected(regular.error());
  }
  // A linked conversations file elsewhere would pair messages with foreign
  // conversations.
  if (validate::CleanPath(pathutils::SlashDir(*conversation)) != validate::CleanPath(dir)) {
    return std::unexpected(messageFilterValidation(
        "message and conversation inputs must resolve to the same source directory",
        "message_filter_source_directory_mismatch",
        "Use the paired conversations file generated for the same message scope."));
  }
  paths.SourceConversationFile = *conversation;
  mfoptSetOutputs(paths, filterName);
  return paths;
}

// The dataset counterpart of resolveMessageFilterPaths. Messages come from the dataset, so
// SourceMessageFile is a reference taken from it, and only a conversation file is resolved on
// disk. The output root stands directly above the ID directories.
std::expected<MessageFilterPaths, errors::Error> resolveReadyMessageFilterPaths(
    std::string_view conversationFile, std::string_view outputDir, std::string_view filterName,
    const ReadyDataset& dataset) {
  auto root = readyOutputDir(outputDir);
  if (!root) return std::unexpected(root.error());
  MessageFilterPaths paths;
  paths.SourceMessageFile = mfoptReadyRef(dataset, "messages_ready.json");

  const std::string_view trimmed = strutil::TrimSpace(conversationFile);
  // No conversation file means the whole dataset is filtered, always as a new run, with the
  // request ID as its scope.
  if (trimmed.empty()) {
    auto id = allocateMessageFilterID(*root);
    if (!id) return std::unexpected(id.error());
    paths.SourceConversationFile = mfoptReadyRef(dataset, "conversations_ready.json");
    paths.FilterID = *id;
    paths.FilterDir = pathutils::JoinPath(pathutils::JoinPath(*root, *id), kFiltersDirName);
    paths.SourceScope = dataset.AnalysisRequestID;
    paths.UnfilteredSource = true;
    paths.NewFilterID = true;
    mfoptSetOutputs(paths, filterName);
    return paths;
  }

  auto resolved = resolveReadyInputFile(trimmed, "--conversation-file");
  if (!resolved) return std::unexpected(resolved.error());
  const std::string dir = pathutils::SlashDir(*resolved);
  const std::string runDir = pathutils::SlashDir(dir);
  const std::string sourceID = std::string(pathutils::SlashBase(runDir));
  // The file must lie at <root>/<id>/filters/<name>. Comparing the directory above the ID with the
  // selected root refuses a conversation filter from another sessions tree, whose results would
  // otherwise be mixed into this one.
  if (pathutils::SlashBase(dir) != kFiltersDirName || !filterIDValid(sourceID) ||
      !storedata::chatAnalysisSameFilePath(pathutils::SlashDir(runDir), *root)) {
    return std::unexpected(messageFilterValidation(
        "--conversation-file must be under the selected sessions/<8-character-filter-id>/filters directory",
        "ready_conversation_filter_path_invalid",
        "Use a conversation filter created in the current delivery and pass its sessions root with --output-dir."));
  }
  const std::string name = std::string(pathutils::SlashBase(*resolved));
  paths.SourceConversationFile = *resolved;
  paths.SourceFilterID = sourceID;
  // These results are extended within their own run, so no ID is drawn and NewFilterID is left
  // untouched.
  if ((name.starts_with("conversations_convfilter_") && name.ends_with(".json")) || name == "conversations.json") {
    paths.FilterDir = dir;
    paths.FilterID = sourceID;
  } else if (name.starts_with("conversations_msgfilter_") && name.ends_with(".json")) {
    // A message-filter result is continued in a new run under the root, by the same rule as for
    // message files.
    auto id = allocateMessageFilterID(*root);
    if (!id) return std::unexpected(id.error());
    paths.FilterID = *id;
    paths.FilterDir = pathutils::JoinPath(pathutils::JoinPath(*root, *id), kFiltersDirName);
    paths.SourceScope = sourceID;
    paths.NewFilterID = true;
  } else {
    return std::unexpected(messageFilterValidation(
        "--conversation-file must be conversations_convfilter_*.json, conversations_msgfilter_*.json, or "
        "conversations.json",
        "ready_conversation_filter_name_invalid",
        "Use a canonical conversation artifact created by chat-analysis filtering."));
  }
  // Comes last because both branches above first have to settle FilterDir.
  mfoptSetOutputs(paths, filterName);
  return paths;
}

// Returns the first problem found, with texts trimmed and defaults filled in on success. Paths are
// resolved at the end, since that step inspects files, draws an ID and needs the checked
// FilterName for the output names.
std::expected<ValidatedMessageFilterOptions, errors::Error> validateMessageFilterOptions(
    const ReadyDataset* dataset, const FilterMessagesOptions& options) {
  // A dataset replaces the message file as source: when one is given, MessageFile is not read in
  // this function. Without one, ConversationFile and OutputDir are not read.
  if (dataset == nullptr && strutil::Blank(options.MessageFile)) {
    return std::unexpected(messageFilterValidation("--message-file or --ready-manifest-file is required",
                                                               "message_filter_source_required",
                                                               "Choose exactly one supported message source."));
  }
  ValidatedMessageFilterOptions out;
  out.FilterName = std::string(strutil::TrimSpace(options.FilterName));
  if (out.FilterName.empty()) return std::unexpected(messageFilterMissingFlag("--filter-name"));
  if (!filterNameValid(out.FilterName)) {
    return std::unexpected(messageFilterValidation(
        "--filter-name must start with a lowercase letter or digit and contain only lowercase letters, digits, _ "
        "or - (maximum 64 characters)",
        "message_filter_name_invalid", "Create a new filter ID and use a name such as price_quote."));
  }
  out.FilterDescription = std::string(strutil::TrimSpace(options.FilterDescription));
  if (out.FilterDescription.empty()) {
    return std::unexpected(messageFilterMissingFlag("--filter-description"));
  }
  // Measured after trimming, so surrounding blanks do not use up the limit: 2000 runes pass, 2001
  // fail.
  if (strutil::RuneCount(out.FilterDescription) > kMfoptMaxDescription) {
    return std::unexpected(messageFilterValidation(
        fmt::format("--filter-description cannot exceed {} characters", kMfoptMaxDescription),
        "message_filter_description_too_long", "Shorten the human-readable filter description."));
  }
  auto keywords = normalizeMessageFilterKeywords(options.Keywords);
  if (!keywords) return std::unexpected(keywords.error());
  out.Keywords = std::move(*keywords);

  // " Buyer " becomes "buyer" and a blank value "any", so later code can compare with the four
  // lowercase words directly.
  out.Sender = strutil::Lower(strutil::TrimSpace(options.Sender));
  if (out.Sender.empty()) out.Sender = "any";
  if (out.Sender != "any" && out.Sender != "buyer" && out.Sender != "seller" && out.Sender != "both") {
    return std::unexpected(messageFilterValidation("--sender must be one of: any, buyer, seller, both",
                                                               "message_filter_sender_invalid",
                                                               "Choose one supported participant scope."));
  }
  // Handled like the sender: blank becomes "any", and what passes is exactly "any" or "all".
  out.MatchMode = strutil::Lower(strutil::TrimSpace(options.MatchMode));
  if (out.MatchMode.empty()) out.MatchMode = "any";
  if (out.MatchMode != "any" && out.MatchMode != "all") {
    return std::unexpected(messageFilterValidation(
        "--match-mode must be one of: any, all", "message_filter_match_mode_invalid",
        "Use any to match at least one keyword or all to require every keyword."));
  }

  // The pointer alone picks the resolver, and it is dereferenced just in the branch where it is
  // not null. Both give the same path record, so what follows need not know the source.
  auto paths = dataset != nullptr ? resolveReadyMessageFilterPaths(options.ConversationFile,
                                                                               options.OutputDir, out.FilterName,
                                                                               *dataset)
                                  : resolveMessageFilterPaths(options.MessageFile, out.FilterName);
  if (!paths) return std::unexpected(paths.error());
  out.Paths = std::move(*paths);
  return out;
}

}  // namespace sellbox::app::chatanalysis
