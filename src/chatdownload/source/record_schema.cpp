// The schema of stored chat records: exact keys, canonical ids, timestamps inside the item's window, message
// envelopes, quote messages and cards, and the resource limits that bound records and their message counts.
// Any fault is an object contract error; a records array is checked a record at a time, its message counts over
// every record first, so a large array is never held twice to be checked.
#include "chatdownload/source/record_schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "objectcontract/errorkind.hpp"
#include "chatdownload/shared/request.hpp"
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "biztime/dates.hpp"

namespace sellbox::chatdownload {

namespace oc = objectcontract;

namespace {

using RsValue = jsonstrict::Value;
using RsResult = std::expected<void, errors::Error>;

std::unexpected<errors::Error> rsFail(std::string detail) {
  return std::unexpected(oc::WrapErrorKind(oc::ErrInvalidObjectContract(), detail));
}

bool rsCanonical(const std::string& s) { return strutil::TrimSpace(s).size() == s.size(); }

bool rsCanonicalNonEmpty(const RsValue& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && rsCanonical(s);
}

// An unsigned decimal literal without sign, fraction or exponent that fits
// in 64 bits, with its value.
bool rsUnsignedInteger(const RsValue& v, std::uint64_t& out) {
  if (!jsonstrict::IsNumber(v)) return false;
  std::string text = jsonstrict::NumberText(v);
  if (text.empty() || text.size() > 20) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (v.is_number_float()) return false;  // 1.0 style literals
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

const RsValue* rsMember(const RsValue& obj, std::string_view key) { return jsonstrict::Member(obj, key); }

RsResult rsExactKeys(const RsValue& obj, const std::vector<std::string_view>& allowed,
                     const std::vector<std::string_view>& required, std::string_view label) {
  for (const auto& [key, value] : obj.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return rsFail(fmt::format("{} contains unknown field {}", label, strutil::Quote(key)));
    }
  }
  for (auto key : required) {
    if (!obj.contains(key)) return rsFail(fmt::format("{} requires field {}", label, strutil::Quote(key)));
  }
  return {};
}

RsResult rsRequiredID(const RsValue& obj, std::string_view key) {
  const RsValue* v = rsMember(obj, key);
  if (v == nullptr || !rsCanonicalNonEmpty(*v)) return rsFail(fmt::format("{} must be a non-empty canonical string", key));
  return {};
}

RsResult rsOptionalID(const RsValue& obj, std::string_view key) {
  if (!obj.contains(key)) return {};
  return rsRequiredID(obj, key);
}

std::expected<oc::ObjectInstant, errors::Error> rsParseChatTimestamp(std::string_view label, const std::string& text) {
  if (text.empty() || !rsCanonical(text)) return rsFail(fmt::format("{} is required and canonical", label));
  auto parsed = oc::ParseRFC3339Instant(text);
  if (!parsed) {
    std::string why = parsed.error().reason.empty() ? "invalid format" : parsed.error().reason;
    return rsFail(fmt::format("{} must be RFC3339Nano: {}", label, why));
  }
  const std::string again = biztime::ClockText(parsed->UnixSeconds, parsed->Nanos);
  if (again != text) return rsFail(fmt::format("{} must be canonical Asia/Shanghai RFC3339Nano", label));
  return *parsed;
}

RsResult rsSentAt(const RsValue& obj, std::string_view label, const oc::WindowInstants& window) {
  const RsValue* v = rsMember(obj, "sentAt");
  if (v == nullptr || !v->is_string()) return rsFail(fmt::format("{}.sentAt must be a canonical timestamp", label));
  auto at = rsParseChatTimestamp(fmt::format("{}.sentAt", label), v->get_ref<const std::string&>());
  if (!at) return std::unexpected(at.error());
  if (at->Before(window.Start) || !at->Before(window.EndExclusive)) {
    return rsFail(fmt::format("{}.sentAt is outside Object window", label));
  }
  return {};
}

RsResult rsTextAndCard(const RsValue& obj, std::string_view label) {
  if (const RsValue* v = rsMember(obj, "text"); v != nullptr && !v->is_null() && !v->is_string()) {
    return rsFail(fmt::format("{}.text must be string or null", label));
  }
  if (const RsValue* v = rsMember(obj, "card"); v != nullptr && !v->is_null() && !v->is_object()) {
    return rsFail(fmt::format("{}.card must be object or null", label));
  }
  return {};
}

RsResult rsQuoteMessage(const RsValue* v) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return rsFail("quoteMessage must be an object or null");
  static const std::vector<std::string_view> allowed{"senderId", "messageId", "content"};
  for (const auto& [key, value] : v->items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return rsFail(fmt::format("quoteMessage contains unknown field {}", strutil::Quote(key)));
    }
  }
  return {};
}

