#include "app/competitor/shared/platform_patterns.hpp"

#include <re2/re2.h>

#include <string>

namespace sellbox::app::competitor {
namespace {

constexpr std::string_view kCompetitorWexoMentionPattern = R"((?i)韦特力中文站|\bWexo\b)";

// The names of each marketplace, as alternations.
constexpr std::string_view kCompetitorWexoPlatforms = "韦特力中文站|Wexo";

std::string_view competitorVeltrixPlatforms() {
  static const std::string platforms =
      std::string("维欧博易站(?:上)?|博易站(?:上)?|") + std::string(kCompetitorVeltrixDomain) + "|veltrix上";
  return platforms;
}

// Word group before or after the alternation, in one case-insensitive text.
std::string competitorPlatformWordPattern(std::string_view words, std::string_view platforms) {
  std::string text;
  for (std::string_view piece :
       {std::string_view("(?i)(?:"), words, std::string_view(R"(\s*(?:)"), platforms, std::string_view(")|(?:"),
        platforms, std::string_view(R"()\s*)"), words, std::string_view(")")}) {
    text += piece;
  }
  return text;
}

}  // namespace

// Each pattern is compiled on first use, so commands that never read a
// competitor request pay nothing.
const re2::RE2& competitorVeltrixMentionPattern() {
  static const re2::RE2 re("(?i)" + std::string(competitorVeltrixPlatforms()));
  return re;
}

const re2::RE2& competitorWexoMentionPattern() {
  static const re2::RE2 re(kCompetitorWexoMentionPattern);
  return re;
}

const re2::RE2& competitorVeltrixExclusionPattern() {
  static const re2::RE2 re(competitorPlatformWordPattern(kCompetitorExclusionWords, competitorVeltrixPlatforms()));
  return re;
}

const re2::RE2& competitorWexoExclusionPattern() {
  static const re2::RE2 re(competitorPlatformWordPattern(kCompetitorExclusionWords, kCompetitorWexoPlatforms));
  return re;
}

const re2::RE2& competitorVeltrixOnlyPattern() {
  static const re2::RE2 re(competitorPlatformWordPattern(kCompetitorOnlyWords, competitorVeltrixPlatforms()));
  return re;
}

const re2::RE2& competitorWexoOnlyPattern() {
  static const re2::RE2 re(competitorPlatformWordPattern(kCompetitorOnlyWords, kCompetitorWexoPlatforms));
  return re;
}

}  // namespace sellbox::app::competitor
