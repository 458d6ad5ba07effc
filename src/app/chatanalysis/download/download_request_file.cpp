// The JSON forms of a download request: a file, standard input, inline text
// and a request stored in the download store, all decoded by one strict
// parser after a bounded structural pre-scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/chatanalysis/download/download_input.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/internal/json_tokenizer.hpp"
#include "objectstore/storage.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/input.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlrfTok = objectcontract_internal;
namespace dlrfReq = chatdownload;

constexpr std::string_view kDlrfRefPrefix = "runs/.async/";
constexpr std::string_view kDlrfRefSuffix = "/request.json";

errors::Error dlrfInvalidValue(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason("invalid_parameter_value")});
}

// --- structural pre-scan ------------------------------------------------------

class DlrfPreScan {
 public:
  explicit DlrfPreScan(std::string_view data) : tok_(data) {}

  std::expected<void, std::string> run() {
    if (auto ok = readValue(0); !ok) return ok;
    auto next = tok_.Next();
    if (!next) return std::unexpected(next.error());
    if (next->kind != dlrfTok::TokenKind::End) return std::unexpected(std::string("JSON contains multiple top-level values"));
    return {};
  }

 private:
  std::expected<void, std::string> tooMany() const {
    return std::unexpected(fmt::format("JSON token count exceeds {}", kChatAnalysisDownloadMaxJSONTokens));
  }

  bool closingNext() {
    const auto c = tok_.PeekNonSpace();
    return c && (*c == ']' || *c == '}');
  }

  std::expected<void, std::string> readValue(int depth) {
    if (depth > kChatAnalysisDownloadMaxJSONDepth) {
      return std::unexpected(fmt::format("JSON nesting exceeds {} levels", kChatAnalysisDownloadMaxJSONDepth));
    }
    auto token = tok_.Next();
    if (!token) return std::unexpected(token.error());
    if (++count_ > kChatAnalysisDownloadMaxJSONTokens) return tooMany();
    switch (token->kind) {
      case dlrfTok::TokenKind::End:
        return std::unexpected(std::string("unexpected end of JSON input"));
      case dlrfTok::TokenKind::EndArray:
        return std::unexpected(fmt::format("unexpected JSON delimiter {}", strutil::Quote("]")));
      case dlrfTok::TokenKind::EndObject:
        return std::unexpected(fmt::format("unexpected JSON delimiter {}", strutil::Quote("}")));
      case dlrfTok::TokenKind::BeginArray: {
        while (!closingNext()) {
          if (auto ok = readValue(depth + 1); !ok) return ok;
        }
        auto close = tok_.Next();
        if (!close) return std::unexpected(close.error());
        if (close->kind != dlrfTok::TokenKind::EndArray) {
          return std::unexpected(std::string("invalid JSON array terminator"));
        }
        break;
      }
      case dlrfTok::TokenKind::BeginObject: {
        std::unordered_set<std::string> seen;
        while (!closingNext()) {
          auto key = tok_.Next();
          if (!key) return std::unexpected(key.error());
          if (key->kind != dlrfTok::TokenKind::String) {
            return std::unexpected(std::string("JSON object key must be a string"));
          }
          ++count_;
          if (!seen.insert(key->text).second) {
            return std::unexpected(fmt::format("duplicate JSON object key {}", strutil::Quote(key->text)));
          }
          if (auto ok = readValue(depth + 1); !ok) return ok;
        }
        auto close = tok_.Next();
        if (!close) return std::unexpected(close.error());
        if (close->kind != dlrfTok::TokenKind::EndObject) {
          return std::unexpected(std::string("invalid JSON object terminator"));
        }
        break;
      }
      default:
        break;
    }
    if (count_ > kChatAnalysisDownloadMaxJSONTokens) return tooMany();
    return {};
  }

  dlrfTok::JSONTokenizer tok_;
  std::size_t count_ = 0;
};

// --- strict decoding into the request -------------------------------------------

std::string dlrfKind(const jsonstrict::Value& v) {
  if (jsonstrict::IsNumber(v)) return "number";
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "value";
}

errors::Error dlrfMismatch(const jsonstrict::Value& v, std::string_view field, std::string_view want) {
  return errors::New(fmt::format("cannot decode {} into {} of type {}", dlrfKind(v), field, want));
}

errors::Error dlrfUnknown(std::string_view path, std::string_view key) {
  return errors::New(fmt::format("unknown field {}", strutil::Quote(path.empty() ? std::string(key)
                                                                                  : fmt::format("{}.{}", path, key))));
}

