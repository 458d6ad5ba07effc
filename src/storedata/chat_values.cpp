// Lenient readers shared by the chat-analysis commands: loose JSON values read as text, integers, floats, booleans
// and string lists; the record lists of tool responses and conversations files; a conversations file's scope and
// date range; conversation normalising, message output names and file identity. A JSON null and a missing member
// read the same everywhere, and the pointer overloads take jsonstrict::Member results directly (nullptr = absent).
#include "storedata/chat_values.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "jsonstrict/values.hpp"
#include "pathutils/pathutils.hpp"
#include "storedata/reasons.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::storedata {

namespace {

using ChatValuesJSON = jsonstrict::Value;

const ChatValuesJSON& chatValuesNull() {
  static const ChatValuesJSON null;
  return null;
}


// Shortest round-trip digits in plain notation, whatever the magnitude
// (a double's fixed form needs at most ~330 characters).
std::string chatValuesPlainFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Base-10 integer with an optional sign; the whole text must be digits.
std::expected<std::int64_t, errors::Error> chatValuesParseInt(std::string_view text) {
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  std::int64_t out = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-')) {
    return std::unexpected(errors::New("parse integer \"" + std::string(text) + "\": invalid syntax"));
  }
  const auto res = std::from_chars(first, last, out, 10);
  if (res.ec == std::errc::result_out_of_range) {
    return std::unexpected(errors::New("parse integer \"" + std::string(text) + "\": value out of range"));
  }
  if (res.ec != std::errc() || res.ptr != last) {
    return std::unexpected(errors::New("parse integer \"" + std::string(text) + "\": invalid syntax"));
  }
  return out;
}

std::optional<double> chatValuesParseFloat(std::string_view text) {
  std::string_view body = text;
  const bool plus = !body.empty() && body.front() == '+';
  if (plus) body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || (plus && body.front() == '-')) return std::nullopt;
  double out = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  if (res.ptr != body.data() + body.size()) return std::nullopt;
  // Like the usual float parsers, an overflow still yields +-Inf but counts
  // as a failure; an underflow to zero is accepted.
  if (res.ec == std::errc::result_out_of_range) {
    if (std::isinf(out) || std::fabs(out) > 1) return std::nullopt;
    return out;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return out;
}

std::string chatValuesTypeName(const ChatValuesJSON& value) {
  switch (value.type()) {
    case ChatValuesJSON::value_t::null:
    case ChatValuesJSON::value_t::discarded:
      return "<nil>";
    case ChatValuesJSON::value_t::boolean:
      return "bool";
    case ChatValuesJSON::value_t::string:
      return "string";
    case ChatValuesJSON::value_t::number_integer:
      return "int64";
    case ChatValuesJSON::value_t::number_unsigned:
      return "uint64";
    case ChatValuesJSON::value_t::number_float:
      return "float64";
    case ChatValuesJSON::value_t::binary:
      return jsonstrict::IsNumberLiteral(value) ? "number" : "binary";
    case ChatValuesJSON::value_t::array:
      return "array";
    case ChatValuesJSON::value_t::object:
      return "object";
  }
  return "unknown";
}

std::string chatValuesBase(std::string_view path) {
  std::string cleaned = pathutils::CleanSlashPath(path);
  if (cleaned == "/") return "/";
  const std::size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

std::string chatValuesJoin(std::string_view dir, std::string_view name) {
  if (dir.empty()) return pathutils::CleanSlashPath(name);
  return pathutils::CleanSlashPath(std::string(dir) + "/" + std::string(name));
}

void chatValuesAppendObjects(const ChatValuesJSON& list, std::vector<ChatValuesJSON>& out) {
  for (const ChatValuesJSON& item : list) {
    if (item.is_object()) out.push_back(item);
  }
}

}  // namespace

// --- value readers ---------------------------------------------------------

std::string chatAnalysisString(const jsonstrict::Value& value) {
  switch (value.type()) {
    case ChatValuesJSON::value_t::null:
    case ChatValuesJSON::value_t::discarded:
      return {};
    case ChatValuesJSON::value_t::string:
      return value.get_ref<const std::string&>();
    case ChatValuesJSON::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d) {
        char buf[512];
        const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
        std::string out(buf, res.ptr);
        return out == "-0" ? "0" : out;
      }
      return chatValuesPlainFloat(d);
    }
    case ChatValuesJSON::value_t::binary:
      if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
      return jsonstrict::defaultTextForm(value);
    default:
      return jsonstrict::defaultTextForm(value);
  }
}

std::string chatAnalysisString(const jsonstrict::Value* value) {
  return value == nullptr ? std::string() : chatAnalysisString(*value);
}

std::string chatAnalysisIDString(const jsonstrict::Value& value) { return std::string(strutil::TrimSpace(chatAnalysisString(value))); }

std::string chatAnalysisIDString(const jsonstrict::Value* value) {
  return value == nullptr ? std::string() : chatAnalysisIDString(*value);
}

