/*
 * Decides whether a consumed JSON input file may go, and unlinks it if so. The public function
 * resolves the file and the temporary directory to real paths, then hands them to the helpers for
 * the protected, containment and name checks. It returns silently at the first check that fails.
 */
#include "validate/temp_json_cleanup.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "validate/internal/fspath.hpp"
#include "validate/internal/text.hpp"

namespace sellbox::validate {

namespace in = validate_internal;

namespace {

bool hasDisposableJSONInputPrefix(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"sellbox-json-", "sellbox-params-",
                                                                "tarvo-sellbox-json-", "tarvo-sellbox-params-"};
  const std::string lowered = strutil::Lower(in::TrimSpace(name));
  for (std::string_view p : kPrefixes)
    if (strutil::StartsWith(lowered, p)) return true;
  return false;
}

// A protected path that is blank or cannot be resolved matches nothing, so it does not hold back
// the removal.
bool sameRealPath(const std::string& fileReal, const std::string& protectedPath) {
  const std::string_view trimmed = in::TrimSpace(protectedPath);
  if (trimmed.empty()) return false;
  auto abs = in::Abs(trimmed);
  if (!abs) return false;
  auto real = in::RealPath(*abs);
  if (!real) return false;
  return strutil::EqualFold(in::Clean(fileReal), in::Clean(*real));
}

bool pathInsideDir(const std::string& file, const std::string& dir) {
  // Compared without regard to case, as on the case-insensitive systems the
  // program ships for; a sibling such as /tmpx never counts as inside /tmp.
  const std::vector<std::string> d = in::Components(strutil::Lower(in::Clean(dir)));
  // A path equal to dir also counts as inside, because only the leading components are compared.
  const std::vector<std::string> f = in::Components(strutil::Lower(in::Clean(file)));
  if (f.size() < d.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i] != f[i]) return false;
  return true;
}

bool isDisposableJSONInputPath(const std::string& file, const std::string& tempDir) {
  const std::string base = strutil::Lower(pathutils::LastElement(file));
  const std::string ext = in::Ext(base);
  if (ext != ".json") return false;
  if (hasDisposableJSONInputPrefix(std::string_view(base).substr(0, base.size() - ext.size()))) return true;
  const std::string stop = in::Clean(tempDir);
  // Walks up from the file's folder and stops before the temporary directory, whose own name must
  // not qualify a file. For /tmp/sellbox-json-abc/deeper/params.json, the file name and deeper do
  // not match, then sellbox-json-abc does.
  for (std::string dir = in::Dir(file); !strutil::EqualFold(dir, stop);) {
    if (hasDisposableJSONInputPrefix(strutil::Lower(pathutils::LastElement(dir)))) return true;
    const std::string parent = in::Dir(dir);
    // Ends the walk when there is no higher directory, in case stop is never met.
    if (parent == dir) break;
    dir = parent;
  }
  return false;
}

std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] != '\0') return env;
  return "/tmp";
}

}  // namespace

void CleanupDisposableJSONInputFile(std::string_view path, bool keep, const std::vector<std::string>& protectedPaths) {
  const std::string_view trimmed = in::TrimSpace(path);
  if (keep || trimmed.empty()) return;
  auto abs = in::Abs(trimmed);
  if (!abs) return;
  // Checked on the unresolved path, because RealPath follows a symbolic link and would hide that
  // the name is one.
  if (in::Inspect(*abs).kind != in::NodeKind::Regular) return;
  auto real = in::RealPath(*abs);
  if (!real) return;
  for (const std::string& p : protectedPaths)
    if (sameRealPath(*real, p)) return;
  // Resolved like the file itself; if TMPDIR were a link, its unresolved form would not match the
  // file's real path.
  auto tempReal = in::RealPath(TempDir());
  if (!tempReal) return;
  if (!pathInsideDir(*real, *tempReal)) return;
  if (!isDisposableJSONInputPath(*real, *tempReal)) return;
  (void)unlink(abs->c_str());
}

}  // namespace sellbox::validate
