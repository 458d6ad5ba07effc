#include "app/chatanalysis/collect/parts_manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/chatanalysis/json_files.hpp"
#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "app/storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using pmJSON = jsonstrict::Value;
namespace pmfs = std::filesystem;

std::string pmStemNoExt(std::string_view path) {
  std::string_view base = pathutils::BaseName(path);
  const auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

std::string pmAbsolute(std::string_view path) {
  std::error_code ec;
  pmfs::path abs = pmfs::absolute(pmfs::path(std::string(path)), ec);
  if (ec) return std::string(path);
  return abs.lexically_normal().string();
}

std::string pmJoin(std::string_view dir, std::string_view name) {
  return (pmfs::path(std::string(dir)) / std::string(name)).string();
}

std::int64_t pmIntOr(const pmJSON* value, std::int64_t fallback) {
  auto v = storedata::chatAnalysisInt64(value);
  return v ? *v : fallback;
}

struct pmSource {
  pmJSON document;
  std::vector<pmJSON> conversations;
  storedata::ChatAnalysisConversationContext context;
};

std::expected<pmSource, errors::Error> pmReadSource(std::string_view inputFile) {
  pmSource src;
  SELLBOX_ASSIGN_OR_RETURN(src.document, chatAnalysisReadJSONFile(inputFile));
  src.conversations = storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(src.document));
  SELLBOX_ASSIGN_OR_RETURN(src.context, storedata::chatAnalysisParseConversationContext(inputFile, src.document));
  return src;
}

std::string pmManifestName(std::string_view inputFile) {
  return chatAnalysisSplitArtifactStems(inputFile).conversation + "_parts.manifest.json";
}

std::expected<pmJSON, errors::Error> pmSplit(std::string_view inputFile, std::string_view outputDir,
                                             std::int64_t chunkSize) {
  if (strutil::Trim(inputFile).empty()) {
    return std::unexpected(errors::NewValidation("--input-file is required",
                                                 {errors::WithReason("missing_required_parameter")}));
  }
  if (chunkSize < 1) {
    return std::unexpected(errors::NewValidation("--chunk-size must be greater than 0",
                                                 {errors::WithReason("invalid_parameter_value")}));
  }
  SELLBOX_ASSIGN_OR_RETURN(pmSource src, pmReadSource(inputFile));
  const std::string absInput = pmAbsolute(strutil::Trim(inputFile));
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(outputDir));
  const ChatAnalysisSplitStems stems = chatAnalysisSplitArtifactStems(inputFile);
  const pmJSON* sourceMeta = jsonstrict::Member(src.document, "meta");

  const auto total = static_cast<std::int64_t>(src.conversations.size());
  const std::int64_t parts = total == 0 ? 0 : (total + chunkSize - 1) / chunkSize;
  pmJSON partFiles = pmJSON::array();
  pmJSON expected = pmJSON::array();
  pmJSON entries = pmJSON::array();
  for (std::int64_t k = 1; k <= parts; ++k) {
    const std::int64_t start = (k - 1) * chunkSize;
    const std::int64_t end = std::min(k * chunkSize, total);
    pmJSON meta = (sourceMeta && sourceMeta->is_object()) ? *sourceMeta : pmJSON::object();
    meta["startDate"] = src.context.startDate;
    meta["endDate"] = src.context.endDate;
    meta["scope"] = stems.scope.empty() ? fmt::format("part{}", k) : fmt::format("{}_part{}", stems.scope, k);
    meta["totalConversations"] = end - start;
    meta["sourceConversationFile"] = absInput;
    meta["sourceTotalConversations"] = total;
    meta["part"] = k;
    meta["totalParts"] = parts;
    meta["chunkSize"] = chunkSize;
    pmJSON list = pmJSON::array();
    for (std::int64_t i = start; i < end; ++i) list.push_back(src.conversations[static_cast<std::size_t>(i)]);
    pmJSON partDoc = pmJSON::object();
    partDoc["meta"] = std::move(meta);
    partDoc["conversations"] = std::move(list);

    const std::string partFile = pmJoin(dir, fmt::format("{}_part{}.json", stems.conversation, k));
    const std::string messageFile = pmJoin(dir, fmt::format("{}_part{}.json", stems.message, k));
    SELLBOX_TRY(chatAnalysisWriteJSONFile(partFile, partDoc));
    partFiles.push_back(partFile);
    expected.push_back(messageFile);
    pmJSON entry = pmJSON::object();
    entry["part"] = k;
    entry["status"] = "pending";
    entry["part_file"] = partFile;
    entry["message_file"] = messageFile;
    entry["totalConversations"] = end - start;
    entry["conversationStartIdx"] = start;
    entry["conversationEndIdx"] = end;
    entries.push_back(std::move(entry));
  }

  pmJSON manifest = pmJSON::object();
  manifest["sourceConversationFile"] = absInput;
  manifest["scope"] = src.context.scope;
  manifest["startDate"] = src.context.startDate;
  manifest["endDate"] = src.context.endDate;
  manifest["sourceTotalConversations"] = total;
  manifest["chunkSize"] = chunkSize;
  manifest["totalParts"] = parts;
  manifest["partFiles"] = std::move(partFiles);
  manifest["expectedMessageFiles"] = std::move(expected);
  manifest["parts"] = std::move(entries);
  manifest["pendingParts"] = parts;
  manifest["succeededParts"] = 0;
  manifest["failedParts"] = 0;
  manifest["completedParts"] = 0;
  const std::string manifestPath = pmJoin(dir, pmManifestName(inputFile));
  SELLBOX_TRY(chatAnalysisWriteJSONFile(manifestPath, manifest));
  manifest["manifest_file"] = manifestPath;
  return manifest;
}