std::expected<std::int64_t, errors::Error> chatAnalysisInt64(const jsonstrict::Value& value) {
  switch (value.type()) {
    case ChatValuesJSON::value_t::string:
      return chatValuesParseInt(strutil::TrimSpace(value.get_ref<const std::string&>()));
    case ChatValuesJSON::value_t::number_integer:
      return value.get<std::int64_t>();
    case ChatValuesJSON::value_t::number_unsigned: {
      const std::uint64_t u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(errors::New("parse integer \"" + std::to_string(u) + "\": value out of range"));
      }
      return static_cast<std::int64_t>(u);
    }
    case ChatValuesJSON::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return 0;
      // 2^63 is the first double past the range.
      if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
      if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case ChatValuesJSON::value_t::binary:
      if (jsonstrict::IsNumberLiteral(value)) return chatValuesParseInt(jsonstrict::NumberText(value));
      break;
    default:
      break;
  }
  return std::unexpected(errors::New("not an integer: " + chatValuesTypeName(value)));
}

std::expected<std::int64_t, errors::Error> chatAnalysisInt64(const jsonstrict::Value* value) {
  return chatAnalysisInt64(value == nullptr ? chatValuesNull() : *value);
}

bool chatAnalysisBoolDefault(const jsonstrict::Value& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return strutil::Lower(value.get_ref<const std::string&>()) == "true";
  return fallback;
}

bool chatAnalysisBoolDefault(const jsonstrict::Value* value, bool fallback) {
  return value == nullptr ? fallback : chatAnalysisBoolDefault(*value, fallback);
}

