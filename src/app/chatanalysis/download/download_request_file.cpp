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
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/chatanalysis/download/download_input.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/json_tokenizer.hpp"
#include "objectstore/storage.hpp"
#include "errors/try.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/input.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlrfTok = objectcontract::tokens;
namespace dlrfReq = chatdownload;

constexpr std::string_view kDlrfRefPrefix = "runs/.async/";
constexpr std::string_view kDlrfRefSuffix = "/request.json";

errors::Error dlrfInvalidValue(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}

// --- structural pre-scan ------------------------------------------------------

class DlrfPreScan {
 public:
  explicit DlrfPreScan(std::string_view data) : tok_(data) {}

  std::expected<void, dlrfTok::TokenError> run() {
    if (auto ok = readValue(0); !ok) return ok;
    return expectNext(dlrfTok::TokenKind::End, "JSON contains multiple top-level values");
  }

 private:
  std::expected<void, dlrfTok::TokenError> tooMany() const {
    return std::unexpected(dlrfTok::TokenError{fmt::format("JSON token count exceeds {}", kDownloadMaxJSONTokens)});
  }

  // The next token, which must be of `kind`; else `fault`.
  std::expected<void, dlrfTok::TokenError> expectNext(dlrfTok::TokenKind kind, std::string_view fault) {
    auto next = tok_.Next();
    if (!next) return std::unexpected(next.error());
    if (next->kind != kind) return std::unexpected(dlrfTok::TokenError{std::string(fault)});
    return {};
  }

  bool closingNext() {
    const auto c = tok_.PeekNonSpace();
    return c && (*c == ']' || *c == '}');
  }

