#include "app/chatanalysis/reply/chat_patterns.hpp"

#include <re2/re2.h>

namespace sellbox::app::chatanalysis {
namespace {

// Compiled on first use; the texts are constants whose compilation the
// tests check.
const re2::RE2& chatPatternsReplyFile() {
  static const re2::RE2 re(kChatAnalysisReplyFilePattern);
  return re;
}

const re2::RE2& chatPatternsSchemeID() {
  static const re2::RE2 re(kChatAnalysisReplySchemeIDPattern);
  return re;
}

const re2::RE2& chatPatternsDigest() {
  static const re2::RE2 re(kChatAnalysisReplyDigestPattern);
  return re;
}

}  // namespace

std::optional<std::string> chatAnalysisReplyFileSchemeID(std::string_view fileName) {
  std::string scheme;
  if (!re2::RE2::FullMatch(fileName, chatPatternsReplyFile(), &scheme)) return std::nullopt;
  return scheme;
}

bool chatAnalysisIsReplySchemeID(std::string_view schemeID) {
  return re2::RE2::FullMatch(schemeID, chatPatternsSchemeID());
}

std::optional<std::string> chatAnalysisReplyDigestHex(std::string_view digest) {
  std::string hex;
  if (!re2::RE2::FullMatch(digest, chatPatternsDigest(), &hex)) return std::nullopt;
  return hex;
}

}  // namespace sellbox::app::chatanalysis