std::optional<double> chatFloat(const jsonstrict::Value& value) {
  switch (value.type()) {
    case ChatValuesJSON::value_t::string:
      return chatValuesParseFloat(strutil::TrimSpace(value.get_ref<const std::string&>()));
    case ChatValuesJSON::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case ChatValuesJSON::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case ChatValuesJSON::value_t::number_float:
      return value.get<double>();
    case ChatValuesJSON::value_t::binary:
      if (jsonstrict::IsNumberLiteral(value)) return chatValuesParseFloat(jsonstrict::NumberText(value));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<double> chatFloat(const jsonstrict::Value* value) {
  return value == nullptr ? std::nullopt : chatFloat(*value);
}

std::vector<std::string> chatAnalysisStringSlice(const jsonstrict::Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const ChatValuesJSON& item : value) out.push_back(chatAnalysisString(item));
  return out;
}

std::vector<std::string> chatAnalysisStringSlice(const jsonstrict::Value* value) {
  return value == nullptr ? std::vector<std::string>() : chatAnalysisStringSlice(*value);
}

std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string t = std::string(strutil::TrimSpace(v));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// --- record-list finders ---------------------------------------------------

std::vector<jsonstrict::Value> chatAnalysisExtractConversations(const jsonstrict::Value& payload) {
  std::vector<ChatValuesJSON> out;
  if (const ChatValuesJSON* list = jsonstrict::Member(payload, "conversations"); list && list->is_array()) {
    chatValuesAppendObjects(*list, out);
    return out;
  }
  if (const ChatValuesJSON* inner = jsonstrict::Member(payload, "object"); inner && inner->is_object()) {
    if (const ChatValuesJSON* list = jsonstrict::Member(*inner, "conversations"); list && list->is_array()) {
      chatValuesAppendObjects(*list, out);
    }
  }
  return out;
}

std::vector<jsonstrict::Value> chatAnalysisDataList(const jsonstrict::Value& response) {
  std::vector<ChatValuesJSON> out;
  if (response.is_object()) {
    const ChatValuesJSON* root = &response;
    for (const char* key : {"object", "data", "result"}) {
      if (const ChatValuesJSON* next = jsonstrict::Member(response, key); next && next->is_object()) {
        root = next;
        break;
      }
    }
    for (const char* key : {"object", "data", "dataList", "list", "items", "result", "records"}) {
      const ChatValuesJSON* list = jsonstrict::Member(*root, key);
      if (list == nullptr || !list->is_array()) continue;
      chatValuesAppendObjects(*list, out);
      if (!out.empty()) return out;
    }
    return out;
  }
  if (response.is_array()) chatValuesAppendObjects(response, out);
  return out;
}

// --- conversations-file context --------------------------------------------

ChatAnalysisDateRange chatAnalysisMetaDateRange(const jsonstrict::Value& payload) {
  const ChatValuesJSON* meta = jsonstrict::Member(payload, "meta");
  if (meta == nullptr || !meta->is_object()) return {};
  ChatAnalysisDateRange range{chatAnalysisString(jsonstrict::Member(*meta, "startDate")),
                              chatAnalysisString(jsonstrict::Member(*meta, "endDate"))};
  if (range.startDate.empty() || range.endDate.empty()) return {};
  return range;
}

std::string chatAnalysisMetaScope(const jsonstrict::Value& payload) {
  const ChatValuesJSON* meta = jsonstrict::Member(payload, "meta");
  if (meta == nullptr || !meta->is_object()) return {};
  std::string named = jsonstrict::firstNonEmptyString({chatAnalysisString(jsonstrict::Member(*meta, "filter_id")),
                                           chatAnalysisString(jsonstrict::Member(*meta, "filterId")),
                                           chatAnalysisString(jsonstrict::Member(*meta, "session_id")),
                                           chatAnalysisString(jsonstrict::Member(*meta, "sessionId"))});
  if (!named.empty()) return named;
  return chatAnalysisString(jsonstrict::Member(*meta, "scope"));
}

std::expected<ChatAnalysisConversationContext, errors::Error> chatAnalysisParseConversationContext(
    std::string_view path, const jsonstrict::Value& payload) {
  std::string scope = chatAnalysisMetaScope(payload);
  const ChatAnalysisDateRange range = chatAnalysisMetaDateRange(payload);

  std::string ext;
  if (const std::size_t dot = path.rfind('.'); dot != std::string_view::npos) {
    const std::size_t sep = path.find_last_of("/\\");
    if (sep == std::string_view::npos || dot > sep) ext = std::string(path.substr(dot));
  }
  std::string stem = chatValuesBase(path);
  if (!ext.empty() && stem.ends_with(ext)) stem.resize(stem.size() - ext.size());
  constexpr std::string_view kPrefix = "conversations_";
  if (scope.empty() && stem.starts_with(kPrefix)) scope = stem.substr(kPrefix.size());

  if (range.startDate.empty() || range.endDate.empty()) {
    return std::unexpected(errors::newError(errors::Category::Validation,
                                            "conversation file must include meta.startDate/meta.endDate",
                                            {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  if (scope.empty()) scope = "all";
  return ChatAnalysisConversationContext{std::move(scope), range.startDate, range.endDate};
}

// --- conversation objects and output names ---------------------------------

std::vector<jsonstrict::Value> chatAnalysisNormalizeConversationZelIDs(
    const std::vector<jsonstrict::Value>& conversations) {
  std::vector<ChatValuesJSON> out;
  out.reserve(conversations.size());
  for (const ChatValuesJSON& conv : conversations) {
    ChatValuesJSON item = ChatValuesJSON::object();
    if (conv.is_object()) {
      for (const auto& [key, value] : conv.items()) {
        if (key == "selfZelId" || key == "latestMessage") continue;
        item[key] = value;
      }
      if (std::string seller = chatAnalysisIDString(jsonstrict::Member(conv, "sellerZelId")); !seller.empty()) {
        item["sellerZelId"] = std::move(seller);
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::string> chatAnalysisConvFilterMessageNameFromConversation(std::string_view name) {
  const std::string base = chatValuesBase(name);
  constexpr std::string_view kPrefix = "conversations_convfilter_";
  constexpr std::string_view kSuffix = ".json";
  if (!base.starts_with(kPrefix) || !base.ends_with(kSuffix)) return std::nullopt;
  if (base.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  const std::string key = base.substr(kPrefix.size(), base.size() - kPrefix.size() - kSuffix.size());
  return "messages_convfilter_" + key + ".json";
}

std::string chatAnalysisMessageOutputFile(std::string_view dir, std::string_view suffix,
                                          const std::vector<std::string>& conversationFiles) {
  const bool filters = chatValuesBase(dir) == "filters";
  if (filters && !conversationFiles.empty()) {
    if (auto name = chatAnalysisConvFilterMessageNameFromConversation(chatValuesBase(conversationFiles.front()))) {
      return chatValuesJoin(dir, *name);
    }
  }
  if (filters) return chatValuesJoin(dir, "messages.json");
  return chatValuesJoin(dir, "messages_" + std::string(suffix) + ".json");
}

// --- file identity ---------------------------------------------------------

bool chatAnalysisSameFilePath(std::string_view a, std::string_view b) {
  const std::string left = std::string(strutil::TrimSpace(a));
  const std::string right = std::string(strutil::TrimSpace(b));
  if (left.empty() || right.empty()) return false;
  struct stat sa {};
  struct stat sb {};
  if (::stat(left.c_str(), &sa) == 0 && ::stat(right.c_str(), &sb) == 0) {
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  }
  return chatAnalysisComparableFilePath(left) == chatAnalysisComparableFilePath(right);
}

std::string chatAnalysisComparableFilePath(std::string_view path) {
  const std::string p = std::string(strutil::TrimSpace(path));
  if (p.empty()) return {};
  const bool drive = p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  const bool network = p.starts_with("\\\\");
  if (drive || network) return chatAnalysisNormalizeWindowsPathString(p);
  std::string absolute = p;
  if (auto abs = validate::AbsPath(p)) absolute = *abs;
  return strutil::Lower(pathutils::CleanSlashPath(absolute));
}

std::string chatAnalysisNormalizeWindowsPathString(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  auto trimLeadingSlashes = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
  };
  if (p.size() >= 2 && p[1] == ':') {
    return strutil::Lower(p.substr(0, 2)) +
           pathutils::CleanSlashPath("/" + std::string(trimLeadingSlashes(std::string_view(p).substr(2))));
  }
  if (p.starts_with("//")) return "//" + strutil::Lower(pathutils::CleanSlashPath(trimLeadingSlashes(p)));
  return strutil::Lower(pathutils::CleanSlashPath(p));
}

std::string chatAnalysisCleanSlashPath(std::string_view path) { return pathutils::CleanSlashPath(path); }

}  // namespace sellbox::storedata
