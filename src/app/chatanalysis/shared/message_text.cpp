// The message text the keyword and intent filters match against: NFKC, lower case and collapsed Unicode
// white space, applied alike to message texts and to keywords (keywords once per run). Ready data reads a
// message's "content" and legacy files its "text"; the preferred key decides whenever present, null included,
// and structured values are walked to a fixed depth for their text pieces.
#include "app/chatanalysis/shared/message_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/message_intents.hpp"
#include "storedata/chat_values.hpp"
#include "strutil/casemap.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::chatanalysis {
namespace {

constexpr int kMessageTextMaxDepth = 12;

// Unicode White_Space (the set that splits words and trims).
bool messageTextIsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Appends one lower-cased code point, collapsing white space: `pendingSpace`
// holds a separator until the next visible character arrives.
void messageTextEmit(std::string& out, char32_t c, bool& pendingSpace) {
  if (messageTextIsSpace(c)) {
    pendingSpace = !out.empty();
    return;
  }
  if (pendingSpace) {
    out.push_back(' ');
    pendingSpace = false;
  }
  if (c == 0x00DF) {  // ß
    out.append("ss");
  } else if (c == 0x03C2) {  // final sigma
    strutil::AppendRune(out, 0x03C3);
  } else {
    strutil::AppendRune(out, c);
  }
}

const icu::Normalizer2* messageTextNFKC() {
  static const icu::Normalizer2* nfkc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfkc;
}

// The length of the White_Space sequence at `i`, 0 when there is none.
std::size_t messageTextSpaceAt(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (b0 == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) return 3;
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Whether a text holds anything but white space (so it is collected).
bool messageTextHasVisible(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = messageTextSpaceAt(s, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

// The text value of a message: Ready data prefers "content", legacy files
// "text"; the preferred key decides whenever it is present, null included.
const jsonstrict::Value* messageTextValue(const jsonstrict::Value& message, bool readyInput) {
  const char* first = readyInput ? "content" : "text";
  const char* second = readyInput ? "text" : "content";
  if (message.is_object()) {
    if (auto it = message.find(first); it != message.end()) return &*it;
    if (auto it = message.find(second); it != message.end()) return &*it;
  }
  return nullptr;
}

bool messageTextStructured(const jsonstrict::Value* value) {
  return value != nullptr && !value->is_null() && !value->is_string();
}

// Whether a value yields any text at all; its normalised text is empty
// exactly when it does not (collected pieces hold a visible character, and
// neither NFKC nor lower-casing turns one into white space).
bool messageTextYieldsText(const jsonstrict::Value& value, int depth) {
  if (depth > kMessageTextMaxDepth) return false;
  if (value.is_string()) return messageTextHasVisible(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) {
      if (messageTextYieldsText(item, depth + 1)) return true;
    }
  }
  return false;
}

std::string messageTextOf(const jsonstrict::Value* value) {
  if (value == nullptr) return {};
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    return messageTextHasVisible(s) ? normalizeMessageFilterText(s) : std::string();
  }
  return normalizedMessageFilterText(*value);
}

bool messageTextContains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The normalised text of a message the matcher reads, counting its
// structured and empty texts in `result`; nothing when the text is empty or,
// once the conversation can gain no more (`settled`), without forming it.
std::optional<std::string> messageTextToMatch(const jsonstrict::Value& message, bool readyInput, bool settled,
                                              MessageMatchResult& result) {
  const jsonstrict::Value* value = messageTextValue(message, readyInput);
  if (messageTextStructured(value)) ++result.structuredTextMessages;
  if (settled) {
    if (value == nullptr || !messageTextYieldsText(*value, 0)) ++result.emptyTextMessages;
    return std::nullopt;
  }
  std::string text = messageTextOf(value);
  if (text.empty()) {
    ++result.emptyTextMessages;
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::string normalizeMessageFilterText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // ASCII is NFKC-stable, and its simple lower case is the ASCII one.
    for (const char ch : text) {
      char32_t c = static_cast<unsigned char>(ch);
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      messageTextEmit(out, c, pendingSpace);
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  if (const icu::Normalizer2* nfkc = messageTextNFKC()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normalized = nfkc->normalize(u, status);
    if (U_SUCCESS(status)) u = std::move(normalized);
  }
  const UChar* buf = u.getBuffer();
  const int32_t len = u.length();
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(buf, i, len, c);
    messageTextEmit(out, strutil::LowerRune(static_cast<char32_t>(c)), pendingSpace);
  }
  return out;
}

void collectMessageFilterTextValues(const jsonstrict::Value& value, std::vector<std::string>& out,
                                                int depth) {
  if (depth > kMessageTextMaxDepth || value.is_null()) return;
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (messageTextHasVisible(s)) out.push_back(s);
    return;
  }
  if (value.is_array()) {
    for (const auto& item : value) collectMessageFilterTextValues(item, out, depth + 1);
    return;
  }
  if (value.is_object()) {
    for (const std::string& key : jsonstrict::SortedKeys(value)) {
      collectMessageFilterTextValues(*jsonstrict::Member(value, key), out, depth + 1);
    }
  }
}

std::string normalizedMessageFilterText(const jsonstrict::Value& value) {
  std::vector<std::string> pieces;
  collectMessageFilterTextValues(value, pieces, 0);
  if (pieces.empty()) return {};
  std::string joined;
  for (const std::string& p : pieces) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(p);
  }
  return normalizeMessageFilterText(joined);
}

std::string normalizeMessageFilterSender(const jsonstrict::Value* value) {
  const std::string role = normalizeMessageFilterText(storedata::chatAnalysisString(value));
  if (role == "buyer" || role == "contact" || role == "customer") return "buyer";
  if (role == "seller" || role == "self" || role == "supplier") return "seller";
  return "unknown";
}

MessageMatchResult matchMessageConversations(
    const std::vector<MessageConversation>& conversations,
    const std::vector<NormalizedKeyword>& keywords, std::string_view senderScope,
    std::string_view matchMode, bool readyInput) {
  MessageMatchResult result;
  const bool wantAll = matchMode == "all";
  const bool anyRole = senderScope == "any" || senderScope == "both";
  for (const MessageConversation& conv : conversations) {
    std::vector<bool> found(keywords.size(), false);
    std::size_t foundCount = 0;
    std::set<std::string> roles;
    for (const jsonstrict::Value& message : conv.messages) {
      if (!message.is_object()) continue;
      const std::string role = resolveMessageFilterSender(message);
      if (anyRole ? role == "unknown" : role != senderScope) continue;
      // Once every keyword is found and this role is recorded, the message
      // can add nothing but its counts.
      const std::optional<std::string> read =
          messageTextToMatch(message, readyInput, foundCount == keywords.size() && roles.contains(role), result);
      if (!read) continue;
      const std::string& text = *read;
      bool hit = false;
      for (std::size_t k = 0; k < keywords.size(); ++k) {
        if (!messageTextContains(text, keywords[k].normalized)) continue;
        hit = true;
        if (!found[k]) {
          found[k] = true;
          ++foundCount;
        }
      }
      if (hit) roles.insert(role);
    }
    bool matched = !keywords.empty() && (wantAll ? foundCount == keywords.size() : foundCount > 0);
    if (matched && senderScope == "both") matched = roles.contains("buyer") && roles.contains("seller");
    if (!matched) continue;
    MessageFilterMatch m;
    m.conversationID = conv.conversationID;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
      if (found[k]) m.matchedKeywords.push_back(keywords[k].original);
    }
    m.matchedSenders.assign(roles.begin(), roles.end());
    result.matches.insert_or_assign(conv.conversationID, std::move(m));
  }
  return result;
}

