// The parts manifest of a split conversations file: the split into part files, the pending file of conversations
// a run did not reach, each part's status, the counts, and the command that runs the next part.
// The manifest is the durable record of a multi-part run: it is written by the split and updated part by part,
// and read leniently, since hand-edited or older manifests may hold numbers as text or lists of anything.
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

using PmJSON = jsonstrict::Value;
namespace pmfs = std::filesystem;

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
struct PmPartEntry {
  std::int64_t Part = 0;
  std::string Status;
  std::string PartFile;
  std::string MessageFile;
  std::optional<std::int64_t> TotalConversations;
  std::optional<std::int64_t> ConversationStartIdx;
  std::optional<std::int64_t> ConversationEndIdx;
};

const auto& FieldsOf(std::type_identity<PmPartEntry>) {
  using R = PmPartEntry;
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
struct PmManifestFile {
  std::string SourceConversationFile;
  std::string Scope;
  std::string StartDate;
  std::string EndDate;
  std::int64_t SourceTotalConversations = 0;
  std::int64_t ChunkSize = 0;
  std::int64_t TotalParts = 0;
  std::vector<std::string> PartFiles;
  std::vector<std::string> ExpectedMessageFiles;
  std::vector<PmPartEntry> Parts;
  std::int64_t PendingParts = 0;
  std::int64_t SucceededParts = 0;
  std::int64_t FailedParts = 0;
  std::int64_t CompletedParts = 0;
};

const auto& FieldsOf(std::type_identity<PmManifestFile>) {
  using R = PmManifestFile;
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
struct PmPartMeta {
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

const auto& FieldsOf(std::type_identity<PmPartMeta>) {
  using R = PmPartMeta;
  static const auto table = pmf::Record<R>(
      "part meta", pmf::Bytes::Frozen, pmf::Member("startDate", &R::StartDate), pmf::Member("endDate", &R::EndDate),
      pmf::Member("scope", &R::Scope), pmf::Member("totalConversations", &R::TotalConversations),
      pmf::Member("sourceConversationFile", &R::SourceConversationFile),
      pmf::Member("sourceTotalConversations", &R::SourceTotalConversations), pmf::Member("part", &R::Part),
      pmf::Member("totalParts", &R::TotalParts), pmf::Member("chunkSize", &R::ChunkSize));
  return table;
}

// The meta of the pending conversations file.
struct PmPendingMeta {
  std::string StartDate;
  std::string EndDate;
  std::string Scope;
  std::string SourceConversationFile;
  std::string BaseMessageFile;
  std::int64_t TotalConversations = 0;
  bool PendingOnly = true;
};

const auto& FieldsOf(std::type_identity<PmPendingMeta>) {
  using R = PmPendingMeta;
  static const auto table = pmf::Record<R>(
      "pending meta", pmf::Bytes::Frozen, pmf::Member("startDate", &R::StartDate), pmf::Member("endDate", &R::EndDate),
      pmf::Member("scope", &R::Scope), pmf::Member("sourceConversationFile", &R::SourceConversationFile),
      pmf::Member("baseMessageFile", &R::BaseMessageFile), pmf::Member("totalConversations", &R::TotalConversations),
      pmf::Member("pendingOnly", &R::PendingOnly));
  return table;
}

// A part file or the pending conversations file: its meta and records.
struct PmConversationsFile {
  PmJSON Meta;
  PmJSON Conversations;
};

const auto& FieldsOf(std::type_identity<PmConversationsFile>) {
  using R = PmConversationsFile;
  static const auto table = pmf::Record<R>("conversations file", pmf::Bytes::Frozen, pmf::Member("meta", &R::Meta),
                                           pmf::Member("conversations", &R::Conversations));
  return table;
}

// What the pending run writes over the manifest of its own split: the
// source it stands for, and where the pending records are.
struct PmPendingOverlay {
  std::string SourceConversationFile;
  std::string PendingConversationFile;
  std::string BaseMessageFile;
  bool PendingOnly = true;
  std::int64_t SourceTotalConversations = 0;
};

const auto& FieldsOf(std::type_identity<PmPendingOverlay>) {
  using R = PmPendingOverlay;
  static const auto table = pmf::Record<R>(
      "pending manifest", pmf::Bytes::Frozen, pmf::Member("sourceConversationFile", &R::SourceConversationFile),
      pmf::Member("pendingConversationFile", &R::PendingConversationFile),
      pmf::Member("baseMessageFile", &R::BaseMessageFile), pmf::Member("pendingOnly", &R::PendingOnly),
      pmf::Member("sourceTotalConversations", &R::SourceTotalConversations));
  return table;
}

// A conversation a run did not reach; a blank id is written as null.
struct PmPendingConversation {
  std::string ConversationID;
  std::string SellerZelID;
  std::string ContactZelID;
  std::string ContactName;
  std::string Reason;
  std::string Message;
};

const auto& FieldsOf(std::type_identity<PmPendingConversation>) {
  using R = PmPendingConversation;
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
struct PmProgress {
  ManifestCounts Counts;
  std::int64_t NextPart = 0;
};

}  // namespace

std::string fileNameStem(std::string_view path) {
  std::string_view base = pathutils::BaseName(path);
  const auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

static const auto& FieldsOf(std::type_identity<ManifestCounts>) {
  using R = ManifestCounts;
  static const auto table = pmf::Record<R>(
      "manifest status", pmf::Bytes::Frozen, pmf::Member("totalParts", &R::totalParts),
      pmf::Member("pendingParts", &R::pendingParts), pmf::Member("succeededParts", &R::succeededParts),
      pmf::Member("failedParts", &R::failedParts), pmf::Member("completedParts", &R::completedParts));
  return table;
}

namespace {

const auto& FieldsOf(std::type_identity<PmProgress>) {
  static const auto table =
      pmf::Record<PmProgress>("manifest progress", pmf::Bytes::Frozen, pmf::Inline(&PmProgress::Counts),
                              pmf::Member("nextPart", &PmProgress::NextPart, pmf::Emit::NullWhenEmpty));
  return table;
}

// Manifests are read as leniently as they always were: hand-edited or older
// files may hold numbers as text, texts as numbers, or lists of anything.
using PmLooseText = storedata::ChatLooseText;
using PmLooseID = storedata::ChatLooseID;

// 0 when it reads as no integer.
struct PmLooseInt : pmf::ValueCodec<std::int64_t> {
  template <class D>
  static pmf::Result<D> Read(const PmJSON& v, std::string_view /*key*/, std::int64_t& out) {
    out = storedata::chatAnalysisInt64(v).value_or(0);
    return {};
  }
};

// Each element as text; anything but a list reads as none.
struct PmLooseTexts : pmf::ValueCodec<std::vector<std::string>> {
  template <class D>
  static pmf::Result<D> Read(const PmJSON& v, std::string_view /*key*/, std::vector<std::string>& out) {
    out = storedata::chatAnalysisStringSlice(v);
    return {};
  }
};

// A member of another JSON type than its codec's reads as absent.
using PmLooseReading = pmf::PassFail<pmf::Rules{.wrong_type_absent = true}>;

// What the readers need of a part entry.
struct PmPartView {
  std::int64_t Part = 0;
  std::string Status;
  std::string MessageFile;
  std::int64_t TotalPendingConversations = 0;
  std::string ChildResumeManifest;
};

const auto& FieldsOf(std::type_identity<PmPartView>) {
  using R = PmPartView;
  static const auto table = pmf::Record<R>(
      "part", pmf::Bytes::Free, pmf::MemberWith<PmLooseInt>("part", &R::Part),
      pmf::MemberWith<PmLooseText>("status", &R::Status), pmf::MemberWith<PmLooseText>("message_file", &R::MessageFile),
      pmf::MemberWith<PmLooseInt>("totalPendingConversations", &R::TotalPendingConversations),
      pmf::MemberWith<PmLooseID>("child_resume_manifest", &R::ChildResumeManifest));
  return table;
}

// An entry that is no object reads as one with nothing set.
PmPartView pmViewOf(const PmJSON& entry) {
  PmPartView view;
  if (!pmf::Decode<PmLooseReading>(entry, view)) view = PmPartView{};
  return view;
}

// What the readers need of a manifest: its entries as written (a list of
// anything), else the file lists they are implied from.
struct PmManifestView {
  PmJSON Parts;
  std::vector<std::string> PartFiles;
  std::vector<std::string> ExpectedMessageFiles;
};

const auto& FieldsOf(std::type_identity<PmManifestView>) {
  using R = PmManifestView;
  static const auto table = pmf::Record<R>(
      "parts manifest", pmf::Bytes::Free, pmf::MemberWith<pmf::RawOf<pmf::Expect::List>>("parts", &R::Parts),
      pmf::MemberWith<PmLooseTexts>("partFiles", &R::PartFiles),
      pmf::MemberWith<PmLooseTexts>("expectedMessageFiles", &R::ExpectedMessageFiles));
  return table;
}

struct PmSource {
  PmJSON document;
  std::vector<PmJSON> conversations;
  storedata::ChatAnalysisConversationContext context;
};

std::expected<PmSource, errors::Error> pmReadSource(std::string_view inputFile) {
  PmSource src;
  SELLBOX_ASSIGN_OR_RETURN(src.document, readJSONFile(inputFile));
  src.conversations = storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(src.document));
  SELLBOX_ASSIGN_OR_RETURN(src.context, storedata::chatAnalysisParseConversationContext(inputFile, src.document));
  return src;
}

std::string pmManifestName(std::string_view inputFile) {
  return splitArtifactStems(inputFile).conversation + "_parts.manifest.json";
}

std::expected<PmJSON, errors::Error> pmSplit(std::string_view inputFile, std::string_view outputDir,
                                             std::int64_t chunkSize) {
  if (strutil::Trim(inputFile).empty()) {
    return std::unexpected(errors::NewValidation("--input-file is required",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  if (chunkSize < 1) {
    return std::unexpected(errors::NewValidation("--chunk-size must be greater than 0",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  SELLBOX_ASSIGN_OR_RETURN(PmSource src, pmReadSource(inputFile));
  const std::string absInput = pmAbsolute(strutil::Trim(inputFile));
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(outputDir));
  const SplitStems stems = splitArtifactStems(inputFile);
  const PmJSON* sourceMeta = jsonstrict::Member(src.document, "meta");

  const auto total = static_cast<std::int64_t>(src.conversations.size());
  const std::int64_t parts = total == 0 ? 0 : (total + chunkSize - 1) / chunkSize;
  PmManifestFile file;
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
    PmJSON meta = (sourceMeta && sourceMeta->is_object()) ? *sourceMeta : PmJSON::object();
    pmf::TableOf<PmPartMeta>().WriteInto(
        meta, PmPartMeta{src.context.startDate, src.context.endDate,
                         stems.scope.empty() ? fmt::format("part{}", k) : fmt::format("{}_part{}", stems.scope, k),
                         end - start, absInput, total, k, parts, chunkSize});
    PmJSON list = PmJSON::array();
    for (std::int64_t i = start; i < end; ++i) list.push_back(src.conversations[static_cast<std::size_t>(i)]);

    const std::string partFile = pmJoin(dir, fmt::format("{}_part{}.json", stems.conversation, k));
    const std::string messageFile = pmJoin(dir, fmt::format("{}_part{}.json", stems.message, k));
    SELLBOX_TRY(writeJSONFile(partFile, pmf::Encode(PmConversationsFile{std::move(meta), std::move(list)})));
    file.PartFiles.push_back(partFile);
    file.ExpectedMessageFiles.push_back(messageFile);
    file.Parts.push_back(PmPartEntry{k, "pending", partFile, messageFile, end - start, start, end});
  }
  file.PendingParts = parts;

  PmJSON manifest = pmf::Encode(file);
  const std::string manifestPath = pmJoin(dir, pmManifestName(inputFile));
  SELLBOX_TRY(writeJSONFile(manifestPath, manifest));
  manifest["manifest_file"] = manifestPath;
  return manifest;
}

bool pmFinishedStatus(const std::string& status) {
  return status == "success" || status == "partial_success" || status == "failed";
}

// A POSIX shell word: single quotes, each inner quote as '"'"'.
std::string pmShellQuote(std::string_view text) { return strutil::POSIXShellQuote(text); }

}  // namespace

SplitStems splitArtifactStems(std::string_view inputPath) {
  const std::string name = fileNameStem(inputPath);
  constexpr std::string_view kPrefix = "conversations_";
  if (name == "conversations") return {name, "messages", ""};
  if (name.starts_with(kPrefix)) {
    const std::string rest = name.substr(kPrefix.size());
    return {name, "messages_" + rest, rest};
  }
  return {name, "messages_" + name, name};
}

std::expected<void, errors::Error> checkFileNameSegment(std::string_view what, std::string_view value) {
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

std::expected<PmJSON, errors::Error> splitConversations(std::string_view inputFile,
                                                                   std::string_view outputDir,
                                                                   std::int64_t chunkSize) {
  return pmSplit(inputFile, outputDir, chunkSize);
}

std::expected<std::string, errors::Error> splitManifestPath(std::string_view inputFile,
                                                                        std::string_view absOutputDir) {
  SELLBOX_ASSIGN_OR_RETURN(const PmJSON document, readJSONFile(inputFile));
  SELLBOX_TRY(storedata::chatAnalysisParseConversationContext(inputFile, document));
  return pmJoin(absOutputDir, pmManifestName(inputFile));
}

std::expected<std::string, errors::Error> predictSplitManifestPath(std::string_view inputFile,
                                                                               std::string_view outputDir) {
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(outputDir));
  return splitManifestPath(inputFile, dir);
}

PmJSON pendingConversation(const PmJSON& conversation, std::string_view reason,
                                       std::string_view message) {
  const auto text = [&](std::string_view key) { return storedata::chatAnalysisString(jsonstrict::Member(conversation, key)); };
  const auto id = [&](std::string_view key) { return storedata::chatAnalysisIDString(jsonstrict::Member(conversation, key)); };
  return pmf::Encode(PmPendingConversation{text("conversationId"), id("sellerZelId"), id("contactZelId"),
                                           text("contactName"), std::string(reason), std::string(message)});
}

std::expected<PmJSON, errors::Error> writePendingManifest(std::string_view sourceFile,
                                                                     std::string_view baseMessageFile,
                                                                     std::string_view outputDir,
                                                                     const std::vector<PmJSON>& pendingRecords,
                                                                     std::int64_t chunkSize) {
  SELLBOX_ASSIGN_OR_RETURN(const PmSource src, pmReadSource(sourceFile));
  SELLBOX_ASSIGN_OR_RETURN(const std::string dir, ensureChatAnalysisDir(outputDir));
  const std::string pendingScope = "pending_" + src.context.scope;
  // The scope comes from the source's meta: it may only name a file when it
  // is one plain segment.
  SELLBOX_TRY(checkFileNameSegment("scope", pendingScope));
  const std::string pendingFile = pmJoin(dir, fmt::format("conversations_{}.json", pendingScope));

  PmJSON conversations = PmJSON::array();
  for (const PmJSON& record : pendingRecords) conversations.push_back(record);
  const PmJSON doc = pmf::Encode(PmConversationsFile{
      pmf::Encode(PmPendingMeta{src.context.startDate, src.context.endDate, pendingScope, std::string(sourceFile),
                                std::string(baseMessageFile), static_cast<std::int64_t>(pendingRecords.size())}),
      std::move(conversations)});
  SELLBOX_TRY(writeJSONFile(pendingFile, doc));

  SELLBOX_ASSIGN_OR_RETURN(PmJSON manifest, pmSplit(pendingFile, dir, chunkSize < 1 ? 1 : chunkSize));
  pmf::TableOf<PmPendingOverlay>().WriteInto(
      manifest, PmPendingOverlay{std::string(sourceFile), pendingFile, std::string(baseMessageFile), true,
                                 static_cast<std::int64_t>(src.conversations.size())});
  SELLBOX_TRY(writeJSONFile(storedata::chatAnalysisString(manifest["manifest_file"]), manifest));
  return manifest;
}

std::vector<PmJSON> manifestParts(const PmJSON& manifest) {
  PmManifestView view;
  if (!pmf::Decode<PmLooseReading>(manifest, view)) view = PmManifestView{};
  std::vector<PmJSON> parts;
  if (view.Parts.is_array()) {
    for (const PmJSON& item : view.Parts) {
      if (item.is_object()) parts.push_back(item);
    }
  }
  if (!parts.empty()) return parts;
  for (std::size_t i = 0; i < view.PartFiles.size(); ++i) {
    const std::string& expected = i < view.ExpectedMessageFiles.size() ? view.ExpectedMessageFiles[i] : std::string();
    PmPartEntry entry;
    entry.Part = static_cast<std::int64_t>(i + 1);
    entry.Status = "pending";
    entry.PartFile = view.PartFiles[i];
    entry.MessageFile = expected;
    parts.push_back(pmf::Encode(entry));
  }
  return parts;
}

bool manifestPartPending(const PmJSON& part) {
  const PmPartView view = pmViewOf(part);
  if (view.Status.empty() || view.Status == "pending") return true;
  if (view.TotalPendingConversations >= 1) return true;
  return !view.ChildResumeManifest.empty();
}

ManifestCounts manifestCounts(const PmJSON& manifest) {
  ManifestCounts counts;
  for (const PmJSON& entry : manifestParts(manifest)) {
    ++counts.totalParts;
    const std::string status = pmViewOf(entry).Status;
    if (status == "success" || status == "partial_success") {
      if (manifestPartPending(entry)) {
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

PmJSON manifestStatusOf(const PmJSON& manifest) { return pmf::Encode(manifestCounts(manifest)); }

std::int64_t nextPendingManifestPart(const PmJSON& manifest) {
  for (const PmJSON& entry : manifestParts(manifest)) {
    if (manifestPartPending(entry)) return pmViewOf(entry).Part;
  }
  return 0;
}

bool manifestReadyToMerge(const PmJSON& manifest) {
  const std::vector<PmJSON> parts = manifestParts(manifest);
  if (parts.empty()) return false;
  for (const PmJSON& entry : parts) {
    const PmPartView view = pmViewOf(entry);
    if (manifestPartPending(entry) || !pmFinishedStatus(view.Status)) return false;
    if (!view.MessageFile.empty()) {
      std::error_code ec;
      if (!pmfs::exists(pmfs::path(view.MessageFile), ec)) return false;
    }
  }
  return true;
}

std::optional<std::string> nextPartCommand(std::string_view manifestPath, std::int64_t part) {
  const std::string path = strutil::Trim(manifestPath);
  if (path.empty() || part <= 0) return std::nullopt;
  return fmt::format("sellbox workflow chat-analysis fetch-messages --resume-manifest {} --part {} --format json",
                     pmShellQuote(path), part);
}

std::expected<void, errors::Error> updateManifestPart(std::string_view manifestPath, std::int64_t part,
                                                                 const PmJSON& updates) {
  const std::string path = strutil::Trim(manifestPath);
  if (path.empty() || part <= 0) return {};
  SELLBOX_ASSIGN_OR_RETURN(PmJSON manifest, readJSONFile(path));
  std::vector<PmJSON> parts = manifestParts(manifest);
  auto it = std::find_if(parts.begin(), parts.end(),
                         [&](const PmJSON& e) { return pmViewOf(e).Part == part; });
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
  (*it)["updatedAt"] = nowCSTRFC3339();

  manifest["parts"] = PmJSON::array();
  for (PmJSON& entry : parts) manifest["parts"].push_back(std::move(entry));
  pmf::TableOf<PmProgress>().WriteInto(
      manifest, PmProgress{manifestCounts(manifest), nextPendingManifestPart(manifest)});
  return writeJSONFile(path, manifest);
}

}  // namespace sellbox::app::chatanalysis
