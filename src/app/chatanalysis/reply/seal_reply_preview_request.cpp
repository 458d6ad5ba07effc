// The request of seal-reply-preview: its published schema and the strict
// reader that accepts it only at the delivery's fixed path.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/reply/seal_reply_preview_cmd.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "jsonstrict/fields.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using SrqJSON = jsonstrict::Value;

constexpr std::size_t kSrqDescriptionMax = 2000;
constexpr std::int64_t kSrqMaxDepth = 32;
constexpr std::string_view kSrqTrimmedPattern = R"(^\S(?:.*\S)?$)";
constexpr std::string_view kSrqChecksumPattern = "^sha256:[a-f0-9]{64}$";
// At least one character that is not Unicode white space.
constexpr std::string_view kSrqReplyPattern =
    R"([^\t-\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000])";

errors::Error srqValidation(std::string message, std::string reason, std::string subreason = {}) {
  errors::Options options{errors::WithReason(std::move(reason)), errors::WithRetryable(false)};
  if (!subreason.empty()) options.push_back(errors::WithSubreason(std::move(subreason)));
  return errors::NewValidation(std::move(message), options);
}

errors::Error srqRequestMismatch(std::string message) {
  return srqValidation(std::move(message), reasons::kInvalidParameterValue, "seal_reply_preview_request_delivery_mismatch");
}

// --- strict decoding ------------------------------------------------------

errors::Error srqMismatch(const SrqJSON& v, std::string_view field, std::string_view want) {
  return errors::New(
      fmt::format("cannot unmarshal {} into field {} of type {}", jsonstrict::fields::TypeWord(v), field, want));
}

errors::Error srqUnknown(std::string_view field) {
  return errors::New(fmt::format("unknown field {}", strutil::Quote(field)));
}

std::expected<std::string, errors::Error> srqString(const SrqJSON& v, std::string_view field) {
  if (v.is_null()) return std::string{};
  if (!v.is_string()) return std::unexpected(srqMismatch(v, field, "string"));
  return v.get<std::string>();
}

std::expected<ReplyPlanScheme, errors::Error> srqDecodeScheme(const SrqJSON& v) {
  ReplyPlanScheme scheme;
  if (v.is_null()) return scheme;
  if (!v.is_object()) return std::unexpected(srqMismatch(v, "items.schemes", "object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "schemeId") {
      SELLBOX_ASSIGN_OR_RETURN(scheme.schemeId, srqString(it.value(), "items.schemes.schemeId"));
    } else if (it.key() == "reply") {
      SELLBOX_ASSIGN_OR_RETURN(scheme.reply, srqString(it.value(), "items.schemes.reply"));
    } else {
      return std::unexpected(srqUnknown("items.schemes." + it.key()));
    }
  }
  return scheme;
}

std::expected<SealReplyPreviewItem, errors::Error> srqDecodeItem(const SrqJSON& v) {
  SealReplyPreviewItem item;
  if (v.is_null()) return item;
  if (!v.is_object()) return std::unexpected(srqMismatch(v, "items", "object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const SrqJSON& value = it.value();
    if (k == "conversationId") {
      SELLBOX_ASSIGN_OR_RETURN(item.conversationId, srqString(value, "items.conversationId"));
    } else if (k == "schemes") {
      if (value.is_null()) continue;
      if (!value.is_array()) return std::unexpected(srqMismatch(value, "items.schemes", "array"));
      for (const SrqJSON& s : value) {
        SELLBOX_ASSIGN_OR_RETURN(ReplyPlanScheme scheme, srqDecodeScheme(s));
        item.schemes.push_back(std::move(scheme));
      }
    } else if (k == "selectedSchemeId") {
      if (value.is_null()) continue;
      if (!value.is_string()) return std::unexpected(srqMismatch(value, "items.selectedSchemeId", "string"));
      item.selectedSchemeId = value.get<std::string>();
    } else {
      return std::unexpected(srqUnknown("items." + k));
    }
  }
  return item;
}

std::expected<SealReplyPreviewRequest, errors::Error> srqDecodeRequest(const SrqJSON& doc) {
  SealReplyPreviewRequest r;
  if (!doc.is_object()) return std::unexpected(srqMismatch(doc, "request", "object"));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const SrqJSON& v = it.value();
    if (k == "schemaVersion") {
      SELLBOX_ASSIGN_OR_RETURN(r.schemaVersion, srqString(v, k));
    } else if (k == "sourceReadyToken") {
      SELLBOX_ASSIGN_OR_RETURN(r.sourceReadyToken, srqString(v, k));
    } else if (k == "sourceIdentitySha256") {
      SELLBOX_ASSIGN_OR_RETURN(r.sourceIdentitySha256, srqString(v, k));
    } else if (k == "description") {
      SELLBOX_ASSIGN_OR_RETURN(r.description, srqString(v, k));
    } else if (k == "items") {
      if (v.is_null()) continue;
      if (!v.is_array()) return std::unexpected(srqMismatch(v, k, "array"));
      for (const SrqJSON& e : v) {
        SELLBOX_ASSIGN_OR_RETURN(SealReplyPreviewItem item, srqDecodeItem(e));
        r.items.push_back(std::move(item));
      }
    } else {
      return std::unexpected(srqUnknown(k));
    }
  }
  return r;
}

