// fetch-messages on a buyer snapshot (buyers/<buyer>/conversations.json and
// its .runtime and compact forms): recognising and verifying the input,
// adapting the options so that working files go below the filter-run
// directory's .runtime and the final messages.json lands beside the buyer's
// conversations file, the guarded write of that file and the parts-manifest
// annotations that keep resumed, merged and background runs on target.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/chatanalysis/collect/fetch_messages_core.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// All fields but IsBuyerSnapshot are empty when it is false.
struct BuyerFetchPaths {
  std::string BuyerDir;
  std::string StagingOutputDir;   // <run dir>/.runtime/fetch-messages/<buyer>
  std::string FinalMessagesFile;  // messages.json beside ConversationsFile
  std::string FilterID;
  std::string ConversationsFile;
  bool IsBuyerSnapshot = false;
};

// A validation error with reason invalid_parameter_value, the subreason and
// the hint.
[[nodiscard]] errors::Error buyerFetchValidation(std::string message, std::string subreason,
                                                             std::string hint);

// Recognises and verifies a buyer snapshot input; a path that is no buyer
// snapshot gives IsBuyerSnapshot false and no error.
[[nodiscard]] std::expected<BuyerFetchPaths, errors::Error> resolveBuyerFetchPaths(
    std::string_view path);

// Refuses a symbolic link at the file, the buyer directory or the input
// directory, and an input directory other than the buyer dir or its .runtime.
[[nodiscard]] std::expected<void, errors::Error> rejectSymlinkedBuyerFetchPath(
    std::string_view conversationsFile, std::string_view buyerDir);

// Adapts a direct run (or, with a blank InputFile, a resumed one).
[[nodiscard]] std::expected<FetchMessagesOptions, errors::Error>
prepareBuyerFetchMessagesOptions(FetchMessagesOptions options);

// Adapts a run that continues from --resume-manifest of a buyer snapshot.
[[nodiscard]] std::expected<FetchMessagesOptions, errors::Error>
prepareBuyerFetchResumeOptions(FetchMessagesOptions options);

// Writes the buyer's messages document atomically, only to the final
// messages file of the snapshot that `inputFile` names.
[[nodiscard]] std::expected<void, errors::Error> writeBuyerMessageJSONAtomic(
    std::string_view inputFile, std::string_view outputPath, const jsonstrict::Value& document);

// Records buyerSnapshot, filter_id and finalOutputFile in a parts manifest;
// nothing when ConversationOut or the path is blank.
[[nodiscard]] std::expected<void, errors::Error> annotateBuyerFetchManifest(
    std::string_view manifestPath, const FetchMessagesOptions& options);

// buyerSnapshot is JSON true or "true" in any letter case.
[[nodiscard]] bool isBuyerFetchManifest(const jsonstrict::Value& manifest);

// The trimmed finalOutputFile of a buyer-snapshot manifest, else "".
[[nodiscard]] std::string buyerMessageOutputFromManifest(const jsonstrict::Value& manifest);

// For a buyer-snapshot manifest: buyerSnapshot true and its filter_id.
void buyerMessageMeta(const jsonstrict::Value& manifest, jsonstrict::Value& meta);

}  // namespace sellbox::app::chatanalysis