  std::expected<void, dlrfTok::TokenError> readValue(int depth) {
    if (depth > kDownloadMaxJSONDepth) {
      return std::unexpected(dlrfTok::TokenError{fmt::format("JSON nesting exceeds {} levels", kDownloadMaxJSONDepth)});
    }
    auto token = tok_.Next();
    if (!token) return std::unexpected(token.error());
    if (++count_ > kDownloadMaxJSONTokens) return tooMany();
    switch (token->kind) {
      case dlrfTok::TokenKind::End:
        return std::unexpected(dlrfTok::TokenError{"unexpected end of JSON input"});
      case dlrfTok::TokenKind::EndArray:
        return std::unexpected(dlrfTok::TokenError{fmt::format("unexpected JSON delimiter {}", strutil::Quote("]"))});
      case dlrfTok::TokenKind::EndObject:
        return std::unexpected(dlrfTok::TokenError{fmt::format("unexpected JSON delimiter {}", strutil::Quote("}"))});
      case dlrfTok::TokenKind::BeginArray: {
        while (!closingNext()) {
          if (auto ok = readValue(depth + 1); !ok) return ok;
        }
        if (auto ok = expectNext(dlrfTok::TokenKind::EndArray, "invalid JSON array terminator"); !ok) return ok;
        break;
      }
      case dlrfTok::TokenKind::BeginObject: {
        std::unordered_set<std::string> seen;
        while (!closingNext()) {
          auto key = tok_.Next();
          if (!key) return std::unexpected(key.error());
          if (key->kind != dlrfTok::TokenKind::String) {
            return std::unexpected(dlrfTok::TokenError{"JSON object key must be a string"});
          }
          ++count_;
          if (!seen.insert(key->text).second) {
            return std::unexpected(dlrfTok::TokenError{fmt::format("duplicate JSON object key {}", strutil::Quote(key->text))});
          }
          if (auto ok = readValue(depth + 1); !ok) return ok;
        }
        if (auto ok = expectNext(dlrfTok::TokenKind::EndObject, "invalid JSON object terminator"); !ok) return ok;
        break;
      }
      default:
        break;
    }
    if (count_ > kDownloadMaxJSONTokens) return tooMany();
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

namespace dlrff = jsonstrict::fields;

// The request as its JSON forms spell it; the legacy zone of the scope is
// only read, to be reconciled with the range's own.
struct DlrfScopeIn {
  std::string Domain;
  std::vector<std::string> AccountIDs;
  std::optional<std::string> LegacyTimezone;
};

struct DlrfTimeRangeIn {
  std::string StartDate;
  std::string EndDate;
  std::string Timezone;
};

struct DlrfIncludeIn {
  bool Conversations = false;
  bool Messages = false;
};

struct DlrfRequestIn {
  std::string AnalysisRequestID;
  DlrfScopeIn Scope;
  DlrfTimeRangeIn TimeRange;
  DlrfIncludeIn Include;
  std::string PolicyProfile;
};

// A JSON null leaves the zero value, as for every member of the document
// but the legacy zone.
template <class T>
using DlrfOrNull = dlrff::OrNull<dlrff::ValueCodec<T>>;

// The legacy zone must be a string when present; null is no zone.
struct DlrfLegacyZone : dlrff::ValueCodec<std::optional<std::string>> {
  template <class D>
  static dlrff::Result<D> Read(const jsonstrict::Value& v, std::string_view /*key*/, std::optional<std::string>& out) {
    if (!v.is_string()) return std::unexpected(D::LegacyZone(v));
    out = v.get<std::string>();
    return {};
  }
};

const auto& FieldsOf(std::type_identity<DlrfScopeIn>) {
  using R = DlrfScopeIn;
  static const auto table = dlrff::Record<R>(
      "scope", dlrff::Bytes::Free, dlrff::MemberWith<DlrfOrNull<std::string>>("domain", &R::Domain),
      dlrff::MemberWith<DlrfOrNull<std::vector<std::string>>>("accountIds", &R::AccountIDs),
      dlrff::MemberWith<DlrfLegacyZone>("timezone", &R::LegacyTimezone));
  return table;
}

const auto& FieldsOf(std::type_identity<DlrfTimeRangeIn>) {
  using R = DlrfTimeRangeIn;
  static const auto table =
      dlrff::Record<R>("timeRange", dlrff::Bytes::Free, dlrff::MemberWith<DlrfOrNull<std::string>>("startDate", &R::StartDate),
                       dlrff::MemberWith<DlrfOrNull<std::string>>("endDate", &R::EndDate),
                       dlrff::MemberWith<DlrfOrNull<std::string>>("timezone", &R::Timezone));
  return table;
}

const auto& FieldsOf(std::type_identity<DlrfIncludeIn>) {
  using R = DlrfIncludeIn;
  static const auto table =
      dlrff::Record<R>("include", dlrff::Bytes::Free, dlrff::MemberWith<DlrfOrNull<bool>>("conversations", &R::Conversations),
                       dlrff::MemberWith<DlrfOrNull<bool>>("messages", &R::Messages));
  return table;
}

constexpr std::string_view kDlrfRequestName = "the request";

const auto& FieldsOf(std::type_identity<DlrfRequestIn>) {
  using R = DlrfRequestIn;
  static const auto table = dlrff::Record<R>(
      kDlrfRequestName, dlrff::Bytes::Free,
      dlrff::MemberWith<DlrfOrNull<std::string>>("analysisRequestId", &R::AnalysisRequestID),
      dlrff::Member("scope", &R::Scope), dlrff::Member("timeRange", &R::TimeRange),
      dlrff::Member("include", &R::Include), dlrff::MemberWith<DlrfOrNull<std::string>>("policyProfile", &R::PolicyProfile));
  return table;
}

// Members in the document's order, the first unknown one met refused and
// named by its path ("scope.region"); a null record reads as the empty one.
struct DlrfReading {
  using Error = errors::Error;
  static constexpr dlrff::Rules kRules{.order = dlrff::Order::Document,
                                       .unknown = dlrff::UnknownKeys::Refuse,
                                       .null_is_absent = false,
                                       .unknown_in_place = true};
  static std::string Path(std::string_view record, std::string_view key) {
    return record == kDlrfRequestName ? std::string(key) : fmt::format("{}.{}", record, key);
  }
  static Error WrongType(const dlrff::Mismatch& m) {
    switch (m.expected) {
      case dlrff::Expect::Object:
        return dlrfMismatch(m.found, m.member.empty() ? kDlrfRequestName : m.member, "object");
      case dlrff::Expect::Bool: return dlrfMismatch(m.found, Path(m.record, m.field), "boolean");
      case dlrff::Expect::List: return dlrfMismatch(m.found, Path(m.record, m.field), "list of strings");
      default: return dlrfMismatch(m.found, Path(m.record, m.field), "string");
    }
  }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("{} is required", key)); }
  static Error Unknown(std::string_view record, std::string_view key) {
    return errors::New(fmt::format("unknown field {}", strutil::Quote(Path(record, key))));
  }
  static Error LegacyZone(const jsonstrict::Value& v) {
    if (v.is_null()) return errors::New("scope.timezone must be a string");
    return errors::Wrapf("scope.timezone must be a string", dlrfMismatch(v, "scope.timezone", "string"));
  }
};

struct DlrfLegacyTimezone {
  bool set = false;
  std::string value;
};

struct DlrfDecoded {
  dlrfReq::Request request;
  DlrfLegacyTimezone legacy;
};