RsResult rsLatestMessageEnvelope(const RsValue& obj, const oc::WindowInstants& window) {
  constexpr std::string_view label = "latestMessage";
  static const std::vector<std::string_view> allowed{"messageId", "senderZelId", "sentAt", "text",
                                                     "card",      "isRead",      "quoteMessage"};
  if (auto ok = rsExactKeys(obj, allowed, {"sentAt"}, label); !ok) return ok;
  if (auto ok = rsQuoteMessage(rsMember(obj, "quoteMessage")); !ok) return ok;
  if (const RsValue* v = rsMember(obj, "isRead"); v != nullptr && !v->is_null() && !v->is_boolean()) {
    return rsFail(fmt::format("{}.isRead must be boolean or null", label));
  }
  if (auto ok = rsOptionalID(obj, "messageId"); !ok) return ok;
  if (auto ok = rsOptionalID(obj, "senderZelId"); !ok) return ok;
  if (auto ok = rsSentAt(obj, label, window); !ok) return ok;
  return rsTextAndCard(obj, label);
}

RsResult rsMessageEnvelope(const RsValue& obj, const oc::WindowInstants& window, const std::string& label) {
  static const std::vector<std::string_view> allowed{"messageId", "senderZelId", "sentAt",       "text",
                                                     "card",      "content",     "senderRole", "isRead",
                                                     "quoteMessage"};
  if (auto ok = rsExactKeys(obj, allowed, {"sentAt"}, label); !ok) return ok;
  if (auto ok = rsOptionalID(obj, "messageId"); !ok) return ok;
  if (auto ok = rsOptionalID(obj, "senderZelId"); !ok) return ok;
  if (auto ok = rsSentAt(obj, label, window); !ok) return ok;
  return rsTextAndCard(obj, label);
}

