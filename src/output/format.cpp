/*
 * Turns text options into an output format, a field list or the agent-mode switch, and opens the
 * stream a command writes its result to. Writer checks the path, creates the file and returns an
 * FdStream with a finish function; bytes put into the stream pass through FdBuf into an
 * AtomicFile. A failed write is stored along the way, so callers must call finish to get its error
 * and to commit the new content.
 */
#include "output/format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "output/files.hpp"
#include "output/internal/output_file.hpp"
#include "validate/path.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/write_buf.hpp"

namespace sellbox::output {
namespace {

// A stream buffer over a file being replaced whole: the bytes go to a
// temporary beside the target, renamed over it when closed without a write
// failure. It remembers the first write failure; closing happens once and its
// result is kept.
class FdBuf final : public strutil::WriteBuf {
 public:
  FdBuf(pathutils::AtomicFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  std::expected<void, errors::Error> close() {
    std::call_once(closed_, [this] {
      // After a failed write the content is incomplete, so the file is aborted instead of
      // committed and a partial result does not replace the target.
      if (writeErr_) {
        file_.Abort();
        closeResult_ = std::unexpected(writeErr_);
        return;
      }
      // Only the wording depends on this: a failed commit is reported as a failed close for a
      // direct file and as a failed replace otherwise.
      const bool direct = file_.Direct();
      if (auto done = file_.Commit(); !done) {
        closeResult_ = std::unexpected(newOutputWriteError(
            direct ? "close_output_file_failed" : "replace_output_file_failed",
            fmt::format("{} output file {}", direct ? "close" : "replace", strutil::Quote(path_)), done.error()));
      }
    });
    return closeResult_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Taking no bytes makes the stream set its badbit. Once a write has failed, later ones are
    // refused, so the stored error stays the first one.
    if (writeErr_ || file_.Fd() < 0) return 0;
    if (auto w = file_.Write(std::string_view(s, static_cast<std::size_t>(n))); !w) {
      writeErr_ = newOutputWriteError("write_output_file_failed",
                                      fmt::format("write output file {}", strutil::Quote(path_)), w.error());
      return 0;
    }
    return n;
  }

 private:
  pathutils::AtomicFile file_;
  std::string path_;
  errors::Error writeErr_;
  std::once_flag closed_;
  std::expected<void, errors::Error> closeResult_;
};

class FdStream final : public std::ostream {
 public:
  // The base is built before buf_, so it starts without a buffer; the rdbuf call in the body
  // attaches buf_ and clears the badbit that a null buffer leaves set.
  FdStream(pathutils::AtomicFile file, std::string path) : std::ostream(nullptr), buf_(std::move(file), std::move(path)) {
    rdbuf(&buf_);
  }
  FdBuf& buf() { return buf_; }

 private:
  FdBuf buf_;
};

}  // namespace

Format ResolveFormat(std::string_view value) {
  std::string v = strutil::Lower(strutil::Trim(value));
  if (v == "json") return Format::JSON;
  if (v == "raw") return Format::Raw;
  if (v == "auto") return Format::Auto;
  if (v == "md" || v == "markdown") return Format::Markdown;
  return Format::Table;
}

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

Format ResolveFormatForWriter(std::string_view value, int fd) {
  Format f = ResolveFormat(value);
  if (f != Format::Auto) return f;
  return IsTerminal(fd) ? Format::Table : Format::JSON;
}

// Each name returned for a declared code resolves back to that code through ResolveFormat; for
// Markdown it is the long spelling, not "md".
std::string_view FormatName(Format format) {
  switch (format) {
    case Format::JSON:
      return "json";
    case Format::Raw:
      return "raw";
    case Format::Auto:
      return "auto";
    case Format::Markdown:
      return "markdown";
    default:
      return "table";
  }
}

std::vector<std::string> ParseFields(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  // A comma inside a bracketed member name (`.["a,b"]`) is part of it.
  std::string part;
  auto flush = [&] {
    std::string name = strutil::Trim(part);
    if (!name.empty()) out.push_back(std::move(name));
    part.clear();
  };
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      part += c;
      // A backslash takes the next character with it, so an escaped quote does not end the name. A
      // backslash at the very end is kept alone.
      if (c == '\\' && i + 1 < value.size()) {
        part += value[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == ',') {
      flush();
      continue;
    }
    // Only a quote directly after a bracket opens a name. In a"b,c the comma still splits, giving
    // a"b and c; after an unclosed [" the rest of the value is one part.
    if (c == '"' && !part.empty() && part.back() == '[') quoted = true;
    part += c;
  }
  flush();
  return out;
}

bool AgentModeFromEnv(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::optional<std::string> v = lookup ? lookup("SELLBOX_AGENT_MODE") : std::nullopt;
  if (!v) return true;
  const std::string s = strutil::Lower(strutil::Trim(*v));
  return !(s == "0" || s == "n" || s == "no" || s == "off" || s == "false");
}

bool AgentModeFromEnv() {
  return AgentModeFromEnv([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::expected<FileWriter, errors::Error> Writer(const std::string& path) {
  FileWriter w;
  if (strutil::Trim(path).empty()) {
    // std::cout is not owned here, so the deleter does nothing.
    w.os = std::shared_ptr<std::ostream>(&std::cout, [](std::ostream*) {});
    w.finish = [] { return std::expected<void, errors::Error>{}; };
    return w;
  }
  auto checked = validate::SafeOutputPath(path);
  if (!checked) return std::unexpected(checked.error());
  // A rewrite in place would leave a truncated file behind an interrupted
  // command; the old file stays until the new one is whole. The file is
  // created in the directory the check passed, reached without links.
  auto file = output_internal::CreateCheckedOutputFile(
      *checked, {.mode = 0666, .applyUmask = true, .keepExistingMode = true, .sync = false});
  if (!file) {
    return std::unexpected(newOutputWriteError("create_output_file_failed",
                                               fmt::format("create output file {}", strutil::Quote(*checked)),
                                               file.error()));
  }
  auto stream = std::make_shared<FdStream>(std::move(*file), *checked);
  w.os = stream;
  // The function shares ownership of the stream, so finish still works after os has been released.
  w.finish = [stream]() { return stream->buf().close(); };
  return w;
}

}  // namespace sellbox::output