std::string pmStatusText(const pmJSON& entry) { return storedata::chatAnalysisString(jsonstrict::Member(entry, "status")); }

bool pmFinishedStatus(const std::string& status) {
  return status == "success" || status == "partial_success" || status == "failed";
}

// A POSIX shell word: single quotes, each inner quote as '"'"'.
std::string pmShellQuote(std::string_view text) { return strutil::POSIXShellQuote(text); }

}  // namespace

ChatAnalysisSplitStems chatAnalysisSplitArtifactStems(std::string_view inputPath) {
  const std::string name = pmStemNoExt(inputPath);
  constexpr std::string_view kPrefix = "conversations_";
  if (name == "conversations") return {name, "messages", ""};
  if (name.starts_with(kPrefix)) {
    const std::string rest = name.substr(kPrefix.size());
    return {name, "messages_" + rest, rest};
  }
  return {name, "messages_" + name, name};
}

std::expected<void, errors::Error> chatAnalysisCheckFileNameSegment(std::string_view what, std::string_view value) {
  const bool allowed = !value.empty() && value != "." && value != ".." &&
                       std::all_of(value.begin(), value.end(), [](unsigned char c) {
                         return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '.' || c == '_' || c == '-';
                       });
  // The names built from it add prefixes and suffixes ("debug_messages_",
  // ".json", a temporary's random tail) within the file system's 255 bytes.
  constexpr std::size_t kMaxSegment = 128;
  if (allowed && value.size() > kMaxSegment) {
    return std::unexpected(errors::NewValidation(
        fmt::format("{} is {} characters long; a file name takes at most {}", what, value.size(), kMaxSegment),
        {errors::WithReason("invalid_parameter_value"),
         errors::WithHint(fmt::format("Use a {} of at most {} characters.", what, kMaxSegment))}));
  }
  if (allowed) return {};
  return std::unexpected(errors::NewValidation(
      fmt::format("{} {:?} cannot be used in a file name", what, std::string(value)),
      {errors::WithReason("invalid_parameter_value"),
       errors::WithHint("Use only letters, digits, '.', '_' and '-' (not \".\" or \"..\").")}));
}

std::expected<pmJSON, errors::Error> chatAnalysisSplitConversations(std::string_view inputFile,
                                                                   std::string_view outputDir,
                                                                   std::int64_t chunkSize) {
  return pmSplit(inputFile, outputDir, chunkSize);
}

std::expected<std::string, errors::Error> chatAnalysisSplitManifestPath(std::string_view inputFile,
                                                                        std::string_view absOutputDir) {
  SELLBOX_ASSIGN_OR_RETURN(const pmJSON document, chatAnalysisReadJSONFile(inputFile));
  SELLBOX_TRY(storedata::chatAnalysisParseConversationContext(inputFile, document));
  return pmJoin(absOutputDir, pmManifestName(inputFile));
}

std::expected<std::string, errors::Error> chatAnalysisPredictSplitManifestPath(std::string_view inputFile,
                                                                               std::string_view outputDir) {
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(outputDir));
  return chatAnalysisSplitManifestPath(inputFile, dir);
}

