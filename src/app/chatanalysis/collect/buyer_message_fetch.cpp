#include "app/chatanalysis/collect/buyer_message_fetch.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "storedata/chat_values.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace bmfFs = std::filesystem;
using BmfJSON = jsonstrict::Value;

constexpr const char* kBmfSubPathInvalid = "buyer_message_path_invalid";
constexpr const char* kBmfSubPathSymlink = "buyer_message_path_symlink";
constexpr const char* kBmfHintCanonicalDir = "Pass a readable canonical buyer directory.";

std::unexpected<errors::Error> bmfFail(std::string message, std::string subreason, std::string hint) {
  return std::unexpected(buyerFetchValidation(std::move(message), std::move(subreason), std::move(hint)));
}

std::unexpected<errors::Error> bmfSymlinkFail() {
  return bmfFail("buyer message input must not use symlinked files or directories", kBmfSubPathSymlink,
                 "Use the canonical path returned by finalize-filter-buyers.");
}

// Absolute and lexically clean, without a trailing separator.
std::expected<bmfFs::path, errors::Error> bmfAbsClean(std::string_view path) {
  std::error_code ec;
  bmfFs::path abs = bmfFs::absolute(bmfFs::path(std::string(path)), ec);
  if (ec) return std::unexpected(errors::FromErrno("absolute", std::string(path), ec.value()));
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

std::string bmfFirstNonBlank(const BmfJSON* meta, std::initializer_list<const char*> keys) {
  if (!meta || !meta->is_object()) return "";
  for (const char* key : keys) {
    std::string v = strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(*meta, key)));
    if (!v.empty()) return v;
  }
  return "";
}

// The buyer directory's content belongs to the path: its filter scope and
// exactly one buyer.
std::expected<void, errors::Error> bmfVerifyConversations(const std::string& file, const std::string& filterID) {
  auto doc = readJSONFile(file);
  if (!doc) {
    return bmfFail("buyer conversations.json could not be read: " + doc.error().Text(),
                   "buyer_message_conversation_read_failed", "Regenerate the buyer snapshot and retry.");
  }
  const BmfJSON* meta = jsonstrict::Member(*doc, "meta");
  const std::string scope = bmfFirstNonBlank(meta, {"filter_id", "filterId", "session_id", "sessionId"});
  if (scope != filterID) {
    return bmfFail("buyer conversations.json filter scope " + strutil::Quote(scope) + " does not match path filter ID " +
                       strutil::Quote(filterID),
                   "buyer_message_filter_id_mismatch",
                   "Use a buyer snapshot and filter directory produced by the same finalize-filter-buyers run.");
  }
  const std::vector<BmfJSON> conversations = storedata::chatAnalysisExtractConversations(*doc);
  if (conversations.empty()) {
    return bmfFail("buyer conversations.json contains no conversations", "buyer_message_conversations_empty",
                   "Regenerate the buyer snapshot from a non-empty filter result.");
  }
  std::string contact;
  for (const BmfJSON& c : conversations) {
    const std::string id = storedata::chatAnalysisIDString(jsonstrict::Member(c, "contactZelId"));
    if (id.empty()) {
      return bmfFail("buyer conversations.json contains a conversation without contactZelId",
                     "buyer_message_contact_id_missing", "Regenerate the buyer snapshot from canonical conversation data.");
    }
    if (contact.empty()) {
      contact = id;
    } else if (id != contact) {
      return bmfFail("buyer conversations.json contains more than one contactZelId", "buyer_message_multiple_contacts",
                     "Pass one canonical buyers/<buyer>/conversations.json file.");
    }
  }
  const std::string metaContact =
      meta && meta->is_object() ? storedata::chatAnalysisIDString(jsonstrict::Member(*meta, "contactZelId")) : std::string();
  if (!metaContact.empty() && metaContact != contact) {
    return bmfFail("buyer conversations.json contactZelId metadata does not match its conversations",
                   "buyer_message_contact_id_mismatch", "Regenerate the buyer snapshot from canonical conversation data.");
  }
  return {};
}

}  // namespace

errors::Error buyerFetchValidation(std::string message, std::string subreason, std::string hint) {
  errors::Options opts{errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason))};
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), opts);
}

