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
struct findWexoProfileInput {
  std::string query;
  std::string image;
  std::string url;
};

struct findWexoSearchProfile {
  std::string searchType;
  std::string titleZh;
  std::string titleEn;
  std::function<std::string(int, const findWexoProfileInput&)> summary;
  std::function<std::string(std::string_view, const findWexoProfileInput&)> subtitle;
};

[[nodiscard]] const findWexoSearchProfile& findWexoTextProfile();
[[nodiscard]] const findWexoSearchProfile& findWexoImageProfile();
[[nodiscard]] const findWexoSearchProfile& findWexoLinkProfile();

struct findWexoSearchContext {
  std::string query;
  std::string sourceImage;
  std::string sourceURL;
  std::string lang = "zh";
  std::string translationMapFile;
  findWexoProfileInput profile;
};

// 0 or less: 10; above 100: 100.
[[nodiscard]] int findWexoPageSize(int limit);

[[nodiscard]] Value findWexoRunSearchPipeline(Command& cmd, const findWexoSearchProfile& profile,
                                              const std::vector<Value>& products,
                                              const std::vector<std::string>& crowdTypes,
                                              const findWexoSearchContext& context);
[[nodiscard]] std::expected<Value, errors::Error> findWexoRunSearchBypass(Command& cmd,
                                                                         const findWexoSearchProfile& profile,
                                                                         const Value& payload,
                                                                         const findWexoSearchContext& context);
[[nodiscard]] std::expected<findWexoNormalized, errors::Error> findWexoFetchViaAK(const Value& params,
                                                                                 const wexoAPIDeps& deps = {});

[[nodiscard]] errors::Error findWexoMissingRequired(std::string_view flag);

// The flags every search reads its input by: a saved payload (or stdin), the
// page language with its translation map, and the AK fetch's result count.
struct findWexoSearchFlags {
  std::string mcpResultFile;
  std::string lang;
  std::string translationMapFile;
  int limit = 10;
};
void findWexoAddSearchFlags(cobracmd::FlagSet& flags, findWexoSearchFlags& into);
// The description of --mcp-result-file, and of --translation-map-file when
// the command takes it, for a contract.
[[nodiscard]] std::vector<staticInputFile> findWexoInputFiles(bool translationMap);

// Fetches through the AK channel with `params` and runs the pipeline over
// what came back.
[[nodiscard]] std::expected<Value, errors::Error> findWexoFetchAndRun(Command& cmd,
                                                                     const findWexoSearchProfile& profile,
                                                                     const Value& params,
                                                                     const findWexoSearchContext& context);
// The search's output, or its error as the finder's failure output.
[[nodiscard]] std::expected<void, errors::Error> findWexoWriteResult(Command& cmd,
                                                                   const std::expected<Value, errors::Error>& result);

[[nodiscard]] std::unique_ptr<Command> newWexoFindConfigureCommand();
[[nodiscard]] std::unique_ptr<Command> newWexoFindTextSearchCommand();
[[nodiscard]] std::unique_ptr<Command> newWexoFindImageSearchCommand(bool legacyThreshold = false);
[[nodiscard]] std::unique_ptr<Command> newWexoFindLinkSearchCommand();
[[nodiscard]] std::unique_ptr<Command> newWexoFindCompareCommand();

}  // namespace sellbox::app::wexo
