/*
 * Turns a finished parts manifest into one message document and reports what was merged. The
 * manifest is checked first, then the base file and the parts are appended in order to one
 * accumulator, and the totals, meta and status are worked out from that. The output path is the
 * caller's flag, else the path derived from the manifest, else a name built from the scope. The
 * first error ends the merge and is returned; files written before it stay in place.
 */
#include "app/chatanalysis/collect/merge_messages.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "app/chatanalysis/collect/buyer_message_fetch.hpp"
#include "app/chatanalysis/collect/failure_summary.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/collect/parts_manifest.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/ready/render_compact.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using MmJSON = jsonstrict::Value;
namespace mmfs = std::filesystem;

// An empty hint adds no hint option at all.
std::unexpected<errors::Error> mmFail(std::string message, std::string reason, std::string hint = {}) {
  errors::Options opts{errors::WithReason(std::move(reason))};
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  return std::unexpected(errors::NewValidation(std::move(message), opts));
}

// A template because it counts both a vector of conversations (one file) and a JSON array (the
// merged whole). Only object elements count: messages [{..}, {..}, 3] give 2, and a conversation
// without a messages array gives 0.
template <class Range>
std::int64_t mmMessageCount(const Range& conversations) {
  std::int64_t total = 0;
  for (const MmJSON& conversation : conversations) {
    if (const MmJSON* messages = jsonstrict::Member(conversation, "messages"); messages && messages->is_array()) {
      total += std::count_if(messages->begin(), messages->end(), [](const MmJSON& m) { return m.is_object(); });
    }
  }
  return total;
}

// Members start as arrays, not null, so a merge of empty files still writes "conversations": [].
// `stats` gets one entry per file, in the order appended, and becomes meta.parts.
struct MmMerged {
  MmJSON conversations = MmJSON::array();
  MmJSON failures = MmJSON::array();
  MmJSON stats = MmJSON::array();
};

// Appends without removing duplicates, so call order is output order. A file that cannot be read
// returns before `merged` is touched.
std::expected<void, errors::Error> mmAppendFile(MmMerged& merged, const std::string& path, bool base) {
  SELLBOX_ASSIGN_OR_RETURN(const MmJSON document, readJSONFile(path));
  const std::vector<MmJSON> conversations = storedata::chatAnalysisExtractConversations(document);
  const std::vector<MmJSON> failures = failureRecords(document);
  const MmJSON* meta = jsonstrict::Member(document, "meta");
  auto declared = storedata::chatAnalysisInt64(meta ? jsonstrict::Member(*meta, "totalInputConversations") : nullptr);
  MmJSON entry = MmJSON::object();
  entry["file"] = path;
  if (base) entry["kind"] = "base";
  // Without a declared total, the file's own records are added up: 4 conversations and 2 failures
  // give 6.
  entry["totalInputConversations"] =
      declared ? *declared : static_cast<std::int64_t>(conversations.size() + failures.size());
  entry["totalConversationsWithMessages"] = static_cast<std::int64_t>(conversations.size());
  entry["totalMessages"] = mmMessageCount(conversations);
  merged.stats.push_back(std::move(entry));
  for (const MmJSON& c : conversations) merged.conversations.push_back(c);
  for (const MmJSON& f : failures) merged.failures.push_back(f);
  return {};
}

}  // namespace