// A JSON null leaves the zero value, as for every field of the document.
std::expected<void, errors::Error> dlrfString(const jsonstrict::Value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(dlrfMismatch(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

std::expected<void, errors::Error> dlrfBool(const jsonstrict::Value& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(dlrfMismatch(v, field, "boolean"));
  out = v.get<bool>();
  return {};
}

std::expected<void, errors::Error> dlrfObject(const jsonstrict::Value& v, std::string_view field) {
  if (v.is_null() || v.is_object()) return {};
  return std::unexpected(dlrfMismatch(v, field, "object"));
}

struct DlrfLegacyTimezone {
  bool set = false;
  std::string value;
};

struct DlrfDecoded {
  dlrfReq::Request request;
  DlrfLegacyTimezone legacy;
};

std::expected<void, errors::Error> dlrfDecodeScope(const jsonstrict::Value& v, DlrfDecoded& out) {
  SELLBOX_TRY(dlrfObject(v, "scope"));
  if (v.is_null()) return {};
  for (const auto& [key, item] : v.items()) {
    if (key == "domain") {
      SELLBOX_TRY(dlrfString(item, "scope.domain", out.request.Scope.Domain));
    } else if (key == "accountIds") {
      out.request.Scope.AccountIDs.clear();
      if (item.is_null()) continue;
      if (!item.is_array()) return std::unexpected(dlrfMismatch(item, "scope.accountIds", "list of strings"));
      for (const auto& id : item) {
        std::string text;
        SELLBOX_TRY(dlrfString(id, "scope.accountIds", text));
        out.request.Scope.AccountIDs.push_back(std::move(text));
      }
    } else if (key == "timezone") {
      out.legacy.set = true;
      if (item.is_null()) return std::unexpected(errors::New("scope.timezone must be a string"));
      if (!item.is_string()) {
        return std::unexpected(
            errors::Wrapf("scope.timezone must be a string", dlrfMismatch(item, "scope.timezone", "string")));
      }
      out.legacy.value = item.get<std::string>();
    } else {
      return std::unexpected(dlrfUnknown("scope", key));
    }
  }
  return {};
}

std::expected<void, errors::Error> dlrfDecodeTimeRange(const jsonstrict::Value& v, dlrfReq::RequestTimeRange& out) {
  SELLBOX_TRY(dlrfObject(v, "timeRange"));
  if (v.is_null()) return {};
  for (const auto& [key, item] : v.items()) {
    if (key == "startDate") {
      SELLBOX_TRY(dlrfString(item, "timeRange.startDate", out.StartDate));
    } else if (key == "endDate") {
      SELLBOX_TRY(dlrfString(item, "timeRange.endDate", out.EndDate));
    } else if (key == "timezone") {
      SELLBOX_TRY(dlrfString(item, "timeRange.timezone", out.Timezone));
    } else {
      return std::unexpected(dlrfUnknown("timeRange", key));
    }
  }
  return {};
}

std::expected<void, errors::Error> dlrfDecodeInclude(const jsonstrict::Value& v, dlrfReq::RequestInclude& out) {
  SELLBOX_TRY(dlrfObject(v, "include"));
  if (v.is_null()) return {};
  for (const auto& [key, item] : v.items()) {
    if (key == "conversations") {
      SELLBOX_TRY(dlrfBool(item, "include.conversations", out.Conversations));
    } else if (key == "messages") {
      SELLBOX_TRY(dlrfBool(item, "include.messages", out.Messages));
    } else {
      return std::unexpected(dlrfUnknown("include", key));
    }
  }
  return {};
}

std::expected<DlrfDecoded, errors::Error> dlrfDecodeDocument(std::string_view data) {
  auto decoded = jsonstrict::Decode(data);
  if (!decoded) return std::unexpected(errors::New(decoded.error().message));
  const jsonstrict::Value& doc = *decoded;
  if (!doc.is_object()) return std::unexpected(dlrfMismatch(doc, "the request", "object"));
  DlrfDecoded out;
  for (const auto& [key, item] : doc.items()) {
    if (key == "analysisRequestId") {
      SELLBOX_TRY(dlrfString(item, "analysisRequestId", out.request.AnalysisRequestID));
    } else if (key == "scope") {
      SELLBOX_TRY(dlrfDecodeScope(item, out));
    } else if (key == "timeRange") {
      SELLBOX_TRY(dlrfDecodeTimeRange(item, out.request.TimeRange));
    } else if (key == "include") {
      SELLBOX_TRY(dlrfDecodeInclude(item, out.request.Include));
    } else if (key == "policyProfile") {
      SELLBOX_TRY(dlrfString(item, "policyProfile", out.request.PolicyProfile));
    } else {
      return std::unexpected(dlrfUnknown("", key));
    }
  }
  return out;
}

// --- byte sources -----------------------------------------------------------------

std::expected<std::string, errors::Error> dlrfReadFd(int fd, std::size_t limit, std::string_view what) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno("read", what, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, errors::Error> dlrfReadRequestFile(const std::string& path) {
  // Non-blocking open so that a FIFO without a writer cannot hang the command;
  // anything but a regular file is refused right after.
  // A file that is missing, unreadable or a directory is the caller's input.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(validate::UnreadableInputFileError(path, errors::FromErrno("open", path, errno)));
  struct DlrfCloser {
    int fd;
    ~DlrfCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(validate::UnreadableInputFileError(path, errors::FromErrno("stat", path, errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(validate::UnreadableInputFileError(path, errors::FromErrno("read", path, EISDIR)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kChatAnalysisDownloadMaxRequestBytes) {
    return std::unexpected(invalidChatAnalysisDownloadRequestInput("file"));
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string data, dlrfReadFd(fd, kChatAnalysisDownloadMaxRequestBytes + 1, path));
  if (data.empty() || data.size() > kChatAnalysisDownloadMaxRequestBytes) {
    return std::unexpected(invalidChatAnalysisDownloadRequestInput("file"));
  }
  return data;
}

}  // namespace

// --- errors -------------------------------------------------------------------------

errors::Error invalidChatAnalysisDownloadRequestInput(std::string_view source) {
  return dlrfInvalidValue(fmt::format("request {} must contain 1..{} bytes of UTF-8 JSON", source,
                                      kChatAnalysisDownloadMaxRequestBytes));
}

errors::Error invalidChatAnalysisDownloadRequest(const errors::Error& cause) {
  return errors::NewValidation(
      "request must contain a strict JSON object: " + cause.Text(),
      {errors::WithReason("invalid_json_structure"), errors::WithSubreason("invalid_json"),
       errors::WithHint("Use only analysisRequestId, scope, timeRange, include, and policyProfile."),
       errors::WithCause(cause)});
}

// --- decoding ---------------------------------------------------------------------------

std::expected<void, errors::Error> rejectDuplicateChatAnalysisDownloadJSONKeys(std::string_view data) {
  DlrfPreScan scan(data);
  if (auto ok = scan.run(); !ok) return std::unexpected(errors::New(ok.error()));
  return {};
}

std::expected<DownloadRequest, errors::Error> parseChatAnalysisDownloadRequest(std::string_view data,
                                                                             DownloadInstant now) {
  if (auto ok = rejectDuplicateChatAnalysisDownloadJSONKeys(data); !ok) {
    return std::unexpected(invalidChatAnalysisDownloadRequest(ok.error()));
  }
  auto decoded = dlrfDecodeDocument(data);
  if (!decoded) return std::unexpected(invalidChatAnalysisDownloadRequest(decoded.error()));
  dlrfReq::Request request = std::move(decoded->request);
  if (decoded->legacy.set) {
    const std::string legacy = strutil::Trim(decoded->legacy.value);
    const std::string current = strutil::Trim(request.TimeRange.Timezone);
    if (!current.empty()) {
      if (legacy != current) {
        return std::unexpected(
            invalidChatAnalysisDownloadRequest(errors::New("scope.timezone conflicts with timeRange.timezone")));
      }
    } else {
      request.TimeRange.Timezone = legacy;
    }
  }
  dlrfReq::Request normalized = dlrfReq::NormalizeRequest(request);
  SELLBOX_TRY(dlrfReq::ValidateRequest(now, normalized));
  return normalized;
}

// --- forms --------------------------------------------------------------------------------

std::expected<DownloadRequest, errors::Error> readRequestFromFile(std::string_view path, DownloadInstant now) {
  SELLBOX_ASSIGN_OR_RETURN(std::string checked, validate::SafeInputPathForFlag(path, "--request-file"));
  SELLBOX_ASSIGN_OR_RETURN(std::string data, dlrfReadRequestFile(checked));
  SELLBOX_ASSIGN_OR_RETURN(std::string text, textencoding::DecodeToUTF8(data));
  return parseChatAnalysisDownloadRequest(text, now);
}

chatAnalysisDownloadStdinSource& chatAnalysisDownloadStdin() {
  static chatAnalysisDownloadStdinSource source{
      [] {
        struct stat st {};
        if (::fstat(STDIN_FILENO, &st) != 0) return false;
        return !S_ISCHR(st.st_mode);
      },
      [](std::size_t limit) { return dlrfReadFd(STDIN_FILENO, limit, "stdin"); },
  };
  return source;
}

bool stdinIsPipe() {
  const auto& source = chatAnalysisDownloadStdin();
  return source.isPipe && source.isPipe();
}

std::expected<DownloadRequest, errors::Error> readRequestFromStdin(DownloadInstant now) {
  const auto& source = chatAnalysisDownloadStdin();
  if (!source.read) return std::unexpected(errors::New("read request from stdin: no standard input"));
  auto data = source.read(kChatAnalysisDownloadMaxRequestBytes + 1);
  if (!data) return std::unexpected(errors::Wrapf("read request from stdin", data.error()));
  if (data->empty()) {
    return std::unexpected(errors::NewValidation(
        "stdin is empty", {errors::WithReason("missing_required_parameter"),
                           errors::WithHint("Pipe a JSON request to stdin, or use --request-file or --request.")}));
  }
  if (data->size() > kChatAnalysisDownloadMaxRequestBytes) {
    return std::unexpected(invalidChatAnalysisDownloadRequestInput("stdin"));
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string text, textencoding::DecodeToUTF8(*data));
  return parseChatAnalysisDownloadRequest(text, now);
}

std::expected<DownloadRequest, errors::Error> readRequestFromInline(std::string_view text, DownloadInstant now) {
  const std::string_view trimmed = strutil::TrimView(text);
  if (!validate::RejectControlChars(trimmed)) {
    return std::unexpected(dlrfInvalidValue("--request contains invalid characters"));
  }
  if (trimmed.size() > kChatAnalysisDownloadMaxRequestBytes) {
    return std::unexpected(invalidChatAnalysisDownloadRequestInput("inline"));
  }
  return parseChatAnalysisDownloadRequest(trimmed, now);
}

std::expected<DownloadRequest, errors::Error> readRequestFromRuntimeRef(std::string_view ref,
                                                                      std::string_view storeRoot,
                                                                      std::string_view outputDir,
                                                                      std::string_view downloadNamespace,
                                                                      DownloadInstant now) {
  const std::string_view trimmed = strutil::TrimView(ref);
  if (trimmed.size() < kDlrfRefPrefix.size() + kDlrfRefSuffix.size() || !trimmed.starts_with(kDlrfRefPrefix) ||
      !trimmed.ends_with(kDlrfRefSuffix)) {
    return std::unexpected(
        dlrfInvalidValue("--runtime-request-ref must match runs/.async/<id>/<launchId>/request.json"));
  }
  const std::string_view middle =
      trimmed.substr(kDlrfRefPrefix.size(), trimmed.size() - kDlrfRefPrefix.size() - kDlrfRefSuffix.size());
  const std::size_t slash = middle.find('/');
  const std::string_view idSegment = slash == std::string_view::npos ? middle : middle.substr(0, slash);
  const std::string_view launchSegment = slash == std::string_view::npos ? std::string_view{} : middle.substr(slash + 1);
  if (idSegment.empty() || launchSegment.empty()) {
    return std::unexpected(
        dlrfInvalidValue("--runtime-request-ref contains an empty analysisRequestId or launchId segment"));
  }
  SELLBOX_ASSIGN_OR_RETURN(chatAnalysisDownloadStoreLocation location,
                           resolveStoreRoot(storeRoot, outputDir, downloadNamespace));
  auto opened = objectstore::OpenExistingRuntimeStorage(location.StoreRoot,
                                                            objectcontract::DefaultResourceLimits());
  if (!opened) return std::unexpected(errors::Wrapf("open runtime storage for request ref", opened.error()));
  auto data = opened->Control.ReadRef(trimmed, static_cast<std::int64_t>(kChatAnalysisDownloadMaxRequestBytes));
  (void)opened->Close();  // read-only use: a close failure changes nothing read
  if (!data) return std::unexpected(errors::Wrapf("read runtime request ref", data.error()));
  SELLBOX_ASSIGN_OR_RETURN(DownloadRequest request, parseChatAnalysisDownloadRequest(*data, now));
  if (strutil::TrimView(request.AnalysisRequestID) != idSegment) {
    return std::unexpected(dlrfInvalidValue("analysisRequestId in request does not match --runtime-request-ref filename"));
  }
  return request;
}

}  // namespace sellbox::app::chatanalysis
