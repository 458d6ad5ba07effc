// Internal to src/app/docs; do not include from elsewhere.
//
// The docs subcommands and the builders of their hints and manifests.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "docs/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::docs {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newDocsChunkCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDocsExtractCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDocsInspectCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDocsReadCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDocsDigestCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDocsValidateCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newDocsApplyCommand();

// Next actions of the views, and the hints and checks of apply.
[[nodiscard]] std::string applyCommandForHint(std::string_view file, std::string_view plan,
                                                  std::string_view out);
// A refused plan: its message with the hint its fault chooses, an edit's
// own refusal by what the edit refused.
[[nodiscard]] errors::Error applyRefusalError(const sellbox::docs::PlanRefusal& refusal, std::string_view file);

// The command that reads one chunk back, under the chunking that listed it
// (its --strategy and --max-chars when they are not the defaults).
[[nodiscard]] std::string chunkExtractCommand(std::string_view displayFile, const sellbox::docs::Chunk& chunk,
                                              const sellbox::docs::ChunkOptions& chunking);
[[nodiscard]] std::string chunkExtractCommand(std::string_view displayFile, const sellbox::docs::Chunk& chunk);
// --strategy: empty or one of the strategies chunk and extract take.
[[nodiscard]] std::expected<void, errors::Error> validateDocsStrategy(std::string_view strategy);
[[nodiscard]] std::string chunkCommandForHint(std::string_view file);
[[nodiscard]] std::string sheetChunkCommandForHint(std::string_view file);
[[nodiscard]] bool rangeSupported(const sellbox::docs::DocumentType& type);
// One line: white space collapsed; for pages also links and separators removed.
[[nodiscard]] std::string compactChunkPreviewLine(std::string_view kind, std::string_view preview);
// The first `cap` chunks (all when cap <= 0) without bodies, previews compacted.
[[nodiscard]] nlohmann::ordered_json compactChunkManifest(const std::vector<sellbox::docs::Chunk>& chunks, int cap);
[[nodiscard]] int chunkLineCount(const std::vector<sellbox::docs::Chunk>& chunks);
[[nodiscard]] int selectedChunkLineCount(const sellbox::docs::Chunk& chunk);

}  // namespace sellbox::app::docs
