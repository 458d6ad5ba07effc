/*
 * Brings UTF-8 text into composed form through ICU, with cheap exits first; whenever ICU reports a
 * failure the caller gets the input back unchanged, so no error has to be handled.
 */
#include "strutil/unicode_norm.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "strutil/utf8.hpp"

namespace sellbox::strutil {

std::string ComposedUTF8(std::string_view text) {
  // ASCII is composed already; most text never reaches the tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  if (!ValidUTF8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(text);
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (nfc->isNormalized(u, status) && U_SUCCESS(status)) return std::string(text);
  // ICU functions return at once when the status passed in already holds a failure, so it is reset
  // before normalising.
  status = U_ZERO_ERROR;
  const icu::UnicodeString composed = nfc->normalize(u, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace sellbox::strutil
