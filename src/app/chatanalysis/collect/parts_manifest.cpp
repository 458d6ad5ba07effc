#include "app/chatanalysis/collect/parts_manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "storedata/chat_value_codecs.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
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

// --- the files' field tables ---------------------------------------------------

namespace pmf = jsonstrict::fields;

// A part entry as the split writes it; one implied by a list of part files
// alone has no counts or indexes.
struct pmPartEntry {
  std::int64_t Part = 0;
  std::string Status;
  std::string PartFile;
  std::string MessageFile;
  std::optional<std::int64_t> TotalConversations;
  std::optional<std::int64_t> ConversationStartIdx;
  std::optional<std::int64_t> ConversationEndIdx;
};

const auto& FieldsOf(std::type_identity<pmPartEntry>) {
  using R = pmPartEntry;
  static const auto table = pmf::Record<R>(
      "part", pmf::Bytes::Frozen, pmf::Member("part", &R::Part), pmf::Member("status", &R::Status),
      pmf::Member("part_file", &R::PartFile), pmf::Member("message_file", &R::MessageFile),
      pmf::Member("totalConversations", &R::TotalConversations, pmf::Emit::OmitEmpty),
      pmf::Member("conversationStartIdx", &R::ConversationStartIdx, pmf::Emit::OmitEmpty),
      pmf::Member("conversationEndIdx", &R::ConversationEndIdx, pmf::Emit::OmitEmpty));
  return table;
}

// The manifest as the split writes it (its callers are also given
// `manifest_file`, which the file itself leaves out).
struct pmManifestFile {
  std::string SourceConversationFile;
  std::string Scope;
  std::string StartDate;
  std::string EndDate;
  std::int64_t SourceTotalConversations = 0;
  std::int64_t ChunkSize = 0;
  std::int64_t TotalParts = 0;
  std::vector<std::string> PartFiles;
  std::vector<std::string> ExpectedMessageFiles;
  std::vector<pmPartEntry> Parts;
  std::int64_t PendingParts = 0;
  std::int64_t SucceededParts = 0;
  std::int64_t FailedParts = 0;
  std::int64_t CompletedParts = 0;
};

const auto& FieldsOf(std::type_identity<pmManifestFile>) {
  using R = pmManifestFile;
  static const auto table = pmf::Record<R>(
      "parts manifest", pmf::Bytes::Frozen, pmf::Member("sourceConversationFile", &R::SourceConversationFile),
      pmf::Member("scope", &R::Scope), pmf::Member("startDate", &R::StartDate), pmf::Member("endDate", &R::EndDate),
      pmf::Member("sourceTotalConversations", &R::SourceTotalConversations), pmf::Member("chunkSize", &R::ChunkSize),
      pmf::Member("totalParts", &R::TotalParts), pmf::Member("partFiles", &R::PartFiles),
      pmf::Member("expectedMessageFiles", &R::ExpectedMessageFiles), pmf::Member("parts", &R::Parts),
      pmf::Member("pendingParts", &R::PendingParts), pmf::Member("succeededParts", &R::SucceededParts),
      pmf::Member("failedParts", &R::FailedParts), pmf::Member("completedParts", &R::CompletedParts));
  return table;
}

// What the split stamps over a copy of the source's meta in each part file.
struct pmPartMeta {
  std::string StartDate;
  std::string EndDate;
  std::string Scope;
  std::int64_t TotalConversations = 0;
  std::string SourceConversationFile;
  std::int64_t SourceTotalConversations = 0;
  std::int64_t Part = 0;
  std::int64_t TotalParts = 0;
  std::int64_t ChunkSize = 0;
};

