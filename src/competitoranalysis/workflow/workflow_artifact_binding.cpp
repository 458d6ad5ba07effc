/*
 * Turns a path into a binding of absolute path, size and SHA-256, and writes such a binding as
 * JSON. The path is looked up first, then opened, and the opened descriptor is checked again and
 * hashed.
 */
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "competitoranalysis/shared/fileops.hpp"
#include "ctx/context.hpp"
#include "validate/path.hpp"

namespace sellbox::competitoranalysis {

// ordered_json keeps insertion order, so the keys come out as path, size, sha256.
nlohmann::ordered_json toJSON(const WorkflowDeliveryArtifact& artifact) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["path"] = artifact.Path;
  o["size"] = artifact.Size;
  o["sha256"] = artifact.SHA256;
  return o;
}

// lstat sees a link itself where stat would follow it. O_NONBLOCK keeps the open from hanging if a
// FIFO has taken the file's place; the fstat check then refuses it.
std::expected<WorkflowDeliveryArtifact, errors::Error> competitorWorkflowDeliveryArtifact(const std::string& path) {
  auto abs = validate::AbsPath(path);
  if (!abs) return std::unexpected(abs.error());
  struct stat before {};
  if (::lstat(abs->c_str(), &before) != 0) return std::unexpected(errors::FromErrno("lstat", *abs, errno));
  if (S_ISLNK(before.st_mode)) return std::unexpected(errors::New("artifact must not be a symbolic link"));
  if (!S_ISREG(before.st_mode) || before.st_size <= 0) {
    return std::unexpected(errors::New("artifact must be a non-empty regular file"));
  }
  // O_NOFOLLOW: a link swapped in after the look-up is refused by the open.
  const int fd = ::open(abs->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", *abs, errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(errors::FromErrno("fstat", *abs, e));
  }
  if (!S_ISREG(opened.st_mode) || opened.st_size != before.st_size) {
    ::close(fd);
    return std::unexpected(errors::New("artifact identity changed while opening"));
  }
  auto sum = descriptorSHA256Context(ctx::Context::Background(), fd, *abs);
  ::close(fd);
  if (!sum) return std::unexpected(sum.error());
  // Size and hash both come from the open descriptor, not from a second look at the path.
  return WorkflowDeliveryArtifact{*abs, static_cast<std::int64_t>(opened.st_size), *sum};
}

}  // namespace sellbox::competitoranalysis
