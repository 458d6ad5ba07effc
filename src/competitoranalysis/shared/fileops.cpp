/*
 * Reads, hashes and writes files in slices, so that a cancelled context is noticed between them.
 * The path-based reader and hasher share one loop and differ in the sink that receives each slice;
 * the descriptor hasher runs the same loop on a descriptor its caller keeps. All file writes end
 * in writeFileAtomicContext, which fills a temporary and commits it over the target only after
 * writing and flushing have succeeded. The JSON writers produce or check the complete text before
 * that, so invalid raw JSON never reaches the disk.
 */
#include "competitoranalysis/shared/fileops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <memory>
#include <utility>

#include "competitoranalysis/shared/runctx.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Purely textual: "a/b.json" gives "a", "/b.json" gives "/", and a bare "b.json" gives "." so that
// the current directory is used.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads an open descriptor to its end slice by slice into `sink`, checking
// the context before each; the descriptor stays open.
template <class Sink>
std::expected<void, errors::Error> readDescriptorChunks(const ctx::Context& context, int fd, const std::string& path,
                                                        Sink&& sink) {
  // On the heap per call: a thread-local buffer would be zeroed in every
  // thread the program starts, whether it reads files or not.
  const auto buf = std::make_unique_for_overwrite<char[]>(kFileChunkBytes);
  for (;;) {
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    const ssize_t n = ::read(fd, buf.get(), kFileChunkBytes);
    if (n < 0) {
      // An interrupted read is not a failure. Going round the loop also checks the context again,
      // so a signal that came with a cancellation stops the read here.
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno("read", path, errno));
    }
    if (n == 0) return {};
    // The view points into the reused buffer and holds good only during this call; a sink must
    // copy or consume it. A short read passes just the bytes received.
    sink(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
}

// The same over the file at `path`; the descriptor is closed on every way out.
template <class Sink>
std::expected<void, errors::Error> readChunks(const ctx::Context& context, const std::string& path, Sink&& sink) {
  // `fd` owns the descriptor and only lends its number to the loop, so an early return closes it
  // too.
  auto fd = pathutils::OpenForRead(path);
  if (!fd) return std::unexpected(fd.error());
  return readDescriptorChunks(context, fd->Get(), path, std::forward<Sink>(sink));
}

}  // namespace

std::expected<std::string, errors::Error> readFileContext(const ctx::Context& context, const std::string& path) {
  std::string out;
  // On an error the part gathered so far is discarded, so callers never receive a truncated file
  // as content.
  auto read = readChunks(context, path, [&](std::string_view part) { out.append(part); });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<std::string, errors::Error> readRegularFileContext(const ctx::Context& context,
                                                                 const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself where stat would follow it, and this is what makes a link to a
  // plain file fail the next check.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errors::New("path is not a regular file: " + path));
  return readFileContext(context, path);
}

std::expected<std::string, errors::Error> fileSHA256Context(const ctx::Context& context, const std::string& path) {
  strutil::SHA256Hasher hasher;
  auto read = readChunks(context, path, [&](std::string_view part) { hasher.Update(part); });
  if (!read) return std::unexpected(read.error());
  return hasher.FinalHex();
}

std::expected<std::string, errors::Error> descriptorSHA256Context(const ctx::Context& context, int fd,
                                                                  const std::string& path) {
  // Hashing starts at the descriptor's current offset and leaves it at the end, so a caller that
  // wants the whole file, or wants to read it again, must seek first.
  strutil::SHA256Hasher hasher;
  auto read = readDescriptorChunks(context, fd, path, [&](std::string_view part) { hasher.Update(part); });
  if (!read) return std::unexpected(read.error());
  return hasher.FinalHex();
}

std::expected<void, errors::Error> writeFileAtomicContext(const ctx::Context& context, const std::string& path,
                                                          std::string_view data, mode_t mode) {
  // Checked before the directories are made, so a call that is already cancelled changes nothing
  // on disk.
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  if (auto made = pathutils::MkdirAll(parentOf(path), 0755); !made) return made;
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  pathutils::AtomicWriteOptions opts;
  opts.mode = mode;
  // ".<name>-<digits>": the form the collect workspace looks for when it
  // clears the leftovers of an interrupted write.
  opts.tempPrefix = ".";
  // The prefix uses the target's own name: "data.json" gives ".data.json-", followed by the
  // digits. Changing it would hide leftovers from the cleanup that looks for this form.
  opts.tempPrefix.append(pathutils::BaseName(path));
  opts.tempPrefix.push_back('-');
  opts.tempDecimal = true;
  opts.dirSyncBestEffort = true;
  auto file = pathutils::AtomicFile::Create(path, opts);
  if (!file) return std::unexpected(file.error());
  // Dropping `file` before Commit removes the temporary.
  for (std::size_t at = 0; at < data.size(); at += kFileChunkBytes) {
    // substr shortens the last slice by itself: 150000 bytes go out as 65536, 65536 and 18928.
    // Empty data skips the loop, and an empty file is still committed.
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    if (auto w = file->Write(data.substr(at, kFileChunkBytes)); !w) return w;
  }
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  if (auto flushed = file->Flush(); !flushed) return flushed;
  // The last point where cancelling leaves the old target in place; after Commit the new content
  // stays.
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  if (auto committed = file->Commit(); !committed) return committed;
  // The target is in place; a cancellation now still reports, as the caller
  // asked to stop and must not take the step as finished.
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  return {};
}

namespace {

jsonstrict::EncodeOptions competitorJSONOptions() {
  jsonstrict::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  return opts;
}

// A template because ordered_json keeps insertion order while json sorts its keys; converting one
// to the other first could change the member order in the file.
template <class J>
std::expected<void, errors::Error> writeJSONValue(const ctx::Context& context, const std::string& path,
    const J& value) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  std::string bytes = jsonstrict::Encode(value, competitorJSONOptions()) + "\n";
  // Encoding cannot be interrupted, so a cancellation during a large one is picked up here.
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  return writeFileAtomicContext(context, path, bytes, 0600);
}

}  // namespace

std::string competitorJSONBytes(const nlohmann::ordered_json& value) {
  // Must stay the same expression as in writeJSONValue, or these bytes, and anything computed from
  // them, would no longer match the written file.
  return jsonstrict::Encode(value, competitorJSONOptions()) + "\n";
}

std::expected<void, errors::Error> writeJSONAtomicContext(const ctx::Context& context, const std::string& path,
                                                          const nlohmann::ordered_json& value) {
  return writeJSONValue(context, path, value);
}

std::expected<void, errors::Error> writeJSONAtomicContext(const ctx::Context& context, const std::string& path,
                                                          const nlohmann::json& value) {
  return writeJSONValue(context, path, value);
}

std::expected<void, errors::Error> WriteRawJSONAtomicContext(const ctx::Context& context, const std::string& path,
                                                             std::string_view data) {
  // Decoding serves only as a check and its result is dropped: the caller's bytes are written as
  // they are, with no reformatting and no added line feed.
  if (!jsonstrict::Decode(data)) return std::unexpected(errors::New("raw JSON output is invalid"));
  return writeFileAtomicContext(context, path, data, 0600);
}

std::expected<void, errors::Error> syncDirectoryForOS(std::string_view os, const std::string& dir) {
  if (os == "windows") return {};
  // O_DIRECTORY makes the open fail if `dir` is anything but a directory.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", dir, errno));
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno and so hide why fsync failed.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errors::FromErrno("fsync", dir, e));
  return {};
}

}  // namespace sellbox::competitoranalysis