const auto& FieldsOf(std::type_identity<pmPartMeta>) {
  using R = pmPartMeta;
  static const auto table = pmf::Record<R>(
      "part meta", pmf::Bytes::Frozen, pmf::Member("startDate", &R::StartDate), pmf::Member("endDate", &R::EndDate),
      pmf::Member("scope", &R::Scope), pmf::Member("totalConversations", &R::TotalConversations),
      pmf::Member("sourceConversationFile", &R::SourceConversationFile),
      pmf::Member("sourceTotalConversations", &R::SourceTotalConversations), pmf::Member("part", &R::Part),
      pmf::Member("totalParts", &R::TotalParts), pmf::Member("chunkSize", &R::ChunkSize));
  return table;
}

// The meta of the pending conversations file.
struct pmPendingMeta {
  std::string StartDate;
  std::string EndDate;
  std::string Scope;
  std::string SourceConversationFile;
  std::string BaseMessageFile;
  std::int64_t TotalConversations = 0;
  bool PendingOnly = true;
};

const auto& FieldsOf(std::type_identity<pmPendingMeta>) {
  using R = pmPendingMeta;
  static const auto table = pmf::Record<R>(
      "pending meta", pmf::Bytes::Frozen, pmf::Member("startDate", &R::StartDate), pmf::Member("endDate", &R::EndDate),
      pmf::Member("scope", &R::Scope), pmf::Member("sourceConversationFile", &R::SourceConversationFile),
      pmf::Member("baseMessageFile", &R::BaseMessageFile), pmf::Member("totalConversations", &R::TotalConversations),
      pmf::Member("pendingOnly", &R::PendingOnly));
  return table;
}

// A part file or the pending conversations file: its meta and records.
struct pmConversationsFile {
  pmJSON Meta;
  pmJSON Conversations;
};

const auto& FieldsOf(std::type_identity<pmConversationsFile>) {
  using R = pmConversationsFile;
  static const auto table = pmf::Record<R>("conversations file", pmf::Bytes::Frozen, pmf::Member("meta", &R::Meta),
                                           pmf::Member("conversations", &R::Conversations));
  return table;
}

// What the pending run writes over the manifest of its own split: the
// source it stands for, and where the pending records are.
struct pmPendingOverlay {
  std::string SourceConversationFile;
  std::string PendingConversationFile;
  std::string BaseMessageFile;
  bool PendingOnly = true;
  std::int64_t SourceTotalConversations = 0;
};

const auto& FieldsOf(std::type_identity<pmPendingOverlay>) {
  using R = pmPendingOverlay;
  static const auto table = pmf::Record<R>(
      "pending manifest", pmf::Bytes::Frozen, pmf::Member("sourceConversationFile", &R::SourceConversationFile),
      pmf::Member("pendingConversationFile", &R::PendingConversationFile),
      pmf::Member("baseMessageFile", &R::BaseMessageFile), pmf::Member("pendingOnly", &R::PendingOnly),
      pmf::Member("sourceTotalConversations", &R::SourceTotalConversations));
  return table;
}

// A conversation a run did not reach; a blank id is written as null.
struct pmPendingConversation {
  std::string ConversationID;
  std::string SellerZelID;
  std::string ContactZelID;
  std::string ContactName;
  std::string Reason;
  std::string Message;
};

const auto& FieldsOf(std::type_identity<pmPendingConversation>) {
  using R = pmPendingConversation;
  static const auto table = pmf::Record<R>(
      "pending conversation", pmf::Bytes::Frozen, pmf::Member("conversationId", &R::ConversationID),
      pmf::Member("sellerZelId", &R::SellerZelID, pmf::Emit::NullWhenEmpty),
      pmf::Member("contactZelId", &R::ContactZelID, pmf::Emit::NullWhenEmpty),
      pmf::Member("contactName", &R::ContactName), pmf::Member("reason", &R::Reason),
      pmf::Member("message", &R::Message));
  return table;
}

// The counts an update writes over the manifest, and the part to run next
// (null when none is left).
struct pmProgress {
  ChatAnalysisManifestCounts Counts;
  std::int64_t NextPart = 0;
};

}  // namespace

