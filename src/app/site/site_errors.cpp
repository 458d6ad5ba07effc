/*
 * Turns the failures of site commands into errors that carry a reason and a hint. Project
 * directories are checked first, failed tool calls are classified by their cause, and failed child
 * processes are explained from the record they left. Errors that are already structured keep their
 * reason: they are copied and given a new message, or passed on as they are. commandError is the
 * last resort, giving a reason to plain errors that nothing before it has classified.
 */
#include "app/site/site_errors.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "app/frame/contracts/static_errors.hpp"
#include "app/site/reasons.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "transport/client.hpp"
#include "transport/http.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "sitebuilder/util.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::site {

std::expected<void, errors::Error> checkProjectDir(const std::string& dir, DirNeed need) {
  const std::string makeOne =
      "Pass --cwd the directory of an existing site project (site-create --target <dir> makes one), then retry.";
  // This comes first so that a missing directory is not reported as one without package.json.
  if (!sitebuilder::IsDirectory(dir)) {
    return std::unexpected(sitebuilder::SiteRefusal(
        reasons::kSiteProjectNotFound, fmt::format("project directory {} does not exist", dir), makeOne));
  }
  if (need == DirNeed::Project && !sitebuilder::PathExists(pathutils::JoinPath(dir, "package.json"))) {
    return std::unexpected(sitebuilder::SiteRefusal(
        reasons::kSiteNotAProject, fmt::format("{} is not a site project: it has no package.json", dir), makeOne));
  }
  return {};
}

errors::Error missingFlag(std::string_view flag, std::string_view hint) {
  return newMissingRequiredFlagError(flag, hint);
}

errors::Error commandError(const errors::Error& err) {
  // An empty error and a structured one pass through, so applying this twice changes nothing.
  if (!err || err.IsStructured()) return err;
  // Cancellation and an expired deadline must stay recognisable as such and not turn into internal
  // errors.
  if (errors::Is(err, errors::Condition::Canceled) || errors::Is(err, errors::Condition::DeadlineExceeded)) return err;
  // A folder the caller named that cannot be used is the frame's to name as
  // a local fault, not the program's.
  if (errors::LocalPathErrno(errors::Errno(err)) || pathutils::AsBeneathRefusal(err) != nullptr) return err;
  // The trimmed text serves as both message and hint, while the untrimmed error stays reachable as
  // the cause.
  const std::string text = strutil::Trim(err.Text());
  return errors::NewInternal(text, {errors::WithReason(reasons::kCliUnclassifiedError), errors::WithHint(text),
                                    errors::WithCause(err)});
}

