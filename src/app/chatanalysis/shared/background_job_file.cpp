#include "app/chatanalysis/shared/background_job_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

// Holds flock on the guard file; the guard is never removed, so both
// processes always lock the same inode.
struct JobFileGuard {
  int fd = -1;
  explicit JobFileGuard(const std::string& path) {
    fd = ::open((path + ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~JobFileGuard() {
    if (fd >= 0) ::close(fd);  // closing drops the lock
  }
  JobFileGuard(const JobFileGuard&) = delete;
  JobFileGuard& operator=(const JobFileGuard&) = delete;
};

}  // namespace

std::string jobTimestamp(std::chrono::system_clock::time_point t) {
  return ClockText(t);
}

std::expected<void, errors::Error> modifyJobFile(std::string_view path,
                                                             const std::function<void(jsonstrict::Value&)>& change) {
  std::string p = strutil::Trim(path);
  if (p.empty()) return {};
  // Without the guard file (read-only directory) the update still goes
  // ahead: losing exclusion is better than losing the update.
  JobFileGuard guard(p);
  auto job = readJSONFile(p);
  if (!job) return std::unexpected(job.error());
  if (!job->is_object()) return std::unexpected(errors::New(fmt::format("job file {} is not a JSON object", p)));
  change(*job);
  return writeJSONFileAtomic(p, *job);
}

void mergeJobFields(jsonstrict::Value& job, const jsonstrict::Value& fields) {
  if (!fields.is_object()) return;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.value().is_null()) {
      job.erase(it.key());
    } else {
      job[it.key()] = it.value();
    }
  }
}

std::expected<void, errors::Error> mergeJobFile(std::string_view path, const jsonstrict::Value& fields) {
  return modifyJobFile(path, [&](jsonstrict::Value& job) { mergeJobFields(job, fields); });
}

}  // namespace sellbox::app::chatanalysis