bool srqChecksum(std::string_view s) {
  constexpr std::string_view prefix = "sha256:";
  if (s.size() != prefix.size() + 64 || !s.starts_with(prefix)) return false;
  for (char c : s.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, errors::Error> srqValidate(SealReplyPreviewRequest& r) {
  if (r.schemaVersion != kChatSealReplyPreviewRequestSchema) {
    return std::unexpected(replyPlanContractError("seal-reply-preview request schemaVersion is invalid"));
  }
  if (!srqChecksum(r.sourceReadyToken)) {
    return std::unexpected(replyPlanContractError(
        "seal-reply-preview request sourceReadyToken must be sha256:<64-character lowercase hex>"));
  }
  if (!srqChecksum(r.sourceIdentitySha256)) {
    return std::unexpected(replyPlanContractError(
        "seal-reply-preview request sourceIdentitySha256 must be sha256:<64-character lowercase hex>"));
  }
  r.description = std::string(strutil::TrimSpace(r.description));
  const std::size_t chars = strutil::RuneCount(r.description);
  if (chars == 0 || chars > kSrqDescriptionMax || r.items.empty()) {
    return std::unexpected(
        replyPlanContractError("seal-reply-preview request description or items is invalid"));
  }
  std::set<std::string> seen;
  for (const SealReplyPreviewItem& item : r.items) {
    if (item.conversationId.empty() || strutil::UntrimmedSpace(item.conversationId)) {
      return std::unexpected(
          replyPlanContractError("seal-reply-preview request contains an invalid conversationId"));
    }
    if (!seen.insert(item.conversationId).second) {
      return std::unexpected(
          replyPlanContractError("seal-reply-preview request contains a duplicate conversationId"));
    }
  }
  return {};
}

// Opened without following a link at the last element, so the bytes read
// are those of the regular file that was checked.
std::expected<std::string, errors::Error> srqReadBounded(const std::string& path) {
  // Without waiting on a pipe swapped in after the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(errors::FromErrno("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kChatSealReplyPreviewMaxBytes) {
    ::close(fd);
    return std::unexpected(replyPlanContractError(
        "seal-reply-preview request must be a regular file within the reply plan size limit"));
  }
  return pathutils::ReadDescriptor(pathutils::UniqueFd(fd), path);
}

}  // namespace

