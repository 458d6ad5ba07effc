/*
 * Matches reply file names, scheme ids and digests against one RE2 pattern each, held in
 * function-local statics whose first construction C++ makes thread-safe. FullMatch must consume
 * the whole text, so extra characters at either end are refused.
 */
#include "app/chatanalysis/reply/chat_patterns.hpp"

#include <re2/re2.h>

namespace sellbox::app::chatanalysis {
namespace {

// Compiled on first use; the texts are constants whose compilation the
// tests check.
const re2::RE2& chatPatternsReplyFile() {
  static const re2::RE2 re(kReplyFilePattern);
  return re;
}

const re2::RE2& chatPatternsSchemeID() {
  static const re2::RE2 re(kReplySchemeIDPattern);
  return re;
}

const re2::RE2& chatPatternsDigest() {
  static const re2::RE2 re(kReplyDigestPattern);
  return re;
}

}  // namespace

std::optional<std::string> replyFileSchemeID(std::string_view fileName) {
  std::string scheme;
  if (!re2::RE2::FullMatch(fileName, chatPatternsReplyFile(), &scheme)) return std::nullopt;
  return scheme;
}

bool isReplySchemeID(std::string_view schemeID) {
  return re2::RE2::FullMatch(schemeID, chatPatternsSchemeID());
}

// Returns only the captured digits, so prefixed and bare forms of one digest compare equal.
std::optional<std::string> replyDigestHex(std::string_view digest) {
  std::string hex;
  if (!re2::RE2::FullMatch(digest, chatPatternsDigest(), &hex)) return std::nullopt;
  return hex;
}

}  // namespace sellbox::app::chatanalysis
