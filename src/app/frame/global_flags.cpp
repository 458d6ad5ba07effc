#include "app/frame/global_flags.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using strutil::Trim;

const char* const kValueFlags[] = {"--backend", "--compact-output", "--fields", "--format",
                                   "--jq",      "--output",         "--poll-interval", "--timeout",
                                   "--token",   "--wait-timeout",   "-f",       "-o"};

}  // namespace

std::string configDirectory() {
  if (const char* dir = std::getenv("SELLBOX_CONFIG_DIR"); dir && *dir) return dir;
  auto home = pathutils::UserHomeDir();
  if (!home) return ".sellbox";
  return *home + "/.sellbox";
}

bool invocationFlagConsumesValue(std::string_view arg, const std::vector<std::string>* extra) {
  std::string a = Trim(arg);
  if (std::any_of(std::begin(kValueFlags), std::end(kValueFlags), [&](const char* f) { return a == f; })) return true;
  return extra && std::find(extra->begin(), extra->end(), a) != extra->end();
}

std::string invocationRootArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = Trim(args[i]);
    if (a.empty()) continue;
    if (a == "--") return {};
    if (invocationFlagConsumesValue(a)) {
      ++i;
      continue;
    }
    if (!strutil::StartsWith(a, "-")) return a;
  }
  return {};
}

}  // namespace sellbox::app
