#include "validate/path.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "validate/input.hpp"
#include "validate/internal/fspath.hpp"
#include "validate/internal/text.hpp"
#include "validate/internal/windows_output.hpp"

#include "validate/reasons.hpp"
namespace sellbox::validate {

namespace in = validate_internal;

namespace {

constexpr std::string_view kReason = reasons::kInvalidParameterValue;

errors::Error invalid(std::string message, std::string hint = {}, errors::Error cause = {},
                      std::string subreason = {}) {
  errors::Options opts{errors::WithReason(std::string(kReason))};
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  if (!subreason.empty()) opts.push_back(errors::WithSubreason(std::move(subreason)));
  if (cause) opts.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), opts);
}

// A blank path is a flag left out: 33 `missing_required_parameter`, the
// one answer to a missing input in every family.
errors::Error blank(std::string_view flag, std::string hint = {}) {
  errors::Options opts{errors::WithReason("missing_required_parameter")};
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(fmt::format("{} path must not be empty", flag), opts);
}

std::string pathExample(std::string_view flag) {
  if (flag == "--file") return "./input.json";
  if (flag == "--plan") return "./docs-plan.json";
  return "./result.json";
}

// Resolves the links of the part of an absolute clean path that exists and
// appends the missing components unchanged.
bool examinable(const std::string& path) {
  const in::NodeKind kind = in::Inspect(path).kind;
  return kind != in::NodeKind::Missing && kind != in::NodeKind::Unreadable;
}

std::expected<std::string, errors::Error> resolvePathPreservingTail(const std::string& path) {
  if (examinable(path)) return in::RealPath(path);
  std::vector<std::string> tail;  // innermost first
  std::string current = path;
  for (;;) {
    const std::string parent = in::Dir(current);
    if (parent == current) {
      return std::unexpected(errors::New(fmt::format("cannot resolve symlinks for {}", strutil::Quote(path))));
    }
    tail.push_back(pathutils::LastElement(current));
    current = parent;
    if (examinable(current)) break;
  }
  auto real = in::RealPath(current);
  if (!real) return real;
  std::string out = *real;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = in::Join(out, *it);
  return out;
}

// Whether target lies at or below dir; both absolute and clean. A component
// that merely begins with two dots ("..cache") is inside.
bool isUnderDir(std::string_view dir, std::string_view target) {
  const std::vector<std::string> d = in::Components(dir);
  const std::vector<std::string> t = in::Components(target);
  if (t.size() < d.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i] != t[i]) return false;
  return true;
}

std::string realWorkingDir(const std::string& cwd) {
  auto real = in::RealPath(cwd);
  return real ? *real : cwd;
}

struct Hints {
  std::string empty;
  std::string chars;
  std::string resolve;
  std::string outside;
};

std::expected<std::string, errors::Error> checkPath(std::string_view path, std::string_view flag, const Hints& hints,
                                                    bool allowAbsoluteAnywhere) {
  const std::string trimmed(in::TrimSpace(path));
  if (trimmed.empty()) return std::unexpected(blank(flag, hints.empty));
  if (auto ok = RejectControlChars(trimmed); !ok) {
    return std::unexpected(invalid(fmt::format("{} path is invalid: {}", flag, ok.error().Text()), hints.chars));
  }
  const std::string clean = in::Clean(trimmed);
  auto cwd = in::Getwd();
  if (!cwd) return std::unexpected(errors::Wrapf("determine working directory", cwd.error()));
  const bool wasAbs = in::IsAbs(clean);
  const std::string abs = wasAbs ? clean : in::Join(*cwd, clean);
  auto resolved = resolvePathPreservingTail(abs);
  if (!resolved) {
    return std::unexpected(
        invalid(fmt::format("{} path is invalid: {}", flag, resolved.error().Text()), hints.resolve));
  }
  if (wasAbs && allowAbsoluteAnywhere) return resolved;
  if (!isUnderDir(realWorkingDir(*cwd), *resolved)) {
    return std::unexpected(
        invalid(fmt::format("{} {} resolves outside the current working directory", flag, strutil::Quote(trimmed)),
                hints.outside));
  }
  return resolved;
}