std::string rsStageList() {
  std::string out;
  for (const auto& s : KnownConversationStages()) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

RsResult rsConversationRecord(const RsValue& rec, const oc::WindowInstants& window) {
  static const std::vector<std::string_view> allowed{
      "conversationId", "contactZelId", "contactLoginId", "contactName",         "contactLevel",
      "country",        "conversationCreateTime",         "conversationModifyTime", "stage",
      "contactEmail",   "tags",         "latestMessageTimestamp", "latestMessageIsRead", "unreadMessageCount",
      "latestMessage",  "chatLink"};
  if (auto ok = rsExactKeys(rec, allowed, {"conversationId", "latestMessage"}, "Conversation record"); !ok) return ok;
  if (auto ok = rsRequiredID(rec, "conversationId"); !ok) return ok;
  if (auto ok = rsOptionalID(rec, "contactZelId"); !ok) return ok;
  for (std::string_view key : {"contactName", "contactLevel", "country", "chatLink"}) {
    if (const RsValue* v = rsMember(rec, key); v != nullptr && !v->is_string()) {
      return rsFail(fmt::format("{} must be a string", key));
    }
  }
  for (std::string_view key : {"contactLoginId", "contactEmail"}) {
    if (const RsValue* v = rsMember(rec, key);
        v != nullptr && (!v->is_string() || !rsCanonical(v->get_ref<const std::string&>()))) {
      return rsFail(fmt::format("{} must be a canonical string", key));
    }
  }
  if (const RsValue* v = rsMember(rec, "stage"); v != nullptr) {
    bool ok = v->is_string();
    if (ok) {
      const auto& text = v->get_ref<const std::string&>();
      auto [normalized, known] = NormalizeConversationStage(text);
      ok = known && normalized == text;
    }
    if (!ok) return rsFail(fmt::format("stage must be empty or one of {} in canonical form", rsStageList()));
  }
  for (std::string_view key : {"conversationCreateTime", "conversationModifyTime"}) {
    if (const RsValue* v = rsMember(rec, key); v != nullptr) {
      if (!v->is_string()) return rsFail(fmt::format("{} must be a string", key));
      const auto& text = v->get_ref<const std::string&>();
      if (!text.empty()) {
        if (auto at = rsParseChatTimestamp(key, text); !at) return std::unexpected(at.error());
      }
    }
  }
  if (const RsValue* v = rsMember(rec, "tags"); v != nullptr) {
    if (!v->is_array()) return rsFail("tags must be an array");
    const std::string* previous = nullptr;
    for (const auto& tag : *v) {
      if (!tag.is_string()) return rsFail("tags items must be strings");
      const auto& text = tag.get_ref<const std::string&>();
      if (text.empty() || !rsCanonical(text) || (previous != nullptr && !(*previous < text))) {
        return rsFail("tags must contain unique non-empty canonical strings in sorted order");
      }
      previous = &text;
    }
  }
  if (const RsValue* v = rsMember(rec, "latestMessageTimestamp"); v != nullptr && !v->is_null()) {
    std::uint64_t n = 0;
    if (!rsUnsignedInteger(*v, n) || n == 0) return rsFail("latestMessageTimestamp must be a positive integer or null");
  }
  if (const RsValue* v = rsMember(rec, "latestMessageIsRead"); v != nullptr && !v->is_null() && !v->is_boolean()) {
    return rsFail("latestMessageIsRead must be boolean or null");
  }
  if (const RsValue* v = rsMember(rec, "unreadMessageCount"); v != nullptr) {
    std::uint64_t n = 0;
    if (!rsUnsignedInteger(*v, n)) return rsFail("unreadMessageCount must be a non-negative integer");
  }
  const RsValue* latest = rsMember(rec, "latestMessage");
  if (latest == nullptr || !latest->is_object()) return rsFail("latestMessage must be a message object");
  return rsLatestMessageEnvelope(*latest, window);
}

RsResult rsMessageRecord(const RsValue& rec, const oc::WindowInstants& window, const ChatResourceLimits& limits) {
  static const std::vector<std::string_view> allowed{"conversationId", "chatToken", "messages"};
  if (auto ok = rsExactKeys(rec, allowed, {"conversationId", "messages"}, "Message record"); !ok) return ok;
  if (auto ok = rsRequiredID(rec, "conversationId"); !ok) return ok;
  if (const RsValue* v = rsMember(rec, "chatToken"); v != nullptr && !v->is_null() && !v->is_string()) {
    return rsFail("Message record chatToken must be string or null");
  }
  const RsValue* messages = rsMember(rec, "messages");
  if (messages == nullptr || !messages->is_array()) return rsFail("messages must be an array");
  if (static_cast<std::int64_t>(messages->size()) > limits.MaxMessagesPerRecord) {
    return rsFail(fmt::format("messages exceed {}-item safety limit", limits.MaxMessagesPerRecord));
  }
  std::size_t index = 0;
  for (const auto& message : *messages) {
    if (!message.is_object()) return rsFail(fmt::format("messages[{}] must be an object", index));
    if (auto ok = rsMessageEnvelope(message, window, fmt::format("messages[{}]", index)); !ok) return ok;
    ++index;
  }
  return {};
}

// A record's form as the count checks see it: whether it is an object and,
// when it holds a messages array, how many messages that has.
struct RsShape {
  bool Object = false;
  std::optional<std::int64_t> Messages;
};

// The checks of a records array handed out a record at a time: `count`
// records, `shape(i)` the form of record i, and `with(i, check)` runs
// `check` on record i itself. The message counts go first, over every
// record, then each record in turn.
template <class Shape, class With>
RsResult rsTypedRecords(std::string_view kind, std::size_t count, const Shape& shape, const With& with,
                        const oc::WindowInstants& window, const ChatResourceLimits& limits) {
  if (static_cast<std::int64_t>(count) > limits.Store.MaxRecords) {
    return rsFail(fmt::format("records exceed {}-item safety limit", limits.Store.MaxRecords));
  }
  if (kind == oc::ObjectKindMessage) {
    std::int64_t remaining = limits.MaxMessagesTotal;
    for (std::size_t index = 0; index < count; ++index) {
      const RsShape form = shape(index);
      if (!form.Object) return rsFail(fmt::format("records[{}] must be an object", index));
      if (!form.Messages) continue;
      const std::int64_t n = *form.Messages;
      if (n > limits.MaxMessagesPerRecord) {
        return std::unexpected(errors::Wrapf(
            fmt::format("records[{}]", index),
            oc::WrapErrorKind(oc::ErrInvalidObjectContract(),
                              fmt::format("messages exceed {}-item safety limit", limits.MaxMessagesPerRecord))));
      }
      if (n > remaining) return rsFail(fmt::format("total messages exceed {}-item safety limit", limits.MaxMessagesTotal));
      remaining -= n;
    }
  }
  std::set<std::string> seen;
  for (std::size_t index = 0; index < count; ++index) {
    RsResult checked = with(index, [&](const RsValue& rec) -> RsResult {
      if (!rec.is_object()) return rsFail(fmt::format("records[{}] must be an object", index));
      RsResult one;
      if (kind == oc::ObjectKindMessage) {
        one = rsMessageRecord(rec, window, limits);
      } else if (kind == oc::ObjectKindConversation) {
        one = rsConversationRecord(rec, window);
      } else {
        one = rsFail(fmt::format("unsupported object kind {}", strutil::Quote(kind)));
      }
      if (!one) return std::unexpected(errors::Wrapf(fmt::format("records[{}]", index), one.error()));
      const auto& id = rec.at("conversationId").get_ref<const std::string&>();
      if (!seen.insert(id).second) return rsFail(fmt::format("duplicate conversationId {}", strutil::Quote(id)));
      return {};
    });
    if (!checked) return checked;
  }
  return {};
}

RsResult rsTypedRecordSchema(std::string_view kind, const RsValue& records, const oc::WindowInstants& window,
                             const ChatResourceLimits& limits) {
  const auto shape = [&](std::size_t i) {
    const RsValue& rec = records[i];
    RsShape form{rec.is_object(), std::nullopt};
    if (!form.Object) return form;
    if (const RsValue* messages = rsMember(rec, "messages"); messages != nullptr && messages->is_array()) {
      form.Messages = static_cast<std::int64_t>(messages->size());
    }
    return form;
  };
  const auto with = [&](std::size_t i, const auto& check) { return check(records[i]); };
  return rsTypedRecords(kind, records.size(), shape, with, window, limits);
}

}  // namespace

