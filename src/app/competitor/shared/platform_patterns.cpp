#include "app/competitor/shared/platform_patterns.hpp"

#include <re2/re2.h>

#include <string>

namespace sellbox::app::competitor {
namespace {

constexpr std::string_view kWexoMentionPattern = R"((?i)韦特力中文站|\bWexo\b)";

// The names of each marketplace, as alternations.
constexpr std::string_view kWexoPlatforms = "韦特力中文站|Wexo";

std::string_view veltrixPlatforms() {
  static const std::string platforms =
      std::string("维欧博易站(?:上)?|博易站(?:上)?|") + std::string(kVeltrixHostPattern) + "|veltrix上";
  return platforms;
}

// Word group before or after the alternation, in one case-insensitive text.
std::string platformWordPattern(std::string_view words, std::string_view platforms) {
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
const re2::RE2& veltrixMentionPattern() {
  static const re2::RE2 re("(?i)" + std::string(veltrixPlatforms()));
  return re;
}

const re2::RE2& wexoMentionPattern() {
  static const re2::RE2 re(kWexoMentionPattern);
  return re;
}

const re2::RE2& veltrixExclusionPattern() {
  static const re2::RE2 re(platformWordPattern(kExclusionWords, veltrixPlatforms()));
  return re;
}

const re2::RE2& wexoExclusionPattern() {
  static const re2::RE2 re(platformWordPattern(kExclusionWords, kWexoPlatforms));
  return re;
}

const re2::RE2& veltrixOnlyPattern() {
  static const re2::RE2 re(platformWordPattern(kOnlyWords, veltrixPlatforms()));
  return re;
}

const re2::RE2& wexoOnlyPattern() {
  static const re2::RE2 re(platformWordPattern(kOnlyWords, kWexoPlatforms));
  return re;
}

}  // namespace sellbox::app::competitor