jsonstrict::Value sealReplyPreviewRequestJSONSchema() {
  const SrqJSON checksum{{"type", "string"}, {"pattern", kSrqChecksumPattern}};
  const SrqJSON trimmed{{"type", "string"}, {"minLength", 1}, {"pattern", kSrqTrimmedPattern}};

  SrqJSON scheme = SrqJSON::object();
  scheme["type"] = "object";
  scheme["additionalProperties"] = false;
  scheme["required"] = SrqJSON::array({"schemeId", "reply"});
  scheme["properties"] = SrqJSON{{"schemeId", {{"type", "string"}, {"pattern", "^[A-Za-z0-9_-]+$"}}},
                                 {"reply", {{"type", "string"}, {"minLength", 1}, {"pattern", kSrqReplyPattern}}}};

  SrqJSON item = SrqJSON::object();
  item["type"] = "object";
  item["additionalProperties"] = false;
  item["required"] = SrqJSON::array({"conversationId", "schemes"});
  item["properties"] =
      SrqJSON{{"conversationId", trimmed},
              {"schemes", {{"type", "array"}, {"minItems", 1}, {"maxItems", 3}, {"items", std::move(scheme)}}},
              {"selectedSchemeId", {{"type", SrqJSON::array({"string", "null"})}}}};

  SrqJSON props = SrqJSON::object();
  props["schemaVersion"] = SrqJSON{{"const", kChatSealReplyPreviewRequestSchema}};
  props["sourceReadyToken"] = checksum;
  props["sourceIdentitySha256"] = checksum;
  props["description"] = trimmed;
  props["items"] = SrqJSON{{"type", "array"}, {"minItems", 1}, {"items", std::move(item)}};

  SrqJSON out = SrqJSON::object();
  out["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  out["type"] = "object";
  out["additionalProperties"] = false;
  out["required"] =
      SrqJSON::array({"schemaVersion", "sourceReadyToken", "sourceIdentitySha256", "description", "items"});
  out["properties"] = std::move(props);
  return out;
}

std::expected<std::string, errors::Error> sealReplyPreviewExpectedRequestPath(
    std::string_view sessionsDir) {
  const std::string dir = storedata::chatAnalysisCleanSlashPath(strutil::TrimSpace(sessionsDir));
  const std::size_t slash = dir.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
  if (dir == "." || last != "sessions") {
    return std::unexpected(
        srqValidation("--output-dir for seal-reply-preview must be the current delivery sessions directory",
                      reasons::kInvalidParameterValue, "seal_reply_preview_output_delivery_mismatch"));
  }
  const std::string_view root = slash == std::string::npos ? std::string_view(".")
                                : slash == 0                ? std::string_view("/")
                                                            : std::string_view(dir).substr(0, slash);
  return pathutils::JoinPath(root, ".runtime/chat-analysis/params/seal-reply-preview.json");
}

std::expected<SealReplyPreviewRequest, errors::Error> readSealReplyPreviewRequest(
    std::string_view requestFile, std::string_view sessionsDir) {
  const std::string given{strutil::TrimSpace(requestFile)};
  if (!given.starts_with('/')) {
    return std::unexpected(
        srqRequestMismatch("--request-file must be the current delivery fixed absolute seal-reply-preview request "
                           "path"));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::string safe, validate::SafeInputPathForFlag(given, "--request-file"));
  SELLBOX_ASSIGN_OR_RETURN(const std::string expected, sealReplyPreviewExpectedRequestPath(sessionsDir));
  if (!storedata::chatAnalysisSameFilePath(safe, expected)) {
    return std::unexpected(srqRequestMismatch(
        fmt::format("--request-file must be the current delivery fixed path {}", strutil::Quote(expected))));
  }
  // The fixed path itself must be the file: a link placed there is refused.
  SELLBOX_TRY(requireRegularNonSymlink(expected, "--request-file"));
  SELLBOX_ASSIGN_OR_RETURN(const std::string raw, srqReadBounded(expected));
  SELLBOX_ASSIGN_OR_RETURN(const std::string text,
                           textencoding::DecodeJSONToUTF8(raw, textencoding::PlatformJSONDecodeOptions()));

  const std::string quoted = strutil::Quote(expected);
  // A hidden second "items" must not silently replace the replies.
  SELLBOX_ASSIGN_OR_RETURN(const SrqJSON doc, decodeRequestFileJSON(text, quoted, kSrqMaxDepth, 0));
  auto request = srqDecodeRequest(doc);
  if (!request) {
    return std::unexpected(
        srqValidation(fmt::format("decode --request-file {}: {}", quoted, request.error().Text()), reasons::kInvalidData));
  }
  SELLBOX_TRY(srqValidate(*request));
  return request;
}

}  // namespace sellbox::app::chatanalysis