// Refuses an existing symbolic link anywhere on the absolute path, the
// components above the working directory included.
std::expected<void, errors::Error> rejectExistingSymlinkComponents(std::string_view path, std::string_view flag) {
  const std::string trimmed(in::TrimSpace(path));
  if (trimmed.empty()) return std::unexpected(blank(flag));
  auto abs = in::Abs(in::Clean(trimmed));
  if (!abs) return std::unexpected(invalid(fmt::format("{} path is invalid", flag), {}, abs.error()));
  std::string prefix;
  for (const std::string& c : in::Components(*abs)) {
    prefix += '/';
    prefix += c;
    const in::Node node = in::Inspect(prefix);
    if (node.kind == in::NodeKind::Link) {
      return std::unexpected(invalid(fmt::format("{} path must not contain symlinks", flag),
                                     "Use a regular local directory and receipt file.", {}, "symlink_output_path"));
    }
    if (node.kind == in::NodeKind::Missing) return {};
    if (node.kind == in::NodeKind::Unreadable) {
      return std::unexpected(
          invalid(fmt::format("{} path cannot be inspected", flag), {}, errors::FromErrno("lstat", prefix, node.err)));
    }
  }
  return {};
}

// Refuses a symbolic link at an existing component below `rootIn` (the
// working directory when empty), for a path that lies below it (the last component only with
// `includeLast`; rejectFinalLink judges it otherwise): a link there would
// carry the write out of the directory the path names, and checking only the
// last component let a linked directory in the middle steer it.
std::expected<void, errors::Error> rejectLinksBelow(const std::string& rootIn, std::string_view path,
                                                   std::string_view flag, bool includeLast) {
  const std::string trimmed(in::TrimSpace(path));
  if (trimmed.empty()) return {};
  auto wd = in::Getwd();
  if (!wd) return std::unexpected(errors::Wrapf("determine working directory", wd.error()));
  const std::string rootAbs = rootIn.empty() ? *wd : in::Clean(in::IsAbs(rootIn) ? rootIn : in::Join(*wd, rootIn));
  const std::string clean = in::Clean(trimmed);
  const std::string abs = in::IsAbs(clean) ? clean : in::Join(*wd, clean);
  const std::vector<std::string> root = in::Components(rootAbs);
  const std::vector<std::string> parts = in::Components(abs);
  if (parts.size() <= root.size() || !std::equal(root.begin(), root.end(), parts.begin())) return {};
  std::string prefix = rootAbs == "/" ? std::string() : rootAbs;
  const std::size_t end = includeLast ? parts.size() : parts.size() - 1;
  for (std::size_t i = root.size(); i < end; ++i) {
    prefix += '/';
    prefix += parts[i];
    const in::Node node = in::Inspect(prefix);
    if (node.kind == in::NodeKind::Missing) return {};
    if (node.kind != in::NodeKind::Link) continue;
    return std::unexpected(invalid(fmt::format("{} {} passes through the symbolic link {}; refusing to write through it",
                                               flag, strutil::Quote(trimmed), strutil::Quote(prefix)),
                                   "Remove the link, or name a path whose directories are real directories below the "
                                   "working directory.",
                                   {}, "symlink_output_path"));
  }
  return {};
}