std::expected<MmJSON, errors::Error> mergeMessages(std::string_view manifestPath,
                                                              std::string_view outputDir,
                                                              std::string_view outputFileFlag) {
  const std::string manifestFile = strutil::Trim(manifestPath);
  if (manifestFile.empty()) return mmFail("--manifest is required", reasons::kMissingRequiredParameter);
  SELLBOX_ASSIGN_OR_RETURN(const MmJSON manifest, readJSONFile(manifestFile));

  const bool buyer = isBuyerFetchManifest(manifest);
  std::string outputFile = strutil::Trim(outputFileFlag);
  if (outputFile.empty()) outputFile = buyerMessageOutputFromManifest(manifest);

  const std::string sourceFile = storedata::chatAnalysisString(jsonstrict::Member(manifest, "sourceConversationFile"));
  std::string scope = storedata::chatAnalysisString(jsonstrict::Member(manifest, "scope"));
  std::string startDate = storedata::chatAnalysisString(jsonstrict::Member(manifest, "startDate"));
  std::string endDate = storedata::chatAnalysisString(jsonstrict::Member(manifest, "endDate"));
  // One missing value is enough to take all three from the source file, so scope and dates never
  // come from a mix of the two. The source file is read here only in this case.
  if (scope.empty() || startDate.empty() || endDate.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(const MmJSON source, readJSONFile(sourceFile));
    SELLBOX_ASSIGN_OR_RETURN(const storedata::ChatAnalysisConversationContext context,
                             storedata::chatAnalysisParseConversationContext(sourceFile, source));
    scope = context.scope;
    startDate = context.startDate;
    endDate = context.endDate;
  }

  const std::vector<std::string> expected =
      storedata::chatAnalysisStringSlice(jsonstrict::Member(manifest, "expectedMessageFiles"));
  if (expected.empty()) return mmFail("manifest is missing expectedMessageFiles", reasons::kInvalidInput);
  if (!manifestReadyToMerge(manifest)) {
    return mmFail("manifest still has unfinished message parts", reasons::kManifestNotReady,
                  "Run `sellbox workflow chat-analysis fetch-messages --resume-manifest <manifest> --part N --format "
                  "json` for each pending part before merge.");
  }
  std::vector<std::string> missing;
  // All missing files are collected before failing, so the hint names each on its own line. An
  // error from exists() also counts as missing.
  for (const std::string& file : expected) {
    std::error_code ec;
    if (!mmfs::exists(mmfs::path(file), ec)) missing.push_back(file);
  }
  if (!missing.empty()) {
    return mmFail("some message part files are missing", reasons::kMissingRequiredFile,
                  fmt::format("{}", fmt::join(missing, "\n")));
  }

  MmMerged merged;
  const std::string baseFile = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(manifest, "baseMessageFile")));
  // The base file goes first, so its conversations precede those of the parts.
  if (!baseFile.empty()) SELLBOX_TRY(mmAppendFile(merged, baseFile, true));
  for (const std::string& file : expected) SELLBOX_TRY(mmAppendFile(merged, file, false));

  // Comes after every input has been read, so an unreadable part stops the merge before the output
  // directory is prepared. `dir` is also needed for the failure summary when the output path was
  // given.
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(outputDir));
  if (outputFile.empty()) {
    // The scope comes from the manifest or its source's meta and names the
    // merged file here, so it must be one plain file-name segment.
    if (mmfs::path(dir).filename() != "filters") SELLBOX_TRY(checkFileNameSegment("scope", scope));
    outputFile = storedata::chatAnalysisMessageOutputFile(dir, scope, {sourceFile});
  }

  // The counts must be taken here, because both arrays are moved into the document below.
  const auto withMessages = static_cast<std::int64_t>(merged.conversations.size());
  const auto failed = static_cast<std::int64_t>(merged.failures.size());
  const std::int64_t messages = mmMessageCount(merged.conversations);
  auto declaredTotal = storedata::chatAnalysisInt64(jsonstrict::Member(manifest, "sourceTotalConversations"));
  // A declared source total wins over the sum. With 40 declared, 34 merged and 2 failed, the ratio
  // is 2/40 = 0.05, not 2/36.
  const std::int64_t total = declaredTotal ? *declaredTotal : failed + withMessages;
  const double ratio = failureRatio(failed, total);
  // A key the manifest lacks becomes null, so the meta keeps the same keys for every manifest.
  const auto copyOrNull = [&](std::string_view key) {
    const MmJSON* v = jsonstrict::Member(manifest, key);
    return v ? *v : MmJSON(nullptr);
  };

  MmJSON meta = MmJSON::object();
  meta["startDate"] = startDate;
  meta["endDate"] = endDate;
  meta["scope"] = scope;
  meta["totalInputConversations"] = total;
  meta["totalConversationsWithMessages"] = withMessages;
  meta["totalMessages"] = messages;
  meta["failureRatio"] = ratio;
  meta["sourceConversationFile"] = sourceFile;
  meta["sourceTotalConversations"] = total;
  meta["chunkSize"] = copyOrNull("chunkSize");
  meta["totalParts"] = copyOrNull("totalParts");
  meta["parts"] = merged.stats;
  buyerMessageMeta(manifest, meta);
  MmJSON document = MmJSON::object();
  document["meta"] = std::move(meta);
  document["conversations"] = std::move(merged.conversations);
  if (failed > 0) document["failures"] = std::move(merged.failures);

  if (buyer) {
    // Only to messages.json beside the buyer conversations the parts came from.
    SELLBOX_TRY(writeBuyerMessageJSONAtomic(sourceFile, outputFile, document));
  } else {
    SELLBOX_TRY(writeJSONFile(outputFile, document));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string compactFile, writeCompactFile(outputFile, "", sourceFile));

  MmJSON result = MmJSON::object();
  // Status and error_reason are always present; an all-failed merge ends
  // the command non-zero.
  const bool allFailed = failed > 0 && withMessages == 0 && total >= 1 && failed >= total;
  // Failed records alone do not make the merge "failed": 3 failures and no conversations are
  // "failed" with a total of 3, but "partial_success" with a total of 10, as the other 7 are
  // unaccounted for. Either way the result is returned as a value, not as an error.
  result["status"] = allFailed ? "failed" : (failed > 0 ? "partial_success" : "success");
  result["error_reason"] = allFailed ? "collection_failed" : "";
  result["conversation_file"] = sourceFile;
  result["output_file"] = outputFile;
  result["compact_file"] = compactFile;
  result["totalInputConversations"] = total;
  result["totalConversationsWithMessages"] = withMessages;
  result["totalMessages"] = messages;
  result["totalFailedConversations"] = failed;
  // Always 0, since a manifest with unfinished parts was refused above.
  result["totalPendingConversations"] = 0;
  if (failed > 0) {
    // Works from the merged file on disk, so it must follow the write; `merged.failures` has been
    // moved from by now.
    SELLBOX_ASSIGN_OR_RETURN(const MmJSON summary, writeFailureSummary(outputFile, dir));
    result["failure_summary_file"] = summary["summary_file"];
    result["merchant_file"] = summary["merchant_file"];
    result["merchantMessage"] = summary["merchantMessage"];
  }
  return result;
}

}  // namespace sellbox::app::chatanalysis
