// What a command that reads one Ready dataset declares: the manifest and
// token flags read-ready's answer feeds, and the provenance fields its result
// copies from that dataset.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::chatanalysis {

// --ready-manifest-file and --ready-token, in that order. `alternativeTo`
// names the other input mode in the manifest flag's help when there is one.
// The description of --ready-manifest-file for a contract.
[[nodiscard]] StaticInputFile readyManifestInputFile();

// The example line of read-ready that the Ready readers' examples follow: it
// reads the Ready dataset of the blocking run's example and prints the
// absolute readyManifestFile and the readyToken they take.
inline constexpr std::string_view kReadReadyExample =
    "sellbox workflow chat-analysis read-ready --ready-manifest-ref sample "
    "--ready-token sha256:0000000000000000000000000000000000000000000000000000000000000000 "
    "--store-root /home/seller/.tarvo/accounts/space-1/download/ulvo/a-2201234567/chat_analysis";
// --ready-manifest-file and --ready-token as the ids read-ready's example
// prints, for a command whose examples follow it; the token flag's help is
// pointed at them.
[[nodiscard]] std::vector<StaticInputFile> readyInputsFromReadReady();
void notePrintedReadyToken(cobracmd::Command& cmd);

// Where fetch-conversations writes the conversations of the seller's own
// accounts, as the steps that read them name it in their examples.
inline constexpr std::string_view kSelfConversations = "./data/conversations_self.json";
// Where split-conversations writes the parts manifest of those conversations.
inline constexpr std::string_view kSelfPartsManifest = "./data/conversations_self_parts.manifest.json";
// The conversations JSON a step reads as `flag` (`what` says which it takes),
// made by fetch-conversations' example at kSelfConversations.
[[nodiscard]] StaticInputFile conversationsInputFile(std::string flag, std::string what);
void addChatAnalysisReadyInputFlags(cobracmd::FlagSet& flags, std::string* manifestFile, std::string* token,
                                    std::string_view alternativeTo = {});

// `fields` followed by terminal_status, partial and warnings.
[[nodiscard]] std::vector<StaticOutputField> withChatAnalysisReadyProvenanceFields(
    std::vector<StaticOutputField> fields);

}  // namespace sellbox::app::chatanalysis
