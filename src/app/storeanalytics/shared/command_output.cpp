/*
 * Binds a command's output path to its workspace, recognises failed envelopes on disk and quotes
 * text for a shell. The helpers share no state and can be called in any order.
 */
#include "app/storeanalytics/shared/command_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "app/storeanalytics/shared/reasons.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "storeengine/workspace.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeanalytics {

std::expected<void, errors::Error> localStoreAnalyticsBindCommandOutputToWorkspace(
    cobracmd::Command& cmd, const std::filesystem::path& workspaceRoot, std::string_view outputPath) {
  std::string path(strutil::TrimView(outputPath));
  if (path.empty()) return {};
  for (char& c : path) {
    // Done before the absolute test, so that a path written with either slash splits into the same
    // parts.
    if (c == '\\') c = '/';
  }
  const std::filesystem::path given(path);
  if (given.is_absolute()) return {};
  // With root /ws, "a\..\out.json" becomes /ws/out.json.
  const std::string bound = (workspaceRoot / given).lexically_normal().string();
  // A link inside the workspace may lead elsewhere inside it, never out:
  // the envelope would otherwise be written wherever the link points.
  if (auto resolved = storeengine::resolveLocalStoreAnalyticsPathPreservingTail(bound);
      resolved && !storeengine::localStoreAnalyticsPathWithin(*resolved, workspaceRoot.string())) {
    return std::unexpected(errors::NewValidation(
        "--output resolves outside the workspace",
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("workspace_symlink_escape")}));
  }
  // Set last, so a refused path leaves the flag as it was.
  return cmd.Flags().Set("output", bound);
}

bool localStoreAnalyticsFailedEnvelopeFile(const std::filesystem::path& path) {
  // Plain descriptor reads, opened without waiting on a pipe: a directory or
  // special file is "not a failed envelope", never an exception.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  std::string text;
  struct stat st {};
  // The descriptor itself is examined, not the path again, so the file tested is the file read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is repeated; any other error rejects the file, even if some text was
    // already read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto success = doc.find("success");
  // Only a real boolean false passes: a missing member, the text "false" or 0 does not.
  if (success == doc.end() || !success->is_boolean() || success->get<bool>()) return false;
  return doc.contains("error");
}

std::string localStoreAnalyticsPOSIXShellQuote(std::string_view text) {
  // An empty argument needs the quotes to remain a word in the displayed command.
  if (text.empty()) return "''";
  return strutil::POSIXShellWord(text);
}

}  // namespace sellbox::app::storeanalytics
