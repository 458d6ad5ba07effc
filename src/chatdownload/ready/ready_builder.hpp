// The Ready dataset builder of a chat-analysis download: turns the sealed
// plan, the captured objects, the request, the run's warnings and its failed
// keys into conversations_ready.json, messages_ready.json and
// provenance_ready.json.
//
// A pure function of its inputs: it trusts none of them, re-verifies the
// plan and every captured object, and reads no file, and writes none but its scratch files when given a
// directory for them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/dataset_manifest.hpp"
#include "objectmodel/finalize_capture.hpp"
#include "chatdownload/shared/request.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

struct ReadyMetadata {
  std::string AnalysisRequestID;
  std::string ConversationsReadyPath;  // "conversations_ready.json"
  std::string MessagesReadyPath;       // "messages_ready.json"
  std::int64_t TotalConversations = 0;
  std::int64_t TotalMessageConversations = 0;
  std::int64_t TotalMessages = 0;
  std::string GeneratedAt;
  friend bool operator==(const ReadyMetadata&, const ReadyMetadata&) = default;
};

struct ReadyBuildInput {
  const jobruntime::SealedAnalysisPlan* SealedPlan = nullptr;
  const objectmodel::FinalizeCapture* Capture = nullptr;  // null: no capture
  const chatdownload::Request* Request = nullptr;
  std::vector<std::string> Warnings;
  std::map<std::string, bool> FailedKeys;  // logical-key text -> gave up
  // A directory the conversations and messages files are written out into
  // as they are built (unnamed files, gone with the artifacts that hold
  // them); empty: both are kept in memory.
  std::string ScratchDir = {};
};

struct ReadyBuildResult {
  // conversations_ready.json, messages_ready.json, provenance_ready.json.
  std::vector<jobruntime::DatasetManifestArtifact> Artifacts;
  ReadyMetadata Metadata;
  // Captured key text -> the count of records of each Conversation object
  // the build read.
  std::map<std::string, std::int64_t, std::less<>> ConversationRecords;
};

[[nodiscard]] std::expected<ReadyBuildResult, errors::Error> BuildReady(const ReadyBuildInput& input);

}  // namespace sellbox::chatdownload
