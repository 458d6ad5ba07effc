// The flag names app/competitor registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::competitor::flagnames {

// The values carry no leading dashes; messages and example lines that show a flag to the user
// write "--" themselves. Changing a value here changes what users type.
inline constexpr char kFlagCompetitorUrl[] = "competitor-url";
inline constexpr char kFlagConfig[] = "config";
inline constexpr char kFlagCount[] = "count";
inline constexpr char kFlagHtmlOutput[] = "html-output";
inline constexpr char kFlagInput[] = "input";
inline constexpr char kFlagKeyword[] = "keyword";
inline constexpr char kFlagMode[] = "mode";
inline constexpr char kFlagOutput[] = "output";
// The example start line in run_dir_command.cpp spells this flag out and uses it as its insertion
// point, so a rename has to reach that text too.
inline constexpr char kFlagOutputDir[] = "output-dir";
inline constexpr char kFlagOutputLevel[] = "output-level";
// The errors of the own-store check in workflow_binding.cpp quote this flag as literal text.
inline constexpr char kFlagOwnStoreUrl[] = "own-store-url";
inline constexpr char kFlagPlatformScope[] = "platform-scope";
inline constexpr char kFlagProductUrl[] = "product-url";
inline constexpr char kFlagReportTitle[] = "report-title";
inline constexpr char kFlagRequestBase64[] = "request-base64";
inline constexpr char kFlagRequestTurn[] = "request-turn";
inline constexpr char kFlagRequiredRanking[] = "required-ranking";
inline constexpr char kFlagRoot[] = "root";
// run_dir_command.cpp registers and looks up the same name as a literal, so both spellings must
// change together.
inline constexpr char kFlagRunDir[] = "run-dir";
inline constexpr char kFlagSeedManifest[] = "seed-manifest";
inline constexpr char kFlagSelectedInput[] = "selected-input";
inline constexpr char kFlagSelectionCount[] = "selection-count";
inline constexpr char kFlagSelectionMetric[] = "selection-metric";
inline constexpr char kFlagStatDate[] = "stat-date";
inline constexpr char kFlagStoreListLimit[] = "store-list-limit";
inline constexpr char kFlagStoreUrl[] = "store-url";
inline constexpr char kFlagSupplierInput[] = "supplier-input";
inline constexpr char kFlagTimeout[] = "timeout";
inline constexpr char kFlagTitle[] = "title";

}  // namespace sellbox::app::competitor::flagnames
