/*
 * Keeps one process-wide version and commit pair behind a reader-writer lock: the setter trims and
 * replaces both under one exclusive hold, and each getter returns a copy made under a shared one.
 */
#include "cli/buildinfo.hpp"

#include <mutex>
#include <shared_mutex>

#include "strutil/strutil.hpp"

namespace sellbox::cli {
namespace {

// A function-local static is built on first use, so callers do not depend on static initialization
// order.
std::shared_mutex& infoMu() {
  static std::shared_mutex mu;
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
  std::shared_lock lock(infoMu());
  return version();
}

std::string BuildCommit() {
  std::shared_lock lock(infoMu());
  return commit();
}

}  // namespace sellbox::cli
