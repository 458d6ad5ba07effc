// The search pipeline shared by the text, image and link searches, and the
// constructors of the finder's subcommands.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/wexo/api.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/wexo/postprocess.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::wexo {

using cobracmd::Command;

// What the profile texts read: the flag values and the main image address.
struct FindWexoProfileInput {
  std::string query;
  std::string image;
  std::string url;
};

struct FindWexoSearchProfile {
  std::string searchType;
  std::string titleZh;
  std::string titleEn;
  std::function<std::string(int, const FindWexoProfileInput&)> summary;
  std::function<std::string(std::string_view, const FindWexoProfileInput&)> subtitle;
};

[[nodiscard]] const FindWexoSearchProfile& findWexoTextProfile();
[[nodiscard]] const FindWexoSearchProfile& findWexoImageProfile();
[[nodiscard]] const FindWexoSearchProfile& findWexoLinkProfile();

struct FindWexoSearchContext {
  std::string query;
  std::string sourceImage;
  std::string sourceURL;
  std::string lang = "zh";
  std::string translationMapFile;
  FindWexoProfileInput profile;
};

// 0 or less: 10; above 100: 100.
[[nodiscard]] int findWexoPageSize(int limit);

[[nodiscard]] Value findWexoRunSearchPipeline(Command& cmd, const FindWexoSearchProfile& profile,
                                              const std::vector<Value>& products,
                                              const std::vector<std::string>& crowdTypes,
                                              const FindWexoSearchContext& context);
[[nodiscard]] std::expected<Value, errors::Error> findWexoRunSearchBypass(Command& cmd,
                                                                         const FindWexoSearchProfile& profile,
                                                                         const Value& payload,
                                                                         const FindWexoSearchContext& context);
[[nodiscard]] std::expected<FindWexoNormalized, errors::Error> findWexoFetchViaAK(const Value& params,
                                                                                 const APIDeps& deps = {});

[[nodiscard]] errors::Error findWexoMissingRequired(std::string_view flag);

// The flags every search reads its input by: a saved payload (or stdin), the
// page language with its translation map, and the AK fetch's result count.
struct FindWexoSearchFlags {
  std::string mcpResultFile;
  std::string lang;
  std::string translationMapFile;
  int limit = 10;
};
void findWexoAddSearchFlags(cobracmd::FlagSet& flags, FindWexoSearchFlags& into);
// The description of a search's --mcp-result-file and --translation-map-file,
// for its contract.
[[nodiscard]] std::vector<StaticInputFile> findWexoInputFiles();
// The exits every finder command declares: a failure its output reports, and
// an input file missing or unreadable.
[[nodiscard]] std::vector<StaticExitCode> findWexoFinderExits();
// What the three searches' contracts begin with: their input files and exits;
// mutating (they write the product wall), idempotent, reading stdin.
[[nodiscard]] StaticCommandContract findWexoSearchContract();
// What the finder's examples need: the access key the desktop gives it.
inline constexpr std::string_view kKeyExampleNeeds =
    "the finder's access key: ZEL_WEXO_AK as Tarvo Desktop gives it (or its openclaw.json entry), or one saved with "
    "`sellbox workflow wexo-product-find configure <AK>`";

// Fetches through the AK channel with `params` and runs the pipeline over
// what came back.
[[nodiscard]] std::expected<Value, errors::Error> findWexoFetchAndRun(Command& cmd,
                                                                     const FindWexoSearchProfile& profile,
                                                                     const Value& params,
                                                                     const FindWexoSearchContext& context);
// How one search reads its input beyond the common flags. With a saved
// payload (or stdin) the pipeline runs over it; without one the AK channel
// is asked.
struct FindWexoSearchRoads {
  // What the payload road adds to the context; may be empty.
  std::function<void(FindWexoSearchContext&)> withPayload;
  // The flag the AK road cannot do without, checked before the channel is
  // (empty: the command checked its own before reading the payload).
  std::string_view akRequiredFlag;
  bool akRequiredBlank = false;
  // Fetches and runs the pipeline: the output, or an error written as the
  // finder's failure output.
  std::function<std::expected<Value, errors::Error>(FindWexoSearchContext&)> viaAK;
};
// Reads the payload, runs the road that fits with `context` (the search's
// own fields set, the language ones filled here) and writes the result. An
// unreadable payload is written as the failure output, unless its error is
// structured: that one is the command's.
[[nodiscard]] std::expected<void, errors::Error> findWexoRunSearch(Command& cmd, const FindWexoSearchProfile& profile,
                                                                  const FindWexoSearchFlags& flags,
                                                                  FindWexoSearchContext context,
                                                                  const FindWexoSearchRoads& roads);
// The search's output, or its error as the finder's failure output.
[[nodiscard]] std::expected<void, errors::Error> findWexoWriteResult(Command& cmd,
                                                                   const std::expected<Value, errors::Error>& result);

[[nodiscard]] std::unique_ptr<Command> newWexoFindConfigureCommand();
[[nodiscard]] std::unique_ptr<Command> newWexoFindTextSearchCommand();
[[nodiscard]] std::unique_ptr<Command> newWexoFindImageSearchCommand(bool legacyThreshold = false);
[[nodiscard]] std::unique_ptr<Command> newWexoFindLinkSearchCommand();
[[nodiscard]] std::unique_ptr<Command> newWexoFindCompareCommand();

}  // namespace sellbox::app::wexo