std::expected<DlrfDecoded, errors::Error> dlrfDecodeDocument(std::string_view data) {
  auto decoded = jsonstrict::Decode(data);
  if (!decoded) return std::unexpected(errors::New(decoded.error().message));
  if (!decoded->is_object()) return std::unexpected(dlrfMismatch(*decoded, kDlrfRequestName, "object"));
  DlrfRequestIn in;
  SELLBOX_TRY(dlrff::Decode<DlrfReading>(*decoded, in));
  DlrfDecoded out;
  out.request.AnalysisRequestID = std::move(in.AnalysisRequestID);
  out.request.Scope = {std::move(in.Scope.Domain), std::move(in.Scope.AccountIDs)};
  out.request.TimeRange = {std::move(in.TimeRange.StartDate), std::move(in.TimeRange.EndDate),
                           std::move(in.TimeRange.Timezone)};
  out.request.Include = {in.Include.Conversations, in.Include.Messages};
  out.request.PolicyProfile = std::move(in.PolicyProfile);
  if (in.Scope.LegacyTimezone) out.legacy = {true, std::move(*in.Scope.LegacyTimezone)};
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
  // The bounded reader's open: a FIFO without a writer cannot hang the
  // command, and a missing, unreadable or non-regular file is the caller's
  // input, named with its path and cause.
  auto file = pathutils::OpenInputFile(path, {.bound = {0, "request file"}});
  if (!file) {
    // A pipe, device or socket fails the request file's own rule (a regular
    // file of 1..1 MiB); a missing file or a directory is unreadable input.
    const auto* refusal = errors::As<pathutils::InputRefusal>(file.error());
    if (refusal != nullptr && refusal->kind == pathutils::InputRefusal::Kind::NotRegular && !S_ISDIR(refusal->type)) {
      return std::unexpected(invalidChatAnalysisDownloadRequestInput("file"));
    }
    return std::unexpected(validate::UnreadableInputFileError(path, file.error()));
  }
  const int fd = file->fd.Get();
  if (file->size < 1 || file->size > kDownloadMaxRequestBytes) {
    return std::unexpected(invalidChatAnalysisDownloadRequestInput("file"));
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string data, dlrfReadFd(fd, kDownloadMaxRequestBytes + 1, path));
  if (data.empty() || data.size() > kDownloadMaxRequestBytes) {
    return std::unexpected(invalidChatAnalysisDownloadRequestInput("file"));
  }
  return data;
}

}  // namespace

// --- errors -------------------------------------------------------------------------

errors::Error invalidChatAnalysisDownloadRequestInput(std::string_view source) {
  return dlrfInvalidValue(fmt::format("request {} must contain 1..{} bytes of UTF-8 JSON", source,
                                      kDownloadMaxRequestBytes));
}

errors::Error invalidChatAnalysisDownloadRequest(const errors::Error& cause) {
  return errors::NewValidation(
      "request must contain a strict JSON object: " + cause.Text(),
      {errors::WithReason(reasons::kInvalidJsonStructure), errors::WithSubreason("invalid_json"),
       errors::WithHint("Use only analysisRequestId, scope, timeRange, include, and policyProfile."),
       errors::WithCause(cause)});
}

// --- decoding ---------------------------------------------------------------------------

std::expected<void, errors::Error> rejectDuplicateChatAnalysisDownloadJSONKeys(std::string_view data) {
  DlrfPreScan scan(data);
  if (auto ok = scan.run(); !ok) return std::unexpected(errors::New(ok.error().message));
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

DownloadStdinSource& downloadStdin() {
  static DownloadStdinSource source{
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
  const auto& source = downloadStdin();
  return source.isPipe && source.isPipe();
}

std::expected<DownloadRequest, errors::Error> readRequestFromStdin(DownloadInstant now) {
  const auto& source = downloadStdin();
  if (!source.read) return std::unexpected(errors::New("read request from stdin: no standard input"));
  auto data = source.read(kDownloadMaxRequestBytes + 1);
  if (!data) return std::unexpected(errors::Wrapf("read request from stdin", data.error()));
  if (data->empty()) {
    return std::unexpected(errors::NewValidation(
        "stdin is empty", {errors::WithReason(reasons::kMissingRequiredParameter),
                           errors::WithHint("Pipe a JSON request to stdin, or use --request-file or --request.")}));
  }
  if (data->size() > kDownloadMaxRequestBytes) {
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
  if (trimmed.size() > kDownloadMaxRequestBytes) {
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
  SELLBOX_ASSIGN_OR_RETURN(DownloadStoreLocation location,
                           resolveStoreRoot(storeRoot, outputDir, downloadNamespace));
  auto opened = objectstore::OpenExistingRuntimeStorage(location.StoreRoot,
                                                            objectcontract::DefaultResourceLimits());
  if (!opened) return std::unexpected(errors::Wrapf("open runtime storage for request ref", opened.error()));
  auto data = opened->Control.ReadRef(trimmed, static_cast<std::int64_t>(kDownloadMaxRequestBytes));
  (void)opened->Close();  // read-only use: a close failure changes nothing read
  if (!data) return std::unexpected(errors::Wrapf("read runtime request ref", data.error()));
  SELLBOX_ASSIGN_OR_RETURN(DownloadRequest request, parseChatAnalysisDownloadRequest(*data, now));
  if (strutil::TrimView(request.AnalysisRequestID) != idSegment) {
    return std::unexpected(dlrfInvalidValue("analysisRequestId in request does not match --runtime-request-ref filename"));
  }
  return request;
}

}  // namespace sellbox::app::chatanalysis