MessageMatchResult matchMessageIntentConversations(
    const std::vector<MessageConversation>& conversations, const std::vector<std::string>& selectedIDs,
    const std::vector<std::string>& selectedCategories,
    const std::vector<const MessageBehavior*>& selectedBehaviors, std::string_view matchMode,
    bool readyInput) {
  MessageMatchResult result;
  // Keywords are normalised once for the whole run, not per message; the
  // outcome is the same.
  std::vector<std::vector<std::string>> needles;
  needles.reserve(selectedBehaviors.size());
  for (const MessageBehavior* b : selectedBehaviors) {
    std::vector<std::string> forms;
    for (const std::string& kw : b->keywords) {
      std::string n = normalizeMessageFilterText(kw);
      if (!n.empty() && std::find(forms.begin(), forms.end(), n) == forms.end()) forms.push_back(std::move(n));
    }
    needles.push_back(std::move(forms));
  }
  const std::size_t wanted = selectedIDs.size() + selectedCategories.size();
  const bool wantAll = matchMode == "all";

  for (const MessageConversation& conv : conversations) {
    std::vector<bool> found(selectedBehaviors.size(), false);
    std::size_t foundCount = 0;
    for (const jsonstrict::Value& message : conv.messages) {
      if (!message.is_object() || resolveMessageFilterSender(message) != "buyer") continue;
      const std::optional<std::string> read =
          messageTextToMatch(message, readyInput, foundCount == selectedBehaviors.size(), result);
      if (!read) continue;
      const std::string& text = *read;
      for (std::size_t b = 0; b < selectedBehaviors.size(); ++b) {
        if (found[b]) continue;
        for (const std::string& needle : needles[b]) {
          if (messageTextContains(text, needle)) {
            found[b] = true;
            ++foundCount;
            break;
          }
        }
      }
    }
    if (foundCount == 0) continue;

    std::size_t hits = 0;
    for (const std::string& id : selectedIDs) {
      for (std::size_t b = 0; b < selectedBehaviors.size(); ++b) {
        if (found[b] && selectedBehaviors[b]->id == id) {
          ++hits;
          break;
        }
      }
    }
    for (const std::string& category : selectedCategories) {
      for (std::size_t b = 0; b < selectedBehaviors.size(); ++b) {
        if (found[b] && selectedBehaviors[b]->category == category) {
          ++hits;
          break;
        }
      }
    }
    const bool matched = wantAll ? (wanted > 0 && hits == wanted) : hits > 0;
    if (!matched) continue;
    MessageFilterMatch m;
    m.conversationID = conv.conversationID;
    for (std::size_t b = 0; b < selectedBehaviors.size(); ++b) {
      if (found[b]) m.matchedKeywords.push_back(selectedBehaviors[b]->id);
    }
    std::sort(m.matchedKeywords.begin(), m.matchedKeywords.end());
    m.matchedSenders = {"buyer"};
    result.matches.insert_or_assign(conv.conversationID, std::move(m));
  }
  return result;
}

}  // namespace sellbox::app::chatanalysis
