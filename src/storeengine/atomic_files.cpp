// Atomic, private writes of store analytics files and the references (size and SHA-256 measured from disk, not from
// memory) that bind readers to what was written. Every JSON document goes through one canonical encoder: keys in
// ascending byte order, numbers exactly as read, secret-like keys blanked; a long run's manifest, saved once per
// page, is encoded straight into its file rather than held again as text.
#include "storeengine/atomic_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>

#include "errors/secrets.hpp"
#include "logging/redact.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::storeengine {
namespace {

// Finds the first non-finite double, which standard JSON cannot hold.
bool sawsAfHasNonFinite(const jsonstrict::Value& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  // Iterating an object yields its member values, so one loop serves lists and objects alike.
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (sawsAfHasNonFinite(item)) return true;
    }
  }
  return false;
}

errors::Error sawsAfFail(std::string_view what, errors::Error cause) { return errors::Wrapf(what, std::move(cause)); }

// Streams an open descriptor through SHA-256, counting the bytes.
std::expected<std::pair<std::int64_t, std::string>, errors::Error> sawsAfHashFd(int fd, const std::string& path) {
  // The descriptor stays open; both callers close it themselves after the hash.
  auto sum = strutil::SHA256OfDescriptor(fd);
  if (!sum) return std::unexpected(errors::FromErrno("read", path, sum.error()));
  return std::pair{sum->bytes, std::move(sum->hex)};
}

// Creates missing parents first, by recursion. With just "/a" present, "/a/b/c" recurses down to
// "/a", finds it, then makes "/a/b" and last "/a/b/c". Mode 0700 applies to directories made here;
// existing ones keep theirs.
std::expected<void, errors::Error> sawsAfMkdirAll(const std::string& dir) {
  struct stat info {};
  // stat follows symbolic links, so a link to a directory is accepted as one. Something else under
  // that name is reported as ENOTDIR.
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(errors::FromErrno("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  // The recursion ends at a name directly under the root, such as "/a" (slash at 0), and at a
  // relative name without a slash.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = sawsAfMkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  // Another process may create the directory between the stat above and this call, so EEXIST is no
  // failure.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errors::FromErrno("mkdir", dir, errno));
  }
  return {};
}

}  // namespace

namespace {

// Tells whether a redacted copy is needed, and stops at the first hit. Without one the encoders
// can work on the caller's value directly and skip the copy.
bool sawsAfHasSecretKey(const jsonstrict::Value& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A match on the key is enough whatever its value holds, since the whole value gets blanked.
      if (logging::IsSensitiveKey(it.key()) || sawsAfHasSecretKey(*it)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (sawsAfHasSecretKey(item)) return true;
    }
  }
  return false;
}

// A copy with every secret-named member's value, whatever it is, blanked
// and every object's keys in byte order.
jsonstrict::Value sawsAfRedacted(const jsonstrict::Value& value) {
  // Redaction changes its argument in place, so it runs on a copy and the caller's value keeps its
  // secrets.
  jsonstrict::Value out = value;
  logging::RedactSecretMembers(out, {.replace = logging::RedactOptions::Replace::Any, .sortKeys = true});
  return out;
}

}  // namespace

// Gives the value a reader would get back from the file: encoded, decoded again, then redacted.
// Unlike encodeLocalStoreAnalyticsJSON it returns a value rather than text, and the input stays
// unchanged.
std::expected<jsonstrict::Value, errors::Error> normalizeAndRedactLocalStoreAnalyticsValue(
    const jsonstrict::Value& value) {
  // Checked before encoding, so a NaN or infinity ends in a clear error.
  if (sawsAfHasNonFinite(value)) {
    return std::unexpected(errors::New("normalize local store analytics JSON: json: unsupported value: non-finite number"));
  }
  auto decoded = jsonstrict::Decode(jsonstrict::Encode(value));
  if (!decoded) return std::unexpected(errors::New("normalize local store analytics JSON: " + decoded.error().message));
  return sawsAfRedacted(*decoded);
}

// Builds the canonical text in memory, indented by two and closed by one newline. The object
// {"b":1,"a":2} comes out with "a" on the line before "b", so member order in memory has no effect
// on the bytes or their hash.
std::expected<std::string, errors::Error> encodeLocalStoreAnalyticsJSON(const jsonstrict::Value& value) {
  // Encoding the exact-number decoding of a value's encoding gives the
  // very bytes of encoding the value itself (every number prints back as
  // the text it was read from), so the bytes come from one encoding; only
  // the redaction needs a copy, and only when a secret-like key is there.
  // The manifest of a long collect run is saved once per page, which makes
  // this the hot path.
  if (sawsAfHasNonFinite(value)) {
    return std::unexpected(errors::New("normalize local store analytics JSON: json: unsupported value: non-finite number"));
  }
  // writeLocalStoreAnalyticsJSONAtomic sets the same three options for its streamed route. Change
  // them together, or one value would get different bytes, and so a different SHA-256, depending
  // on whether it holds a secret-like key.
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  options.sort_keys = true;
  options.escape_html = false;
  std::string out = sawsAfHasSecretKey(value) ? jsonstrict::Encode(sawsAfRedacted(value), options)
                                              : jsonstrict::Encode(value, options);
  // The newline is part of the file and therefore counts in the measured size and hash.
  out.push_back('\n');
  return out;
}

