/*
 * Rewrites an argument list that opens with `ulvo product` and a known legacy stage, and hands
 * other lists back unchanged. Two static tables pick the target: one keeps the stage name, the
 * other renames it.
 */
#include "app/system/local_pipeline.hpp"

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <set>

namespace sellbox::app {
namespace {

// The publishflow stages a legacy `ulvo product STAGE` line may name: a table
// of its own, not read off the command tree, so the rewrite needs no tree.
const std::set<std::string, std::less<>>& publishStages() {
  static const std::set<std::string, std::less<>> stages{
      "material-collect",      "material-extract",          "fetch-material-result",     "publish-from-json",
      "render-product-excel",  "parse-product-excel",       "split-material",            "export-template-excel",
      "query-template-info-by-id", "render-completeness-excel", "parse-completed-excel", "check-category"};
  return stages;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& legacyOptimizeStageAliases() {
  static const std::map<std::string, std::string, std::less<>> aliases{
      {"optimize-diagnose", "diagnose"}, {"optimize-prepare", "prepare"}, {"optimize-apply", "apply"}};
  return aliases;
}

std::vector<std::string> rewriteLegacyPublishflowArgs(const std::vector<std::string>& args) {
  // The words must stand at the very front, so a global flag before `ulvo` leaves the list as it
  // is.
  if (args.size() < 3 || args[0] != "ulvo" || args[1] != "product") return args;
  const std::string& stage = args[2];
  std::string group;
  std::string target;
  // Lookup is exact and case-sensitive; `Split-Material` matches neither table.
  if (publishStages().contains(stage)) {
    group = "publishflow";
    target = stage;
  } else if (auto it = legacyOptimizeStageAliases().find(stage); it != legacyOptimizeStageAliases().end()) {
    group = "optimizeflow";
    target = it->second;
  } else {
    return args;
  }
  std::cerr << fmt::format(
      "[deprecated] `sellbox ulvo product {}` 已迁移至 `sellbox {} {}`; 本次调用已自动改写, 旧写法将在后续版本移除, "
      "请尽快切换\n",
      stage, group, target);
  std::vector<std::string> out{group, target};
  // What follows the stage is copied verbatim: `ulvo product optimize-apply --x` becomes
  // `optimizeflow apply --x`. With just three arguments the range is empty.
  out.insert(out.end(), args.begin() + 3, args.end());
  return out;
}

}  // namespace sellbox::app
