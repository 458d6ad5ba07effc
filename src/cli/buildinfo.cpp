#include "cli/buildinfo.hpp"

#include <mutex>

#include "strutil/strutil.hpp"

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

}  // namespace

void SetBuildInfo(std::string_view v, std::string_view c) {
  std::lock_guard lock(infoMu());
  version() = strutil::Trim(v);
  commit() = strutil::Trim(c);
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
