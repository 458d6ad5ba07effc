#include "cli/buildinfo.hpp"

#include <mutex>

namespace sellbox::cli {
namespace {

std::mutex& infoMu() {
  static std::mutex mu;
  return mu;
}
std::string& version() {
  static std::string v;
  return v;
}
std::string& commit() {
  static std::string c;
  return c;
}
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

void SetBuildInfo(std::string_view v, std::string_view c) {
  std::lock_guard lock(infoMu());
  version() = trim(v);
  commit() = trim(c);
}

std::string BuildVersion() {
  std::lock_guard lock(infoMu());
  return version();
}

std::string BuildCommit() {
  std::lock_guard lock(infoMu());
  return commit();
}

// The tool commands that keep a snapshot arrive with the dynamic builder.
void ClearDynamicJSONFileSnapshot(cobracmd::Command*) {}

}  // namespace sellbox::cli