namespace {

// The same layout as for a whole document, plus the nesting depth of an element, which has to
// agree with the indentation Append writes in front of it.
jsonstrict::EncodeOptions sawsAfArrayElementOptions(int depth) {
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  options.sort_keys = true;
  options.escape_html = false;
  options.depth = depth;
  return options;
}

}  // namespace

// Depth 1 means the array is the whole document.
LocalStoreAnalyticsArrayEncoder::LocalStoreAnalyticsArrayEncoder() : LocalStoreAnalyticsArrayEncoder(1) {}

// `depth` is the nesting level of the elements: 1 for a top-level array, 2 for an array that is a
// direct member of the outermost object. The key test and the marker go to the element encoder, so
// Append needs no redacted copy of its own.
LocalStoreAnalyticsArrayEncoder::LocalStoreAnalyticsArrayEncoder(int depth)
    : encoder_(sawsAfArrayElementOptions(depth), logging::IsSensitiveKey, errors::kRedactedMarker), depth_(depth) {}

// Adds one element to the growing text, with the opening bracket or a comma before it. Two
// elements at depth 1 give "[", a line with the first, a comma, and a line with the second; the
// closing bracket is left to Finish. `first_` carries the state between calls, so one encoder
// serves one array.
std::expected<void, errors::Error> LocalStoreAnalyticsArrayEncoder::Append(std::string& out,
                                                                           const jsonstrict::Value& element) {
  out += first_ ? "[\n" : ",\n";
  out.append(static_cast<std::size_t>(2 * depth_), ' ');
  first_ = false;
  // A non-zero result reports non-finite numbers. By then `out` already holds the separator, so
  // after an error the text must be dropped, not continued.
  if (encoder_.Append(out, element) != 0) {
    return std::unexpected(errors::New("normalize local store analytics JSON: json: unsupported value: non-finite number"));
  }
  return {};
}

// Closes the array, and is needed even when nothing was appended, since the opening bracket is
// otherwise missing; that case gives "[]".
void LocalStoreAnalyticsArrayEncoder::Finish(std::string& out) {
  if (first_) {
    out += "[]";
  } else {
    out += '\n';
    // The bracket sits one level above the elements: at depth 3 they are indented by 6 blanks and
    // the bracket by 4.
    out.append(static_cast<std::size_t>(2 * (depth_ - 1)), ' ');
    out += ']';
  }
  // Just a top-level array ends the document; after a nested one the caller still has to write the
  // rest of the enclosing object.
  if (depth_ == 1) out += '\n';
}

// An element that cannot be encoded discards the whole text, so the caller gets a complete array
// or an error. No elements give "[]" and a newline.
std::expected<std::string, errors::Error> encodeLocalStoreAnalyticsJSONArray(
    const std::vector<jsonstrict::Value>& elements) {
  LocalStoreAnalyticsArrayEncoder encoder;
  std::string out;
  for (const auto& element : elements) {
    if (auto appended = encoder.Append(out, element); !appended) return std::unexpected(appended.error());
  }
  encoder.Finish(out);
  return out;
}

std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsBytesAtomic(
    const std::string& absolutePath, std::string_view bytes) {
  // The view is used before this call returns, so the caller's bytes need not live longer than
  // that.
  return writeLocalStoreAnalyticsStreamAtomic(absolutePath,
                                              [bytes](const LocalStoreAnalyticsByteSink& sink) { return sink(bytes); });
}