ChatResourceLimits chatResourceLimits() {
  ChatResourceLimits limits;
  limits.Store = oc::DefaultResourceLimits();
  limits.MaxMessagesPerRecord = 10000;
  limits.MaxMessagesTotal = 100000;
  limits.MaxChatLinks = 10000;
  limits.MaxChatLinkURLBytes = 4096;
  return limits;
}

std::expected<void, errors::Error> validateChatRecords(std::string_view kind, std::string_view records,
                                                       const oc::ObjectWindow& window,
                                                       const ChatResourceLimits& limits) {
  auto instants = oc::ValidateObjectWindow(window.Start, window.EndExclusive);
  if (!instants) return std::unexpected(instants.error());
  auto decoded = jsonstrict::Decode(records);
  if (!decoded) return rsFail(fmt::format("decode records: {}", decoded.error().message));
  if (decoded->is_null()) return rsTypedRecordSchema(kind, RsValue::array(), *instants, limits);
  if (!decoded->is_array()) return rsFail("decode records: records must be a JSON array");
  return rsTypedRecordSchema(kind, *decoded, *instants, limits);
}

std::expected<void, errors::Error> validateChatRecordElements(std::string_view kind,
                                                              std::span<const std::string_view> records,
                                                              const oc::ObjectWindow& window,
                                                              const ChatResourceLimits& limits) {
  auto instants = oc::ValidateObjectWindow(window.Start, window.EndExclusive);
  if (!instants) return std::unexpected(instants.error());
  // Each record is one level less deep than in its array.
  jsonstrict::DecodeOptions inArray;
  inArray.max_depth = jsonstrict::DecodeOptions{}.max_depth - 1;
  const auto shape = [&](std::size_t i) {
    const std::string_view raw = records[i];
    RsShape form{raw.starts_with('{'), std::nullopt};
    if (!form.Object) return form;
    if (const std::string_view messages = jsonstrict::RawMember(raw, "messages"); messages.starts_with('[')) {
      form.Messages = static_cast<std::int64_t>(jsonstrict::RawElements(messages).size());
    }
    return form;
  };
  const auto with = [&](std::size_t i, const auto& check) -> RsResult {
    auto decoded = jsonstrict::Decode(records[i], inArray);
    if (!decoded) return rsFail(fmt::format("decode records: {}", decoded.error().message));
    return check(*decoded);
  };
  return rsTypedRecords(kind, records.size(), shape, with, *instants, limits);
}

}  // namespace sellbox::chatdownload