static const auto& FieldsOf(std::type_identity<ChatAnalysisManifestCounts>) {
  using R = ChatAnalysisManifestCounts;
  static const auto table = pmf::Record<R>(
      "manifest status", pmf::Bytes::Frozen, pmf::Member("totalParts", &R::totalParts),
      pmf::Member("pendingParts", &R::pendingParts), pmf::Member("succeededParts", &R::succeededParts),
      pmf::Member("failedParts", &R::failedParts), pmf::Member("completedParts", &R::completedParts));
  return table;
}

namespace {

const auto& FieldsOf(std::type_identity<pmProgress>) {
  static const auto table =
      pmf::Record<pmProgress>("manifest progress", pmf::Bytes::Frozen, pmf::Inline(&pmProgress::Counts),
                              pmf::Member("nextPart", &pmProgress::NextPart, pmf::Emit::NullWhenEmpty));
  return table;
}

// Manifests are read as leniently as they always were: hand-edited or older
// files may hold numbers as text, texts as numbers, or lists of anything.
using pmLooseText = storedata::ChatLooseText;
using pmLooseID = storedata::ChatLooseID;

// 0 when it reads as no integer.
struct pmLooseInt : pmf::ValueCodec<std::int64_t> {
  template <class D>
  static pmf::Result<D> Read(const pmJSON& v, std::string_view /*key*/, std::int64_t& out) {
    out = storedata::chatAnalysisInt64(v).value_or(0);
    return {};
  }
};

// Each element as text; anything but a list reads as none.
struct pmLooseTexts : pmf::ValueCodec<std::vector<std::string>> {
  template <class D>
  static pmf::Result<D> Read(const pmJSON& v, std::string_view /*key*/, std::vector<std::string>& out) {
    out = storedata::chatAnalysisStringSlice(v);
    return {};
  }
};

// A member of another JSON type than its codec's reads as absent.
using pmLooseReading = pmf::PassFail<pmf::Rules{.wrong_type_absent = true}>;

// What the readers need of a part entry.
struct pmPartView {
  std::int64_t Part = 0;
  std::string Status;
  std::string MessageFile;
  std::int64_t TotalPendingConversations = 0;
  std::string ChildResumeManifest;
};

const auto& FieldsOf(std::type_identity<pmPartView>) {
  using R = pmPartView;
  static const auto table = pmf::Record<R>(
      "part", pmf::Bytes::Free, pmf::MemberWith<pmLooseInt>("part", &R::Part),
      pmf::MemberWith<pmLooseText>("status", &R::Status), pmf::MemberWith<pmLooseText>("message_file", &R::MessageFile),
      pmf::MemberWith<pmLooseInt>("totalPendingConversations", &R::TotalPendingConversations),
      pmf::MemberWith<pmLooseID>("child_resume_manifest", &R::ChildResumeManifest));
  return table;
}

// An entry that is no object reads as one with nothing set.
pmPartView pmViewOf(const pmJSON& entry) {
  pmPartView view;
  if (!pmf::Decode<pmLooseReading>(entry, view)) view = pmPartView{};
  return view;
}

// What the readers need of a manifest: its entries as written (a list of
// anything), else the file lists they are implied from.
struct pmManifestView {
  pmJSON Parts;
  std::vector<std::string> PartFiles;
  std::vector<std::string> ExpectedMessageFiles;
};

const auto& FieldsOf(std::type_identity<pmManifestView>) {
  using R = pmManifestView;
  static const auto table = pmf::Record<R>(
      "parts manifest", pmf::Bytes::Free, pmf::MemberWith<pmf::RawOf<pmf::Expect::List>>("parts", &R::Parts),
      pmf::MemberWith<pmLooseTexts>("partFiles", &R::PartFiles),
      pmf::MemberWith<pmLooseTexts>("expectedMessageFiles", &R::ExpectedMessageFiles));
  return table;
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
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  if (chunkSize < 1) {
    return std::unexpected(errors::NewValidation("--chunk-size must be greater than 0",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  SELLBOX_ASSIGN_OR_RETURN(pmSource src, pmReadSource(inputFile));
  const std::string absInput = pmAbsolute(strutil::Trim(inputFile));
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(outputDir));
  const ChatAnalysisSplitStems stems = chatAnalysisSplitArtifactStems(inputFile);
  const pmJSON* sourceMeta = jsonstrict::Member(src.document, "meta");

  const auto total = static_cast<std::int64_t>(src.conversations.size());
  const std::int64_t parts = total == 0 ? 0 : (total + chunkSize - 1) / chunkSize;
  pmManifestFile file;
  file.SourceConversationFile = absInput;
  file.Scope = src.context.scope;
  file.StartDate = src.context.startDate;
  file.EndDate = src.context.endDate;
  file.SourceTotalConversations = total;
  file.ChunkSize = chunkSize;
  file.TotalParts = parts;
  for (std::int64_t k = 1; k <= parts; ++k) {
    const std::int64_t start = (k - 1) * chunkSize;
    const std::int64_t end = std::min(k * chunkSize, total);
    // The source's own meta members stay, in their places, under the stamp.
    pmJSON meta = (sourceMeta && sourceMeta->is_object()) ? *sourceMeta : pmJSON::object();
    pmf::TableOf<pmPartMeta>().WriteInto(
        meta, pmPartMeta{src.context.startDate, src.context.endDate,
                         stems.scope.empty() ? fmt::format("part{}", k) : fmt::format("{}_part{}", stems.scope, k),
                         end - start, absInput, total, k, parts, chunkSize});
    pmJSON list = pmJSON::array();
    for (std::int64_t i = start; i < end; ++i) list.push_back(src.conversations[static_cast<std::size_t>(i)]);

    const std::string partFile = pmJoin(dir, fmt::format("{}_part{}.json", stems.conversation, k));
    const std::string messageFile = pmJoin(dir, fmt::format("{}_part{}.json", stems.message, k));
    SELLBOX_TRY(chatAnalysisWriteJSONFile(partFile, pmf::Encode(pmConversationsFile{std::move(meta), std::move(list)})));
    file.PartFiles.push_back(partFile);
    file.ExpectedMessageFiles.push_back(messageFile);
    file.Parts.push_back(pmPartEntry{k, "pending", partFile, messageFile, end - start, start, end});
  }
  file.PendingParts = parts;

  pmJSON manifest = pmf::Encode(file);
  const std::string manifestPath = pmJoin(dir, pmManifestName(inputFile));
  SELLBOX_TRY(chatAnalysisWriteJSONFile(manifestPath, manifest));
  manifest["manifest_file"] = manifestPath;
  return manifest;
}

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
        {errors::WithReason(reasons::kInvalidParameterValue),
         errors::WithHint(fmt::format("Use a {} of at most {} characters.", what, kMaxSegment))}));
  }
  if (allowed) return {};
  return std::unexpected(errors::NewValidation(
      fmt::format("{} {:?} cannot be used in a file name", what, std::string(value)),
      {errors::WithReason(reasons::kInvalidParameterValue),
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
  const auto text = [&](std::string_view key) { return storedata::chatAnalysisString(jsonstrict::Member(conversation, key)); };
  const auto id = [&](std::string_view key) { return storedata::chatAnalysisIDString(jsonstrict::Member(conversation, key)); };
  return pmf::Encode(pmPendingConversation{text("conversationId"), id("sellerZelId"), id("contactZelId"),
                                           text("contactName"), std::string(reason), std::string(message)});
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

  pmJSON conversations = pmJSON::array();
  for (const pmJSON& record : pendingRecords) conversations.push_back(record);
  const pmJSON doc = pmf::Encode(pmConversationsFile{
      pmf::Encode(pmPendingMeta{src.context.startDate, src.context.endDate, pendingScope, std::string(sourceFile),
                                std::string(baseMessageFile), static_cast<std::int64_t>(pendingRecords.size())}),
      std::move(conversations)});
  SELLBOX_TRY(chatAnalysisWriteJSONFile(pendingFile, doc));

  SELLBOX_ASSIGN_OR_RETURN(pmJSON manifest, pmSplit(pendingFile, dir, chunkSize < 1 ? 1 : chunkSize));
  pmf::TableOf<pmPendingOverlay>().WriteInto(
      manifest, pmPendingOverlay{std::string(sourceFile), pendingFile, std::string(baseMessageFile), true,
                                 static_cast<std::int64_t>(src.conversations.size())});
  SELLBOX_TRY(chatAnalysisWriteJSONFile(storedata::chatAnalysisString(manifest["manifest_file"]), manifest));
  return manifest;
}

std::vector<pmJSON> chatAnalysisManifestParts(const pmJSON& manifest) {
  pmManifestView view;
  if (!pmf::Decode<pmLooseReading>(manifest, view)) view = pmManifestView{};
  std::vector<pmJSON> parts;
  if (view.Parts.is_array()) {
    for (const pmJSON& item : view.Parts) {
      if (item.is_object()) parts.push_back(item);
    }
  }
  if (!parts.empty()) return parts;
  for (std::size_t i = 0; i < view.PartFiles.size(); ++i) {
    const std::string& expected = i < view.ExpectedMessageFiles.size() ? view.ExpectedMessageFiles[i] : std::string();
    pmPartEntry entry;
    entry.Part = static_cast<std::int64_t>(i + 1);
    entry.Status = "pending";
    entry.PartFile = view.PartFiles[i];
    entry.MessageFile = expected;
    parts.push_back(pmf::Encode(entry));
  }
  return parts;
}

bool chatAnalysisManifestPartPending(const pmJSON& part) {
  const pmPartView view = pmViewOf(part);
  if (view.Status.empty() || view.Status == "pending") return true;
  if (view.TotalPendingConversations >= 1) return true;
  return !view.ChildResumeManifest.empty();
}

ChatAnalysisManifestCounts chatAnalysisManifestCounts(const pmJSON& manifest) {
  ChatAnalysisManifestCounts counts;
  for (const pmJSON& entry : chatAnalysisManifestParts(manifest)) {
    ++counts.totalParts;
    const std::string status = pmViewOf(entry).Status;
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

pmJSON chatAnalysisManifestStatus(const pmJSON& manifest) { return pmf::Encode(chatAnalysisManifestCounts(manifest)); }

std::int64_t chatAnalysisNextPendingManifestPart(const pmJSON& manifest) {
  for (const pmJSON& entry : chatAnalysisManifestParts(manifest)) {
    if (chatAnalysisManifestPartPending(entry)) return pmViewOf(entry).Part;
  }
  return 0;
}

bool chatAnalysisManifestReadyToMerge(const pmJSON& manifest) {
  const std::vector<pmJSON> parts = chatAnalysisManifestParts(manifest);
  if (parts.empty()) return false;
  for (const pmJSON& entry : parts) {
    const pmPartView view = pmViewOf(entry);
    if (chatAnalysisManifestPartPending(entry) || !pmFinishedStatus(view.Status)) return false;
    if (!view.MessageFile.empty()) {
      std::error_code ec;
      if (!pmfs::exists(pmfs::path(view.MessageFile), ec)) return false;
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
                         [&](const pmJSON& e) { return pmViewOf(e).Part == part; });
  if (it == parts.end()) {
    return std::unexpected(
        errors::NewValidation("manifest part not found", {errors::WithReason(reasons::kInvalidParameterValue)}));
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
  pmf::TableOf<pmProgress>().WriteInto(
      manifest, pmProgress{chatAnalysisManifestCounts(manifest), chatAnalysisNextPendingManifestPart(manifest)});
  return chatAnalysisWriteJSONFile(path, manifest);
}

}  // namespace sellbox::app::chatanalysis