// Refuses a path whose last component is a symbolic link, however the path
// was given: the write would land on whatever the link names, a file of
// someone else's choosing. The system's own links in /dev (/dev/stdout, even
// when standard output is a file) and links to a character device or a pipe
// only pass bytes along and stay allowed.
std::expected<void, errors::Error> rejectFinalLink(std::string_view path, std::string_view flag) {
  const std::string trimmed(in::TrimSpace(path));
  auto abs = in::Abs(in::Clean(trimmed));
  if (!abs) return std::unexpected(errors::Wrapf("determine working directory", abs.error()));
  if (in::Inspect(*abs).kind != in::NodeKind::Link) return {};
  if (abs->starts_with("/dev/")) return {};
  struct stat st {};
  if (::stat(abs->c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return {};
  return std::unexpected(invalid(fmt::format("{} {} is a symbolic link; refusing to write through it", flag,
                                             strutil::Quote(trimmed)),
                                 "Remove the link, or name a regular file in a directory you own.", {},
                                 "symlink_output_path"));
}

}  // namespace

std::expected<std::string, errors::Error> SafeInputPath(std::string_view path) {
  return SafeInputPathForFlag(path, "--file");
}

std::expected<std::string, errors::Error> SafeInputPathForFlag(std::string_view path, std::string_view flag) {
  const Hints hints{
      fmt::format("Use a local file path, such as {} or an absolute path.", pathExample(flag)),
      "Use a plain relative path without control characters or spoofing Unicode.",
      "Use a local path without invalid symlinks or traversal through a missing parent directory.",
      "Use a relative path that stays inside the current working directory.",
  };
  return checkPath(path, flag, hints, /*allowAbsoluteAnywhere=*/true);
}

std::expected<std::string, errors::Error> SafeOutputPath(std::string_view path) {
  return SafeOutputPathForFlag(path, "--output");
}

std::expected<std::string, errors::Error> SafeOutputPathForFlag(std::string_view path, std::string_view flag) {
  if (auto ok = in::PlatformOutputPath(path, flag); !ok) return std::unexpected(ok.error());
  // This process's own stream (/dev/stdout to a pipe resolves to no path):
  // the writers use its descriptor.
  if (const std::string own = in::Clean(in::TrimSpace(path)); pathutils::OwnStreamDescriptor(own)) return own;
  if (auto ok = rejectLinksBelow({}, path, flag, /*includeLast=*/false); !ok) return std::unexpected(ok.error());
  auto resolved = SafeInputPathForFlag(path, flag);
  if (!resolved) return resolved;
  if (auto ok = rejectFinalLink(path, flag); !ok) return std::unexpected(ok.error());
  // Below the working directory no link is allowed, so the path as named is
  // the one to write: what a link swapped in during the checks resolved to
  // must not become the target.
  if (auto cwd = in::Getwd(); cwd) {
    const std::string clean = in::Clean(in::TrimSpace(path));
    const std::string abs = in::IsAbs(clean) ? clean : in::Join(*cwd, clean);
    if (abs != *cwd && isUnderDir(*cwd, abs)) return abs;
  }
  return resolved;
}

std::expected<std::string, errors::Error> SafeNoSymlinkOutputPathForFlag(std::string_view path, std::string_view flag) {
  if (auto ok = rejectExistingSymlinkComponents(path, flag); !ok) return std::unexpected(ok.error());
  return SafeOutputPathForFlag(path, flag);
}

std::expected<std::string, errors::Error> SafeReadablePathForFlag(std::string_view path, std::string_view flag) {
  const Hints hints{
      "Use a path to an existing local file.",
      "Use a plain local path without control characters or spoofing Unicode.",
      "Use a path to an existing local file.",
      "Use a path that stays inside the current working directory.",
  };
  return checkPath(path, flag, hints, /*allowAbsoluteAnywhere=*/false);
}

errors::Error UnreadableInputFileError(std::string_view path, const errors::Error& cause, std::string_view hint) {
  std::string given(strutil::TrimView(hint));
  if (given.empty()) given = "Pass the path of an existing, readable regular file, then retry.";
  // The bounded reader's refusal: its cause without the reader's own prefix.
  if (const auto* refusal = errors::As<pathutils::InputRefusal>(cause); refusal != nullptr) {
    const errors::Structured* s = cause.Find();
    return invalid(fmt::format("{}: read {}", refusal->why, path), std::move(given), cause,
                   s != nullptr && !s->Subreason.empty() ? s->Subreason : "input_file_unreadable");
  }
  // A cause that already reads "read <path>: ..." is not prefixed twice.
  const std::string prefix = fmt::format("read {}: ", path);
  const std::string causeText(strutil::TrimView(cause.Text()));
  std::string message = causeText.starts_with(prefix) ? causeText : prefix + causeText;
  return invalid(std::move(message), std::move(given), cause, "input_file_unreadable");
}

std::expected<void, errors::Error> RefuseLinksBelowWorkingDir(std::string_view path, std::string_view flag) {
  return rejectLinksBelow({}, path, flag, /*includeLast=*/true);
}

std::expected<void, errors::Error> RefuseLinksBelow(const std::string& root, std::string_view path,
                                                    std::string_view flag) {
  return rejectLinksBelow(root, path, flag, /*includeLast=*/true);
}

std::string CleanPath(std::string_view path) { return in::Clean(path); }

std::expected<std::string, errors::Error> AbsPath(std::string_view path) { return in::Abs(path); }

}  // namespace sellbox::validate