namespace {

// Gives the last line with anything on it, or an empty string when the key is absent, is no string
// or holds only blanks. It works from the end: for "a\nb\n\n" the first two pieces are empty and
// are cut off, then "b" is returned.
std::string lastLine(const nlohmann::ordered_json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  std::string_view text = it->get_ref<const std::string&>();
  while (!text.empty()) {
    const std::size_t cut = text.find_last_of('\n');
    std::string line = strutil::Trim(cut == std::string_view::npos ? text : text.substr(cut + 1));
    if (!line.empty()) return line;
    // The piece just read was the first line and it was blank, so nothing is left to look at.
    if (cut == std::string_view::npos) break;
    text = text.substr(0, cut);
  }
  return {};
}

bool namesMissingTool(std::string_view cause) {
  // The marks are all in lower case, so the cause is lowered to match: "Error: Cannot find module
  // 'vite'" is caught by "cannot find module".
  const std::string lower = strutil::Lower(cause);
  for (std::string_view mark : {"not found", "cannot find module", "module_not_found", "enoent", "is not recognized",
                                "native binding"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The checks run from the most to the least certain cause: the record's own words, then the
// time-out, then the last line of output. With none of them the error comes back unchanged.
errors::Error reportedFailure(const errors::Error& err, const nlohmann::ordered_json& record) {
  const errors::Structured* found = err.Find();
  if (!found || found->Reason != reasons::kCommandReportedFailure || !record.is_object()) return err;
  for (const char* own : {"message", "error"}) {
    if (auto it = record.find(own); it != record.end() && it->is_string() && !strutil::Blank(it->get<std::string>())) {
      return err;
    }
  }
  std::string command;
  if (auto it = record.find("command"); it != record.end() && it->is_string()) command = it->get<std::string>();
  // A child stopped at its time-out failed by running out of time: its last
  // line (often a warning) is not the cause.
  if (auto it = record.find("timedOutAfterSeconds"); it != record.end() && it->is_number_integer()) {
    // Copying keeps the reason and the other fields; only the message and hint are replaced.
    errors::Structured copy = *found;
    copy.Message = fmt::format("{} did not finish within {} s and was stopped",
                               command.empty() ? std::string("the command") : command, it->get<long long>());
    copy.Hint = "it was still working when stopped (a slow or unreachable package registry is the usual cause): "
                "check the network, then retry; details.stderrTail holds its last output";
    return errors::FromStructured(std::move(copy));
  }
  // The error stream is preferred; standard output is read only when it has no usable line.
  std::string cause = lastLine(record, "stderrTail");
  if (cause.empty()) cause = lastLine(record, "stdoutTail");
  if (cause.empty()) return err;
  errors::Structured copy = *found;
  copy.Message = command.empty() ? cause : fmt::format("{} failed: {}", command, cause);
  std::string cwd;
  if (auto it = record.find("cwd"); it != record.end() && it->is_string()) cwd = it->get<std::string>();
  // The directory is quoted so that the hint names it as one argument; without a recorded one a
  // placeholder stands in its place.
  const std::string cwdFlag = cwd.empty() ? std::string("--cwd <project>") : "--cwd " + strutil::Quote(cwd);
  copy.Hint = namesMissingTool(cause)
                  ? fmt::format("the project lacks a tool or module: run site-install {}, then retry", cwdFlag)
                  : "fix what the output says (details.stderrTail), then retry";
  return errors::FromStructured(std::move(copy));
}

errors::Error toolCallError(std::string_view prefix, const errors::Error& cause) {
  if (!cause || cause.IsStructured()) return wrapf(prefix, cause);
  // Tested before the causes below, so that a cancelled call keeps its condition and is not
  // reported as a gateway failure.
  if (errors::Is(cause, errors::Condition::Canceled) || errors::Is(cause, errors::Condition::DeadlineExceeded)) {
    return errors::Wrapf(prefix, cause);
  }
  const std::string text = fmt::format("{}: {}", prefix, cause.Text());
  // The gateway's own status and words (redacted) go with the refusal: the
  // printed message of a gateway failure is its class's label.
  if (const auto* http = errors::As<transport::HTTPStatusError>(cause)) {
    errors::ServerDiagnostics diag;
    diag.ServerErrorCode = std::to_string(http->StatusCode);
    // A 503 is marked retryable and gets the hint to retry; a 404 is not, and its hint points to
    // the refusal.
    const bool temporary = http->StatusCode >= 500;
    return errors::NewAPI(
        text, {errors::WithReason(reasons::kGatewayHttpError),
               errors::WithHttpStatus(http->StatusCode), errors::WithServerDiag(diag),
               errors::WithRetryable(temporary), errors::WithCause(cause),
               errors::WithSafeUpstreamMessage(http->Body),
               errors::WithHint(temporary ? "The gateway failed on its side; retry in a moment."
                                          : "The gateway refused the call; read error.message for what it "
                                            "refused, fix that, then retry.")});
  }
  // No status was received in this case, so there are no words of the gateway to pass on.
  if (errors::As<transport::NetError>(cause) != nullptr) {
    return errors::NewAPI(text, {errors::WithReason(reasons::kTransportError), errors::WithRetryable(true),
                                 errors::WithCause(cause),
                                 errors::WithHint("The gateway could not be reached; check Tarvo Desktop is running, "
                                                  "then retry.")});
  }
  // The gateway's envelope or the tool said no: its words are the answer.
  const std::string raw = cause.Text();
  constexpr std::string_view kEnvelope = execpipeline::kProxyEnvelopeFailedPrefix;
  constexpr std::string_view kTool = execpipeline::kProxyToolErrorPrefix;
  // The two prefixes tell who refused: the envelope or the tool itself. The one that matched is
  // cut off, so the caller reads only the words after it.
  const bool envelope = raw.starts_with(kEnvelope);
  if (envelope || raw.starts_with(kTool)) {
    const std::string_view said = std::string_view(raw).substr(envelope ? kEnvelope.size() : kTool.size());
    return errors::NewAPI(
        text, {errors::WithReason(envelope ? reasons::kGatewayError : reasons::kMcpUpstreamRejected),
               errors::WithCause(cause), errors::WithSafeUpstreamMessage(said),
               errors::WithHint("The service refused the call; read error.message for what it refused, fix that, "
                                "then retry.")});
  }
  // A cause of no known kind stays plain under its prefix; commandError can still give it a reason
  // later.
  return errors::Wrapf(prefix, cause);
}

// For the prefix "get_template_files failed" and a structured cause "gateway down" the message
// becomes "get_template_files failed: gateway down".
errors::Error wrapf(std::string_view prefix, const errors::Error& cause) {
  if (const errors::Structured* found = cause.Find()) {
    errors::Structured copy = *found;
    copy.Message = std::string(prefix) + ": " + found->Message;
    // The whole original error becomes the cause, so its chain can still be searched through the
    // copy.
    copy.Cause = cause;
    return errors::FromStructured(std::move(copy));
  }
  return errors::Wrapf(prefix, cause);
}

}  // namespace sellbox::app::site