pmJSON chatAnalysisPendingConversation(const pmJSON& conversation, std::string_view reason,
                                       std::string_view message) {
  const auto idOrNull = [&](std::string_view key) -> pmJSON {
    std::string id = storedata::chatAnalysisIDString(jsonstrict::Member(conversation, key));
    return id.empty() ? pmJSON(nullptr) : pmJSON(id);
  };
  pmJSON record = pmJSON::object();
  record["conversationId"] = storedata::chatAnalysisString(jsonstrict::Member(conversation, "conversationId"));
  record["sellerZelId"] = idOrNull("sellerZelId");
  record["contactZelId"] = idOrNull("contactZelId");
  record["contactName"] = storedata::chatAnalysisString(jsonstrict::Member(conversation, "contactName"));
  record["reason"] = std::string(reason);
  record["message"] = std::string(message);
  return record;
}

std::expected<pmJSON, errors::Error> chatAnalysisWritePendingManifest(std::string_view sourceFile,
                                                                     std::string_view baseMessageFile,
                                                                     std::string_view outputDir,
                                                                     const std::vector<pmJSON>& pendingRecords,
                                                                     std::int64_t chunkSize) {
  SELLBOX_ASSIGN_OR_RETURN(const pmSource src, pmReadSource(sourceFile));
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(outputDir));
  const std::string pendingScope = "pending_" + src.context.scope;
  // The scope comes from the source's meta: it may only name a file when it
  // is one plain segment.
  SELLBOX_TRY(chatAnalysisCheckFileNameSegment("scope", pendingScope));
  const std::string pendingFile = pmJoin(dir, fmt::format("conversations_{}.json", pendingScope));

  pmJSON meta = pmJSON::object();
  meta["startDate"] = src.context.startDate;
  meta["endDate"] = src.context.endDate;
  meta["scope"] = pendingScope;
  meta["sourceConversationFile"] = std::string(sourceFile);
  meta["baseMessageFile"] = std::string(baseMessageFile);
  meta["totalConversations"] = static_cast<std::int64_t>(pendingRecords.size());
  meta["pendingOnly"] = true;
  pmJSON doc = pmJSON::object();
  doc["meta"] = std::move(meta);
  doc["conversations"] = pmJSON::array();
  for (const pmJSON& record : pendingRecords) doc["conversations"].push_back(record);
  SELLBOX_TRY(chatAnalysisWriteJSONFile(pendingFile, doc));

  SELLBOX_ASSIGN_OR_RETURN(pmJSON manifest, pmSplit(pendingFile, dir, chunkSize < 1 ? 1 : chunkSize));
  manifest["sourceConversationFile"] = std::string(sourceFile);
  manifest["pendingConversationFile"] = pendingFile;
  manifest["baseMessageFile"] = std::string(baseMessageFile);
  manifest["pendingOnly"] = true;
  manifest["sourceTotalConversations"] = static_cast<std::int64_t>(src.conversations.size());
  SELLBOX_TRY(chatAnalysisWriteJSONFile(storedata::chatAnalysisString(manifest["manifest_file"]), manifest));
  return manifest;
}

std::vector<pmJSON> chatAnalysisManifestParts(const pmJSON& manifest) {
  std::vector<pmJSON> parts;
  if (const pmJSON* list = jsonstrict::Member(manifest, "parts"); list && list->is_array()) {
    for (const pmJSON& item : *list) {
      if (item.is_object()) parts.push_back(item);
    }
  }
  if (!parts.empty()) return parts;
  const std::vector<std::string> files = storedata::chatAnalysisStringSlice(jsonstrict::Member(manifest, "partFiles"));
  const std::vector<std::string> expected =
      storedata::chatAnalysisStringSlice(jsonstrict::Member(manifest, "expectedMessageFiles"));
  for (std::size_t i = 0; i < files.size(); ++i) {
    pmJSON entry = pmJSON::object();
    entry["part"] = static_cast<std::int64_t>(i + 1);
    entry["status"] = "pending";
    entry["part_file"] = files[i];
    entry["message_file"] = i < expected.size() ? expected[i] : std::string();
    parts.push_back(std::move(entry));
  }
  return parts;
}

bool chatAnalysisManifestPartPending(const pmJSON& part) {
  const std::string status = pmStatusText(part);
  if (status.empty() || status == "pending") return true;
  if (pmIntOr(jsonstrict::Member(part, "totalPendingConversations"), 0) >= 1) return true;
  return !storedata::chatAnalysisIDString(jsonstrict::Member(part, "child_resume_manifest")).empty();
}

