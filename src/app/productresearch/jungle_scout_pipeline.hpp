// The step commands of a research round that work on the round's files
// alone: directories, language, the agent's subquestions and answers, the
// CSV context per research dimension, the report, the indicator framework,
// the ranked and merged product lists and the two deliverable CSV files.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/productresearch/jungle_scout_common.hpp"

namespace sellbox::app::productresearch {

[[nodiscard]] std::expected<JSJSON, errors::Error> ensureJungleScoutDirs(const std::string& baseDir);
// Both checks and completes the document and writes it to reports/.
[[nodiscard]] std::expected<JSJSON, errors::Error> saveJungleScoutSubquestions(const std::string& baseDir,
                                                                               JSJSON document,
                                                                               std::int64_t expected);
[[nodiscard]] std::expected<JSJSON, errors::Error> saveJungleScoutSubquestionAnswers(const std::string& baseDir,
                                                                                     JSJSON document,
                                                                                     std::int64_t expected);
[[nodiscard]] std::vector<std::string> csvFilesForDimension(std::string_view dimension);
[[nodiscard]] JSJSON extractContextForDimension(const std::string& dataDir, std::string_view dimension);
[[nodiscard]] std::expected<JSJSON, errors::Error> extractJungleScoutDataContext(const std::string& baseDir,
                                                                                 const std::string& dataDir,
                                                                                 const std::string& subquestionsFile,
                                                                                 const std::string& outputFile);
[[nodiscard]] std::expected<JSJSON, errors::Error> analyzeJungleScoutIndicators(const std::string& keyword,
                                                                                const std::string& inputDir,
                                                                                const std::string& outputFile);
[[nodiscard]] std::expected<JSJSON, errors::Error> rankJungleScoutRecommendations(const std::string& baseDir);
[[nodiscard]] std::expected<JSJSON, errors::Error> mergeJungleScoutTiers(const std::string& baseDir,
                                                                         const std::string& output);

}  // namespace sellbox::app::productresearch