// Runs in a fixed order: directory, temporary file, content from `produce`, hash read back from
// disk, length check, commit. The target path is replaced in the last step, so an error before it
// leaves the earlier file as it was. `produce` may call the sink repeatedly, and the pieces are
// joined in call order.
std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsStreamAtomic(
    const std::string& absolutePath,
    const std::function<std::expected<void, errors::Error>(const LocalStoreAnalyticsByteSink& sink)>& produce) {
  auto slash = absolutePath.find_last_of('/');
  // "a.json" gives ".", "/a.json" gives "/", and "/x/y/a.json" gives "/x/y".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : absolutePath.substr(0, slash));
  if (auto made = sawsAfMkdirAll(dir); !made) return std::unexpected(sawsAfFail("create local store analytics directory", made.error()));
  // sawsAfMkdirAll leaves the mode of an existing directory alone, so it is set here on each
  // write. This affects the file's direct parent and not the directories above it, so the parent
  // should belong to the store alone.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(sawsAfFail("secure local store analytics directory", errors::FromErrno("chmod", dir, errno)));
  }

  // removeLocalStoreAnalyticsTemporaries finds leftovers by this same prefix; the two must change
  // together.
  auto file = pathutils::AtomicFile::Create(absolutePath, {.mode = 0600, .tempPrefix = ".sellbox-local-store-analytics-"});
  if (!file) return std::unexpected(sawsAfFail("create temporary local store analytics file", file.error()));
  std::int64_t written = 0;
  // Captures `file` and `written` by reference, so `produce` must not keep the sink for use after
  // it returns.
  const LocalStoreAnalyticsByteSink sink = [&](std::string_view bytes) -> std::expected<void, errors::Error> {
    if (auto wrote = file->Write(bytes); !wrote) {
      return std::unexpected(sawsAfFail("write temporary local store analytics file", wrote.error()));
    }
    // Counts just the bytes of successful writes, as the expected length for the check before the
    // commit.
    written += static_cast<std::int64_t>(bytes.size());
    return {};
  };
  if (auto produced = produce(sink); !produced) return std::unexpected(produced.error());
  // The reference is measured from the bytes on disk, not from memory.
  const int readFd = ::open(file->TempPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // The temporary file is opened a second time for reading, and O_NOFOLLOW refuses a symbolic link
  // put in its place.
  if (readFd < 0) {
    return std::unexpected(sawsAfFail("open temporary local store analytics file for hashing",
                                      errors::FromErrno("open", file->TempPath(), errno)));
  }
  auto hashed = sawsAfHashFd(readFd, file->TempPath());
  ::close(readFd);
  if (!hashed) return std::unexpected(sawsAfFail("hash temporary local store analytics file", hashed.error()));
  // A different length means the file on disk is not what was handed to the sink, so it must not
  // reach the target path.
  if (hashed->first != written) {
    return std::unexpected(errors::New("local store analytics file length changed before commit"));
  }
  if (auto done = file->Commit(); !done) {
    return std::unexpected(sawsAfFail("commit local store analytics file", done.error()));
  }
  // Path and the adapter fields stay at their defaults; the caller fills them in.
  LocalStoreAnalyticsFileReference ref;
  ref.Bytes = hashed->first;
  ref.SHA256 = hashed->second;
  return ref;
}

// Removes temporary files left by interrupted writes, in `dir` and below. They are picked by name
// and type, not by age, so this must not run while a write is under way in the same tree. Errors
// are not reported: a missing directory simply yields nothing to remove.
void removeLocalStoreAnalyticsTemporaries(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> stale;
  // The first error of the walk ends it, and what was found up to then is still removed.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // symlink_status looks at the entry itself, so a symbolic link with a matching name is left in
    // place.
    if (name.starts_with(".sellbox-local-store-analytics-") && name.ends_with(".tmp") &&
        it->symlink_status(ec).type() == fs::file_type::regular) {
      stale.push_back(it->path());
    }
  }
  // Unlinking waits until the walk is over, so the iterator does not move through directories that
  // are changing.
  for (const auto& path : stale) ::unlink(path.c_str());
}

namespace {

// A stream buffer that hands what is written to a byte sink; the first
// failure of the sink is kept and the stream goes bad.
class SawsAfSinkBuf : public std::streambuf {
 public:
  // Keeps a reference, so the sink must outlive the buffer.
  explicit SawsAfSinkBuf(const LocalStoreAnalyticsByteSink& sink) : sink_(sink) {}
  [[nodiscard]] const errors::Error& failure() const { return failure_; }

 protected:
  // Passes the whole block on or reports 0; the short count makes the stream set its bad bit.
  // After a failure the sink is not called again, so the first error is the one kept.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (failure_) return 0;
    if (auto wrote = sink_(std::string_view(s, static_cast<std::size_t>(n))); !wrote) {
      failure_ = wrote.error();
      return 0;
    }
    return n;
  }
  // The buffer sets up no put area, so a single character, such as the final newline, arrives here
  // and goes out as a one-byte write. An eof argument carries no character and counts as success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  const LocalStoreAnalyticsByteSink& sink_;
  errors::Error failure_;
};

}  // namespace