std::expected<BuyerFetchPaths, errors::Error> resolveBuyerFetchPaths(std::string_view path) {
  const std::string trimmed = strutil::Trim(path);
  if (trimmed.empty()) return BuyerFetchPaths{};
  auto abs = bmfAbsClean(trimmed);
  if (!abs) return std::unexpected(abs.error());

  bmfFs::path buyerDir;
  bmfFs::path conversationsFile;
  const std::string base = abs->filename().string();
  if (base == "conversations.json") {
    const bmfFs::path dir = abs->parent_path();
    buyerDir = dir.filename() == ".runtime" ? dir.parent_path() : dir;
    conversationsFile = *abs;
  } else if (base == "conversations.compact.md") {
    buyerDir = abs->parent_path();
    conversationsFile = buyerDir / ".runtime" / "conversations.json";
  } else {
    return BuyerFetchPaths{};
  }
  const bmfFs::path buyersDir = buyerDir.parent_path();
  if (buyerDir.filename().empty() || buyersDir == buyerDir || buyersDir.filename() != "buyers") {
    return BuyerFetchPaths{};
  }
  const bmfFs::path runDir = buyersDir.parent_path();
  const std::string filterID = runDir == buyersDir ? std::string() : runDir.filename().string();
  if (!filterIDValid(filterID)) {
    return bmfFail("buyer conversations.json must be under sessions/<8-character-filter-id>/buyers/<buyer>",
                   kBmfSubPathInvalid, "Pass the conversations.json file returned by finalize-filter-buyers.");
  }
  if (auto ok = rejectSymlinkedBuyerFetchPath(conversationsFile.string(), buyerDir.string()); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = bmfVerifyConversations(conversationsFile.string(), filterID); !ok) return std::unexpected(ok.error());

  BuyerFetchPaths out;
  out.BuyerDir = buyerDir.string();
  out.StagingOutputDir = (runDir / ".runtime" / "fetch-messages" / buyerDir.filename()).string();
  out.FinalMessagesFile = (conversationsFile.parent_path() / "messages.json").string();
  out.FilterID = filterID;
  out.ConversationsFile = conversationsFile.string();
  out.IsBuyerSnapshot = true;
  return out;
}

std::expected<void, errors::Error> rejectSymlinkedBuyerFetchPath(std::string_view conversationsFile,
                                                                             std::string_view buyerDir) {
  const bmfFs::path file{std::string(conversationsFile)};
  const bmfFs::path buyer{std::string(buyerDir)};
  const bmfFs::path inputDir = file.parent_path();
  std::error_code ec;
  const bmfFs::file_status fileStatus = bmfFs::symlink_status(file, ec);
  if (ec || !bmfFs::exists(fileStatus)) {
    return bmfFail("buyer conversations.json could not be inspected: " +
                       (ec ? ec.message() : std::string("no such file or directory")),
                   kBmfSubPathInvalid, "Pass a readable canonical buyer conversations.json file.");
  }
  for (const auto& [label, dir] : {std::pair{"buyer directory", buyer}, std::pair{"buyer message input directory", inputDir}}) {
    const bmfFs::file_status st = bmfFs::symlink_status(dir, ec);
    if (ec || !bmfFs::exists(st)) {
      return bmfFail(std::string(label) + " could not be inspected: " +
                         (ec ? ec.message() : std::string("no such file or directory")),
                     kBmfSubPathInvalid, kBmfHintCanonicalDir);
    }
    if (bmfFs::is_symlink(st)) return bmfSymlinkFail();
  }
  if (bmfFs::is_symlink(fileStatus)) return bmfSymlinkFail();

  const bmfFs::path realBuyer = bmfFs::canonical(buyer, ec);
  if (ec) return bmfFail("buyer directory could not be resolved: " + ec.message(), kBmfSubPathInvalid, kBmfHintCanonicalDir);
  const bmfFs::path realInput = bmfFs::canonical(inputDir, ec);
  if (ec) {
    return bmfFail("buyer message input directory could not be resolved: " + ec.message(), kBmfSubPathInvalid,
                   kBmfHintCanonicalDir);
  }
  // A link further up (e.g. at buyers/) moves both alike; only the relation
  // of the two resolved directories matters.
  const bmfFs::path rel = realInput.lexically_relative(realBuyer);
  if (rel != "." && rel != ".runtime") return bmfSymlinkFail();
  return {};
}

std::expected<FetchMessagesOptions, errors::Error> prepareBuyerFetchMessagesOptions(
    FetchMessagesOptions options) {
  if (strutil::Blank(options.InputFile)) return prepareBuyerFetchResumeOptions(std::move(options));
  auto paths = resolveBuyerFetchPaths(options.InputFile);
  if (!paths) return std::unexpected(paths.error());
  if (!paths->IsBuyerSnapshot) return options;
  if (options.OutputDirChanged) {
    return bmfFail("--output-dir must be omitted when --input-file is buyers/<buyer>/conversations.json",
                   "buyer_message_output_dir_invalid",
                   "Retry without --output-dir; sellbox writes messages.json beside the buyer conversations.json file.");
  }
  options.InputFile = paths->ConversationsFile;
  options.OutputDir = paths->StagingOutputDir;
  options.OutputDirChanged = false;
  options.ConversationOut = paths->FinalMessagesFile;
  options.BuyerFilterID = paths->FilterID;
  return options;
}

