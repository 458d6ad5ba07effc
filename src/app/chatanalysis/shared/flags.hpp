// The flag names app/chatanalysis registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::chatanalysis::flagnames {

// Spells command-line flag names once, as null-terminated character arrays without the leading
// dashes, so that registering a flag and looking it up use the same text. Each identifier is kFlag
// followed by the words of the flag in capitals, as kFlagChunkSize for "chunk-size", and the list
// is kept in alphabetical order. Because the arrays are inline constexpr, every source file that
// includes them shares one object per name.
inline constexpr char kFlagAccountIds[] = "account-ids";
inline constexpr char kFlagAnalysisRequestId[] = "analysis-request-id";
inline constexpr char kFlagChunkSize[] = "chunk-size";
inline constexpr char kFlagConversationFile[] = "conversation-file";
inline constexpr char kFlagDeliveryMode[] = "delivery-mode";
inline constexpr char kFlagDownloadNamespace[] = "download-namespace";
inline constexpr char kFlagDraftFile[] = "draft-file";
inline constexpr char kFlagDryRun[] = "dry-run";
inline constexpr char kFlagEndDate[] = "end-date";
inline constexpr char kFlagFilterDescription[] = "filter-description";
inline constexpr char kFlagFilterId[] = "filter-id";
inline constexpr char kFlagIdentitySha256[] = "identity-sha256";
// The hints in json_files.cpp spell --input-file out in their text, so a new spelling here must be
// carried over there by hand.
inline constexpr char kFlagInputFile[] = "input-file";
inline constexpr char kFlagMaxParallel[] = "max-parallel";
inline constexpr char kFlagMaxRunSeconds[] = "max-run-seconds";
inline constexpr char kFlagMessageFile[] = "message-file";
inline constexpr char kFlagMessageSha256[] = "message-sha256";
inline constexpr char kFlagOutputDir[] = "output-dir";
inline constexpr char kFlagOutputFile[] = "output-file";
inline constexpr char kFlagReadyToken[] = "ready-token";
inline constexpr char kFlagReplyContextFile[] = "reply-context-file";
inline constexpr char kFlagReplyContextSha256[] = "reply-context-sha256";
inline constexpr char kFlagRequestFile[] = "request-file";
inline constexpr char kFlagSceneType[] = "scene-type";
inline constexpr char kFlagSelectionToken[] = "selection-token";
inline constexpr char kFlagStartDate[] = "start-date";
inline constexpr char kFlagStorageScope[] = "storage-scope";
inline constexpr char kFlagStoreRoot[] = "store-root";
inline constexpr char kFlagStrategyId[] = "strategy-id";
inline constexpr char kFlagYes[] = "yes";

}  // namespace sellbox::app::chatanalysis::flagnames