std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsJSONAtomic(
    const std::string& absolutePath, const jsonstrict::Value& value) {
  // The bytes of encodeLocalStoreAnalyticsJSON, encoded straight into the
  // file: a long run's manifest is never held once more as text.
  if (sawsAfHasNonFinite(value)) {
    return std::unexpected(errors::New("normalize local store analytics JSON: json: unsupported value: non-finite number"));
  }
  // Blanking needs a changed copy, so this case takes the in-memory route; values without
  // secret-like keys are streamed.
  if (sawsAfHasSecretKey(value)) {
    auto bytes = encodeLocalStoreAnalyticsJSON(value);
    if (!bytes) return std::unexpected(bytes.error());
    return writeLocalStoreAnalyticsBytesAtomic(absolutePath, *bytes);
  }
  return writeLocalStoreAnalyticsStreamAtomic(
      absolutePath, [&value](const LocalStoreAnalyticsByteSink& sink) -> std::expected<void, errors::Error> {
        SawsAfSinkBuf buf(sink);
        std::ostream os(&buf);
        jsonstrict::EncodeOptions options;
        options.indent = 2;
        options.sort_keys = true;
        options.escape_html = false;
        jsonstrict::EncodeTo(os, value, options);
        os.put('\n');
        os.flush();
        // The stream shows a failed write just as a state bit, so the error itself is fetched from
        // the buffer. Without this check a cut-off document could be committed, because `written`
        // counts accepted bytes alone and would still match the length on disk.
        if (buf.failure()) return std::unexpected(buf.failure());
        return {};
      });
}

// Measures a file already in place, for comparison with a stored reference. Symbolic links are
// followed here, unlike in the write path, and Path is left for the caller to fill.
std::expected<LocalStoreAnalyticsFileReference, errors::Error> readLocalStoreAnalyticsFileReference(
    const std::string& absolutePath) {
  int fd = ::open(absolutePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", absolutePath, errno));
  auto hashed = sawsAfHashFd(fd, absolutePath);
  // A close error is reported if the hash succeeded; otherwise the earlier read error is the more
  // useful one and is returned below.
  if (::close(fd) != 0 && hashed) return std::unexpected(errors::FromErrno("close", absolutePath, errno));
  if (!hashed) return std::unexpected(hashed.error());
  LocalStoreAnalyticsFileReference ref;
  ref.Bytes = hashed->first;
  ref.SHA256 = hashed->second;
  return ref;
}

// Path, bytes and sha256 are written even when empty or 0. The other members appear just when set,
// so a missing "importable" stands for false, which is also how
// localStoreAnalyticsFileReferenceFromJSON reads it.
jsonstrict::Value localStoreAnalyticsFileReferenceJSON(const LocalStoreAnalyticsFileReference& ref) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["path"] = ref.Path;
  out["bytes"] = ref.Bytes;
  out["sha256"] = ref.SHA256;
  if (!ref.AdapterName.empty()) out["adapter_name"] = ref.AdapterName;
  if (!ref.AdapterRole.empty()) out["adapter_role"] = ref.AdapterRole;
  if (ref.Importable) out["importable"] = true;
  if (ref.Lineage.is_object() && !ref.Lineage.empty()) out["lineage"] = ref.Lineage;
  return out;
}

// Reads a reference back strictly: a wrong type or an unknown field fails the whole read. Missing
// fields are no error and keep their defaults, so an empty object gives an empty reference, and
// callers that need a path or hash must check for it.
std::expected<LocalStoreAnalyticsFileReference, errors::Error> localStoreAnalyticsFileReferenceFromJSON(
    const jsonstrict::Value& value) {
  if (!value.is_object()) return std::unexpected(errors::New("file reference must be a JSON object"));
  LocalStoreAnalyticsFileReference ref;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const jsonstrict::Value& member = it.value();
    auto wrongType = [&] { return std::unexpected(errors::New("file reference field " + key + " has the wrong type")); };
    // Null counts as absent. As this comes before the name tests, a null member passes under
    // whatever name it has.
    if (member.is_null()) continue;
    if (key == "path" || key == "sha256" || key == "adapter_name" || key == "adapter_role") {
      if (!member.is_string()) return wrongType();
      std::string text = member.get<std::string>();
      if (key == "path") ref.Path = text;
      else if (key == "sha256") ref.SHA256 = text;
      else if (key == "adapter_name") ref.AdapterName = text;
      else ref.AdapterRole = text;
    } else if (key == "bytes") {
      // Accepts signed and unsigned integers, but not a double, even a whole one such as 12.0.
      if (!member.is_number_integer()) return wrongType();
      ref.Bytes = member.get<std::int64_t>();
    } else if (key == "importable") {
      if (!member.is_boolean()) return wrongType();
      ref.Importable = member.get<bool>();
    } else if (key == "lineage") {
      if (!member.is_object()) return wrongType();
      ref.Lineage = member;
    } else {
      return std::unexpected(errors::New("file reference has unknown field \"" + key + "\""));
    }
  }
  return ref;
}

}  // namespace sellbox::storeengine
