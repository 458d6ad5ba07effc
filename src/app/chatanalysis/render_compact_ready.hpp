// Ready dataset input of render-compact: the verified dataset record and
// its loader. The download commands register the real loader at start-up;
// until one is registered, a complete manifest/token pair is refused with
// reason invalid_input, subreason ready_input_unavailable.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// The parts of a verified Ready dataset that its readers use.
struct ChatAnalysisReadyDataset {
  std::string AnalysisRequestID;
  jsonstrict::Value ReadyManifestRef;
  std::string ReadyToken;
  std::string TerminalStatus;
  bool Partial = false;
  std::vector<std::string> Warnings;
  std::string ReadyManifestFile;
  std::string ReadyDir;
  std::map<std::string, std::string> ArtifactFiles;
  std::string ProvenanceStatus;
  bool ProvenanceKnown = false;
  std::vector<std::string> ProvenanceFailures;
  std::map<std::string, std::string> Artifacts;  // artifact name -> checksum
  jsonstrict::Value Conversations;               // object with a `conversations` list
  jsonstrict::Value Messages;
  std::int64_t ConversationCount = 0;
  std::int64_t MessageCount = 0;
  bool IncludesMessages = false;
};

// Loads and verifies the dataset of a non-blank manifest file and token.
using ChatReadyDatasetLoader = std::function<std::expected<ChatAnalysisReadyDataset, errors::Error>(
    std::string_view manifestFile, std::string_view token, bool allowDuplicateConversationIDs)>;
// Replaces the loader (empty restores the default refusal). Not thread-safe:
// call at start-up or in tests.
void setChatAnalysisReadyDatasetLoader(ChatReadyDatasetLoader loader);

// Both blank: no dataset. One blank: reason missing_required_parameter,
// "--ready-manifest-file is required for direct Ready input" (or
// "--ready-token ..."). Both given: the loader's dataset or error.
[[nodiscard]] std::expected<std::optional<ChatAnalysisReadyDataset>, errors::Error>
chatAnalysisLoadReadyDatasetInputWithOptions(std::string_view manifestFile, std::string_view token,
                                             bool allowDuplicateConversationIDs);

// Refuses a dataset created without messages (reason invalid_input,
// subreason ready_dataset_messages_not_included).
[[nodiscard]] std::expected<void, errors::Error> chatAnalysisRequireReadyMessageCollection(
    const ChatAnalysisReadyDataset& dataset);

// The trimmed --output-dir through SafeOutputPathForFlag; blank fails with
// reason missing_required_parameter.
[[nodiscard]] std::expected<std::string, errors::Error> chatAnalysisReadyOutputDir(std::string_view outputDir);

}  // namespace sellbox::app::chatanalysis