ChatAnalysisManifestCounts chatAnalysisManifestCounts(const pmJSON& manifest) {
  ChatAnalysisManifestCounts counts;
  for (const pmJSON& entry : chatAnalysisManifestParts(manifest)) {
    ++counts.totalParts;
    const std::string status = pmStatusText(entry);
    if (status == "success" || status == "partial_success") {
      if (chatAnalysisManifestPartPending(entry)) {
        ++counts.pendingParts;
      } else {
        ++counts.completedParts;
        ++counts.succeededParts;
      }
    } else if (status == "failed") {
      ++counts.failedParts;
    } else {
      ++counts.pendingParts;
    }
  }
  return counts;
}

pmJSON chatAnalysisManifestStatus(const pmJSON& manifest) {
  const ChatAnalysisManifestCounts c = chatAnalysisManifestCounts(manifest);
  pmJSON out = pmJSON::object();
  out["totalParts"] = c.totalParts;
  out["pendingParts"] = c.pendingParts;
  out["succeededParts"] = c.succeededParts;
  out["failedParts"] = c.failedParts;
  out["completedParts"] = c.completedParts;
  return out;
}

std::int64_t chatAnalysisNextPendingManifestPart(const pmJSON& manifest) {
  for (const pmJSON& entry : chatAnalysisManifestParts(manifest)) {
    if (chatAnalysisManifestPartPending(entry)) return pmIntOr(jsonstrict::Member(entry, "part"), 0);
  }
  return 0;
}

bool chatAnalysisManifestReadyToMerge(const pmJSON& manifest) {
  const std::vector<pmJSON> parts = chatAnalysisManifestParts(manifest);
  if (parts.empty()) return false;
  for (const pmJSON& entry : parts) {
    if (chatAnalysisManifestPartPending(entry) || !pmFinishedStatus(pmStatusText(entry))) return false;
    const std::string messageFile = storedata::chatAnalysisString(jsonstrict::Member(entry, "message_file"));
    if (!messageFile.empty()) {
      std::error_code ec;
      if (!pmfs::exists(pmfs::path(messageFile), ec)) return false;
    }
  }
  return true;
}

std::optional<std::string> chatAnalysisNextPartCommand(std::string_view manifestPath, std::int64_t part) {
  const std::string path = strutil::Trim(manifestPath);
  if (path.empty() || part <= 0) return std::nullopt;
  return fmt::format("sellbox workflow chat-analysis fetch-messages --resume-manifest {} --part {} --format json",
                     pmShellQuote(path), part);
}

std::expected<void, errors::Error> chatAnalysisUpdateManifestPart(std::string_view manifestPath, std::int64_t part,
                                                                 const pmJSON& updates) {
  const std::string path = strutil::Trim(manifestPath);
  if (path.empty() || part <= 0) return {};
  SELLBOX_ASSIGN_OR_RETURN(pmJSON manifest, chatAnalysisReadJSONFile(path));
  std::vector<pmJSON> parts = chatAnalysisManifestParts(manifest);
  auto it = std::find_if(parts.begin(), parts.end(),
                         [&](const pmJSON& e) { return pmIntOr(jsonstrict::Member(e, "part"), 0) == part; });
  if (it == parts.end()) {
    return std::unexpected(
        errors::NewValidation("manifest part not found", {errors::WithReason("invalid_parameter_value")}));
  }
  if (updates.is_object()) {
    for (auto u = updates.begin(); u != updates.end(); ++u) {
      if (u.value().is_null()) {
        it->erase(u.key());
      } else {
        (*it)[u.key()] = u.value();
      }
    }
  }
  (*it)["updatedAt"] = chatAnalysisNowCSTRFC3339();

  manifest["parts"] = pmJSON::array();
  for (pmJSON& entry : parts) manifest["parts"].push_back(std::move(entry));
  const ChatAnalysisManifestCounts c = chatAnalysisManifestCounts(manifest);
  manifest["totalParts"] = c.totalParts;
  manifest["pendingParts"] = c.pendingParts;
  manifest["succeededParts"] = c.succeededParts;
  manifest["failedParts"] = c.failedParts;
  manifest["completedParts"] = c.completedParts;
  const std::int64_t next = chatAnalysisNextPendingManifestPart(manifest);
  manifest["nextPart"] = next == 0 ? pmJSON(nullptr) : pmJSON(next);
  return chatAnalysisWriteJSONFile(path, manifest);
}

}  // namespace sellbox::app::chatanalysis
