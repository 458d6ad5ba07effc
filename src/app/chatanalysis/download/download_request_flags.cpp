// The flat form of a download request (--account-ids, --start-date,
// --end-date, --include, --analysis-request-id) and the choice between the
// five input forms.

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "app/chatanalysis/download/download_input.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "strutil/random.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlrqReq = chatdownload;

constexpr std::string_view kDlrqAccountHint =
    "Pass comma-separated numeric ULVO account IDs, e.g. --account-ids 2556077838,3344556677.";

errors::Error dlrqCombination(std::string message, const errors::Options& extra = {}) {
  errors::Options options{errors::WithReason(reasons::kInvalidFlagCombination),
                          errors::WithSubreason("invalid_parameter_combination")};
  options.insert(options.end(), extra.begin(), extra.end());
  return errors::NewValidation(std::move(message), options);
}

errors::Error dlrqMissing(std::string message, std::string_view hint) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithHint(std::string(hint))});
}

std::expected<std::string, errors::Error> dlrqSystemRandom(std::size_t n) {
  std::string out(n, '\0');
  if (auto r = strutil::RandomBytes(out.data(), n); !r) {
    return std::unexpected(errors::FromErrno("getrandom", "", r.error()));
  }
  return out;
}

}  // namespace

bool DownloadRequestFlags::provided() const {
  return !strutil::Blank(AnalysisRequestID) || !strutil::Blank(StartDate) || !strutil::Blank(EndDate) ||
         !strutil::Blank(Include) || !AccountIDs.empty();
}

RandomBytesFn& downloadRandomBytes() {
  static RandomBytesFn fn = dlrqSystemRandom;
  return fn;
}

std::expected<dlrqReq::RequestInclude, errors::Error> parseChatAnalysisInclude(std::string_view text) {
  const std::string value = strutil::Lower(strutil::TrimView(text));
  if (value.empty() || value == "messages") return dlrqReq::RequestInclude{true, true};
  if (value == "conversations") return dlrqReq::RequestInclude{true, false};
  return std::unexpected(errors::NewValidation(
      fmt::format("--include must be {} or {}", "conversations", "messages"),
      {errors::WithReason(reasons::kInvalidParameterValue),
       errors::WithHint(
           "Use --include messages to pull conversations and messages, or --include conversations for conversations "
           "only.")}));
}

std::expected<std::vector<std::string>, errors::Error> splitChatAnalysisAccountIDs(
    const std::vector<std::string>& values) {
  if (values.empty()) return std::unexpected(dlrqMissing("--account-ids is required", kDlrqAccountHint));
  std::vector<std::string> ids;
  for (const auto& value : values) {
    for (const auto& piece : strutil::Split(value, ",")) {
      std::string id = strutil::Trim(piece);
      if (!id.empty()) ids.push_back(std::move(id));
    }
  }
  if (ids.empty()) {
    return std::unexpected(dlrqMissing("--account-ids must contain at least one account", kDlrqAccountHint));
  }
  return ids;
}

std::expected<std::string, errors::Error> generateChatAnalysisRequestID(bool messages, DownloadInstant now) {
  const auto& random = downloadRandomBytes();
  auto bytes = random ? random(4) : std::expected<std::string, errors::Error>(
                                        std::unexpected(errors::New("no random source")));
  if (bytes && bytes->size() != 4) bytes = std::unexpected(errors::New("short read from the random source"));
  if (!bytes) {
    return std::unexpected(errors::NewInternal("generate analysisRequestId: " + bytes.error().Text(),
                                               {errors::WithReason(reasons::kCliInternalError),
                                                errors::WithHint("Retry, or pass --analysis-request-id explicitly."),
                                                errors::WithCause(bytes.error())}));
  }
  std::string hex;
  for (unsigned char c : *bytes) hex += fmt::format("{:02x}", c);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("ca-{}-{}-{}", ms, hex, messages ? "messages" : "conversations");
}

std::expected<DownloadRequest, errors::Error> buildRequestFromFlags(const DownloadRequestFlags& flags,
                                                                    DownloadInstant now) {
  SELLBOX_ASSIGN_OR_RETURN(dlrqReq::RequestInclude include, parseChatAnalysisInclude(flags.Include));
  SELLBOX_ASSIGN_OR_RETURN(std::vector<std::string> accounts, splitChatAnalysisAccountIDs(flags.AccountIDs));
  std::string id = strutil::Trim(flags.AnalysisRequestID);
  if (id.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(id, generateChatAnalysisRequestID(include.Messages, now));
  }
  dlrqReq::Request request;
  request.AnalysisRequestID = std::move(id);
  request.Scope.Domain = std::string(dlrqReq::kDefaultDomain);
  request.Scope.AccountIDs = std::move(accounts);
  request.TimeRange.StartDate = flags.StartDate;
  request.TimeRange.EndDate = flags.EndDate;
  request.TimeRange.Timezone = std::string(dlrqReq::kRequiredTimezone);
  request.Include = include;
  request.PolicyProfile = std::string(dlrqReq::kRequiredPolicyProfile);
  dlrqReq::Request normalized = dlrqReq::NormalizeRequest(request);
  SELLBOX_TRY(dlrqReq::ValidateRequest(now, normalized));
  return normalized;
}

std::expected<DownloadRequest, errors::Error> resolveDownloadRequest(DownloadInstant now,
                                                                    const DownloadRunOptions& options) {
  const std::string file = strutil::Trim(options.RequestFile);
  const std::string inlineJSON = strutil::Trim(options.RequestJSON);
  const std::string ref = strutil::Trim(options.RuntimeRequestRef);
  const bool flat = options.RequestFlags.provided();
  if (!ref.empty()) {
    if (!file.empty() || !inlineJSON.empty() || flat) {
      return std::unexpected(dlrqCombination(
          "--runtime-request-ref cannot be combined with --request-file, --request, or the flat request flags"));
    }
    return readRequestFromRuntimeRef(ref, options.StoreRoot, options.OutputDir, options.DownloadNamespace, now);
  }
  if (!file.empty() && !inlineJSON.empty()) {
    return std::unexpected(dlrqCombination("--request-file and --request are mutually exclusive"));
  }
  if (flat) {
    if (!file.empty() || !inlineJSON.empty()) {
      return std::unexpected(
          dlrqCombination("the flat request flags cannot be combined with --request or --request-file",
                          {errors::WithHint("Use either --account-ids/--start-date/--end-date or a JSON request, not "
                                            "both.")}));
    }
    return buildRequestFromFlags(options.RequestFlags, now);
  }
  if (!inlineJSON.empty()) return readRequestFromInline(inlineJSON, now);
  if (file.empty()) {
    if (stdinIsPipe()) return readRequestFromStdin(now);
    return std::unexpected(dlrqMissing(
        "--account-ids with --start-date and --end-date, or --request/--request-file, is required",
        "Prefer the flat flags: --account-ids <ids> --start-date YYYY-MM-DD --end-date YYYY-MM-DD. A JSON request "
        "file, inline JSON string, or piped stdin JSON also works."));
  }
  if (file == "-") return readRequestFromStdin(now);
  return readRequestFromFile(file, now);
}

}  // namespace sellbox::app::chatanalysis