std::expected<FetchMessagesOptions, errors::Error> prepareBuyerFetchResumeOptions(
    FetchMessagesOptions options) {
  const std::string manifestPath = strutil::Trim(options.ResumeManifest);
  if (manifestPath.empty()) return options;
  auto manifest = readJSONFile(manifestPath);
  if (!manifest) return options;
  const std::string finalOutput = storedata::chatAnalysisIDString(jsonstrict::Member(*manifest, "finalOutputFile"));
  if (finalOutput.empty() || !isBuyerFetchManifest(*manifest)) return options;
  auto paths = resolveBuyerFetchPaths(
      strutil::Trim(storedata::chatAnalysisString(jsonstrict::Member(*manifest, "sourceConversationFile"))));
  if (!paths) return std::unexpected(paths.error());
  if (!paths->IsBuyerSnapshot || !storedata::chatAnalysisSameFilePath(finalOutput, paths->FinalMessagesFile)) {
    return bmfFail("buyer message manifest has an invalid source or final output path", "buyer_message_manifest_invalid",
                   "Restart fetch-messages from the buyer conversations.json file.");
  }
  options.OutputDir = bmfFs::path(manifestPath).parent_path().string();
  if (options.OutputDir.empty()) options.OutputDir = ".";
  options.OutputDirChanged = false;
  options.ConversationOut = paths->FinalMessagesFile;
  options.BuyerFilterID = paths->FilterID;
  return options;
}

std::expected<void, errors::Error> writeBuyerMessageJSONAtomic(std::string_view inputFile,
                                                                          std::string_view outputPath,
                                                                          const jsonstrict::Value& document) {
  auto paths = resolveBuyerFetchPaths(inputFile);
  if (!paths) return std::unexpected(paths.error());
  if (!paths->IsBuyerSnapshot || strutil::Blank(outputPath) ||
      storedata::chatAnalysisComparableFilePath(strutil::Trim(outputPath)) !=
          storedata::chatAnalysisComparableFilePath(paths->FinalMessagesFile)) {
    return bmfFail("buyer message output must remain beside its canonical buyer conversations file",
                   "buyer_message_output_path_invalid",
                   "Regenerate the buyer snapshot and retry without overriding its output path.");
  }
  return writeJSONFileAtomic(paths->FinalMessagesFile, document);
}

std::expected<void, errors::Error> annotateBuyerFetchManifest(std::string_view manifestPath,
                                                                         const FetchMessagesOptions& options) {
  const std::string path = strutil::Trim(manifestPath);
  if (strutil::Blank(options.ConversationOut) || path.empty()) return {};
  auto manifest = readJSONFile(path);
  if (!manifest) return std::unexpected(manifest.error());
  (*manifest)["buyerSnapshot"] = true;
  (*manifest)["filter_id"] = options.BuyerFilterID;
  (*manifest)["finalOutputFile"] = options.ConversationOut;
  return writeJSONFileAtomic(path, *manifest);
}

bool isBuyerFetchManifest(const jsonstrict::Value& manifest) {
  const BmfJSON* flag = jsonstrict::Member(manifest, "buyerSnapshot");
  if (!flag) return false;
  if (flag->is_boolean()) return flag->get<bool>();
  return flag->is_string() && strutil::EqualFold(flag->get<std::string>(), "true");
}

std::string buyerMessageOutputFromManifest(const jsonstrict::Value& manifest) {
  if (!isBuyerFetchManifest(manifest)) return "";
  return storedata::chatAnalysisIDString(jsonstrict::Member(manifest, "finalOutputFile"));
}

void buyerMessageMeta(const jsonstrict::Value& manifest, jsonstrict::Value& meta) {
  if (!isBuyerFetchManifest(manifest)) return;
  if (!meta.is_object()) meta = BmfJSON::object();
  meta["buyerSnapshot"] = true;
  if (std::string id = storedata::chatAnalysisIDString(jsonstrict::Member(manifest, "filter_id")); !id.empty()) meta["filter_id"] = id;
}

}  // namespace sellbox::app::chatanalysis
