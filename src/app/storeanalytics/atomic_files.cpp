/*
 * Writes JSON and raw bytes so that a reader of the target path meets either the old file or the
 * complete new one, and hands back the length and SHA-256 of what was written. JSON first passes
 * the encoders, which reject non-finite numbers and blank out members with secret-like names; the
 * byte writer does no redaction of its own. That writer fills a temporary file beside the target,
 * syncs it, reads it back for hashing and renames it last. The same hashing serves existing files,
 * and two converters carry file references to and from JSON.
 */
#include "app/storeanalytics/atomic_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <random>

namespace sellbox::app::storeanalytics {
namespace {

constexpr std::string_view kSawsAfRedacted = "[REDACTED]";

bool sawsAfEndsWithAny(std::string_view key, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view suffix : suffixes) {
    if (key.ends_with(suffix)) return true;
  }
  return false;
}

bool sawsAfIsAnyOf(std::string_view key, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (key == name) return true;
  }
  return false;
}

// Finds the first non-finite double, which standard JSON cannot hold.
bool sawsAfHasNonFinite(const jsonstrict::Value& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (sawsAfHasNonFinite(item)) return true;
    }
  }
  return false;
}

// Writes each byte as two lowercase digits, high half first: byte 0x3A gives "3a", and the 32
// bytes of a SHA-256 give 64 characters.
std::string sawsAfHex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

errors::Error sawsAfFail(std::string_view what, errors::Error cause) { return errors::Wrapf(what, std::move(cause)); }

// Streams an open descriptor through SHA-256, counting the bytes.
std::expected<std::pair<std::int64_t, std::string>, errors::Error> sawsAfHashFd(int fd, const std::string& path) {
  // The context is freed on each return path, but the descriptor stays open for the caller to
  // close. Hashing starts at the descriptor's current offset, so callers pass a freshly opened
  // one.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(errors::New("initialise SHA-256"));
  }
  std::int64_t total = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    total += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return std::pair{total, sawsAfHex(digest, len)};
}

// Creates missing parents first. With only /a present, "/a/b/c" recurses to "/a/b" and then "/a",
// which exists, and makes b and c on the way back.
std::expected<void, errors::Error> sawsAfMkdirAll(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    // The path exists as something other than a directory, so creating it cannot succeed.
    return std::unexpected(errors::FromErrno("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  // The recursion ends at a relative name without a slash, or at a slash in position 0, which
  // leaves only the root above.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = sawsAfMkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errors::FromErrno("mkdir", dir, errno));
  }
  return {};
}

std::uint64_t sawsAfRandom() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    // Without OpenSSL's generator, two 32-bit draws fill the upper and lower halves. The number
    // only has to make name clashes rare; the exclusive open catches the rest.
    value = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  }
  return value;
}

// Closes and removes the temporary file on every way out; after the rename
// the removal finds nothing.
struct sawsAfTempGuard {
  // Minus one means no descriptor is owned. Code that closes the file itself must set this back
  // first, or the destructor would close the same number again, perhaps after it was reused.
  int fd = -1;
  std::string path;
  ~sawsAfTempGuard() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Compares names without case or separators, so "Access-Token", "access_token" and "accessToken"
// all become "accesstoken".
bool isLocalStoreAnalyticsSecretKey(std::string_view rawKey) {
  std::string key;
  key.reserve(rawKey.size());
  for (char c : rawKey) {
    if (c == '_' || c == '-' || c == '.') continue;
    key.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // These names are let through before the other tests are tried.
  if (sawsAfIsAnyOf(key, {"tokencount", "cookiepolicy", "nextpagetoken", "passwordstrength", "continuationtoken",
                          "authorizationstatus", "businesspasswordstatus"})) {
    return false;
  }
  if (sawsAfIsAnyOf(key, {"token", "cookie", "password", "chattoken", "setcookie", "accesstoken", "clientsecret",
                          "refreshtoken", "authorization"})) {
    return true;
  }
  // Paging cursors are kept, other names ending in token are secret: "next_page_token" starts with
  // "nextpage" and passes, while "page_token" becomes "pagetoken" and is redacted.
  if (key.ends_with("token")) return !(key.starts_with("nextpage") || key.starts_with("continuation"));
  // Only the end of the name counts here: "x-api-key" becomes "xapikey" and matches, "session_id"
  // becomes "sessionid" and does not.
  return sawsAfEndsWithAny(key, {"authorization", "cookie", "clientsecret", "password", "apikey", "secret",
                                 "credential", "session", "signature"});
}

namespace {

// Must use the same key test as the redaction, because the encoders skip the redacting copy when
// this answers false. The value under a matching key does not matter; even a null counts.
bool sawsAfHasSecretKey(const jsonstrict::Value& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isLocalStoreAnalyticsSecretKey(it.key()) || sawsAfHasSecretKey(*it)) return true;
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

}  // namespace

// Builds a copy and leaves the input unchanged. Only member names decide, so a string in an array
// or at the top level is copied whatever its text says.
jsonstrict::Value redactLocalStoreAnalyticsSecrets(const jsonstrict::Value& value) {
  if (value.is_object()) {
    jsonstrict::Value out = jsonstrict::Value::object();
    for (const std::string& key : jsonstrict::SortedKeys(value)) {
      const jsonstrict::Value& member = value.at(key);
      // The whole value is replaced, nested content included: {"session":{"id":7}} becomes
      // {"session":"[REDACTED]"}.
      out[key] = isLocalStoreAnalyticsSecretKey(key) ? jsonstrict::Value(kSawsAfRedacted)
                                                     : redactLocalStoreAnalyticsSecrets(member);
    }
    return out;
  }
  if (value.is_array()) {
    jsonstrict::Value out = jsonstrict::Value::array();
    for (const auto& item : value) out.push_back(redactLocalStoreAnalyticsSecrets(item));
    return out;
  }
  return value;
}

std::expected<jsonstrict::Value, errors::Error> normalizeAndRedactLocalStoreAnalyticsValue(
    const jsonstrict::Value& value) {
  if (sawsAfHasNonFinite(value)) {
    return std::unexpected(errors::New("normalize local store analytics JSON: json: unsupported value: non-finite number"));
  }
  // Going through text and back gives the caller what a reader of the encoded JSON would get; a
  // decoding error is passed on with its message.
  auto decoded = jsonstrict::Decode(jsonstrict::Encode(value));
  if (!decoded) return std::unexpected(errors::New("normalize local store analytics JSON: " + decoded.error().message));
  return redactLocalStoreAnalyticsSecrets(*decoded);
}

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
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  // Sorted keys keep the bytes, and with them the SHA-256 of the written file, independent of the
  // order in which members were added.
  options.sort_keys = true;
  options.escape_html = false;
  std::string out = sawsAfHasSecretKey(value) ? jsonstrict::Encode(redactLocalStoreAnalyticsSecrets(value), options)
                                              : jsonstrict::Encode(value, options);
  // The newline is part of the returned bytes, so it counts in the length and hash of a file
  // written from them.
  out.push_back('\n');
  return out;
}

std::expected<std::string, errors::Error> encodeLocalStoreAnalyticsJSONArray(
    const std::vector<jsonstrict::Value>& elements) {
  // Handled apart because the code below would put a line break between the brackets.
  if (elements.empty()) return std::string("[]\n");
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  options.sort_keys = true;
  options.escape_html = false;
  // Tells the encoder that the elements sit one level deep, inside brackets written by hand; the
  // separators below supply the two spaces before an element's first line.
  options.depth = 1;
  std::string out = "[";
  bool first = true;
  for (const auto& element : elements) {
    if (sawsAfHasNonFinite(element)) {
      return std::unexpected(
          errors::New("normalize local store analytics JSON: json: unsupported value: non-finite number"));
    }
    // The separator goes before each element, so no comma follows the last one. Elements 1 and 2
    // give four lines: the opening bracket, "  1,", "  2" and the closing bracket.
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += sawsAfHasSecretKey(element) ? jsonstrict::Encode(redactLocalStoreAnalyticsSecrets(element), options)
                                       : jsonstrict::Encode(element, options);
  }
  out += "\n]\n";
  return out;
}

// Until the rename succeeds the target is left untouched, and the guard removes the temporary file
// on a failure. The returned reference carries only length and hash; filling in Path is up to the
// caller.
std::expected<localStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsBytesAtomic(
    const std::string& absolutePath, std::string_view bytes) {
  auto slash = absolutePath.find_last_of('/');
  // "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x". The temporary file goes
  // into this same directory because rename cannot move a file across file systems.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : absolutePath.substr(0, slash));
  if (auto made = sawsAfMkdirAll(dir); !made) return std::unexpected(sawsAfFail("create local store analytics directory", made.error()));
  // An existing directory may have a wider mode, so it is narrowed to its owner here. This changes
  // the directory itself, which matters if other users share it.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(sawsAfFail("secure local store analytics directory", errors::FromErrno("chmod", dir, errno)));
  }

  sawsAfTempGuard temp;
  int lastErr = 0;
  for (int attempt = 0; attempt < 100 && temp.fd < 0; ++attempt) {
    std::string candidate = dir + "/.sellbox-local-store-analytics-" + std::to_string(sawsAfRandom()) + ".tmp";
    int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.fd = fd;
      temp.path = candidate;
    } else {
      lastErr = errno;
      // Only a name clash is worth another try with a new number; any other error would come back,
      // so it ends the loop at once.
      if (lastErr != EEXIST) break;
    }
  }
  if (temp.fd < 0) {
    return std::unexpected(sawsAfFail("create temporary local store analytics file",
                                      errors::FromErrno("open", dir + "/.sellbox-local-store-analytics-*.tmp", lastErr)));
  }
  // The mode given to open is filtered by the umask, while fchmod sets exactly 0600.
  if (::fchmod(temp.fd, 0600) != 0) {
    return std::unexpected(sawsAfFail("secure temporary local store analytics file", errors::FromErrno("chmod", temp.path, errno)));
  }
  // A write may take fewer bytes than offered. If 6 of 10 are taken, the next round starts at
  // offset 6 with 4 left.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sawsAfFail("write temporary local store analytics file", errors::FromErrno("write", temp.path, errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (::fsync(temp.fd) != 0) {
    return std::unexpected(sawsAfFail("sync temporary local store analytics file", errors::FromErrno("sync", temp.path, errno)));
  }
  int closing = temp.fd;
  // Ownership is given up before closing, so the guard does not close the descriptor again even
  // when close reports an error.
  temp.fd = -1;
  if (::close(closing) != 0) {
    return std::unexpected(sawsAfFail("close temporary local store analytics file", errors::FromErrno("close", temp.path, errno)));
  }

  // Reopened because the first descriptor was write-only; the new one starts at offset 0, so the
  // hash covers the file as it can be read back.
  temp.fd = ::open(temp.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (temp.fd < 0) {
    return std::unexpected(sawsAfFail("open temporary local store analytics file for hashing", errors::FromErrno("open", temp.path, errno)));
  }
  auto hashed = sawsAfHashFd(temp.fd, temp.path);
  if (!hashed) return std::unexpected(sawsAfFail("hash temporary local store analytics file", hashed.error()));
  closing = temp.fd;
  temp.fd = -1;
  if (::close(closing) != 0) {
    return std::unexpected(sawsAfFail("close local store analytics hash input", errors::FromErrno("close", temp.path, errno)));
  }
  if (hashed->first != static_cast<std::int64_t>(bytes.size())) {
    return std::unexpected(errors::New("local store analytics file length changed before commit"));
  }
  if (::rename(temp.path.c_str(), absolutePath.c_str()) != 0) {
    return std::unexpected(sawsAfFail("commit local store analytics file", errors::FromErrno("rename", absolutePath, errno)));
  }
  localStoreAnalyticsFileReference ref;
  ref.Bytes = hashed->first;
  ref.SHA256 = hashed->second;
  return ref;
}

std::expected<localStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsJSONAtomic(
    const std::string& absolutePath, const jsonstrict::Value& value) {
  auto bytes = encodeLocalStoreAnalyticsJSON(value);
  if (!bytes) return std::unexpected(bytes.error());
  return writeLocalStoreAnalyticsBytesAtomic(absolutePath, *bytes);
}

std::expected<localStoreAnalyticsFileReference, errors::Error> readLocalStoreAnalyticsFileReference(
    const std::string& absolutePath) {
  int fd = ::open(absolutePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", absolutePath, errno));
  auto hashed = sawsAfHashFd(fd, absolutePath);
  // The descriptor is closed whether or not hashing worked, but a close error is reported only if
  // hashing succeeded; otherwise the hashing error is returned.
  if (::close(fd) != 0 && hashed) return std::unexpected(errors::FromErrno("close", absolutePath, errno));
  if (!hashed) return std::unexpected(hashed.error());
  localStoreAnalyticsFileReference ref;
  ref.Bytes = hashed->first;
  ref.SHA256 = hashed->second;
  return ref;
}

// Path, length and hash are written even when empty or zero; the other members appear only when
// they differ from their defaults.
jsonstrict::Value localStoreAnalyticsFileReferenceJSON(const localStoreAnalyticsFileReference& ref) {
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

// Missing or null members leave the field at its default, so an empty object yields a default
// reference. A wrong type or an unknown name with a value stops the reading.
std::expected<localStoreAnalyticsFileReference, errors::Error> localStoreAnalyticsFileReferenceFromJSON(
    const jsonstrict::Value& value) {
  if (!value.is_object()) return std::unexpected(errors::New("file reference must be a JSON object"));
  localStoreAnalyticsFileReference ref;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const jsonstrict::Value& member = it.value();
    auto wrongType = [&] { return std::unexpected(errors::New("file reference field " + key + " has the wrong type")); };
    if (member.is_null()) continue;
    if (key == "path" || key == "sha256" || key == "adapter_name" || key == "adapter_role") {
      if (!member.is_string()) return wrongType();
      std::string text = member.get<std::string>();
      if (key == "path") ref.Path = text;
      else if (key == "sha256") ref.SHA256 = text;
      else if (key == "adapter_name") ref.AdapterName = text;
      else ref.AdapterRole = text;
    } else if (key == "bytes") {
      // A floating-point value is refused even when it is a whole number.
      if (!member.is_number_integer()) return wrongType();
      ref.Bytes = member.get<std::int64_t>();
    } else if (key == "importable") {
      if (!member.is_boolean()) return wrongType();
      ref.Importable = member.get<bool>();
    } else if (key == "lineage") {
      if (!member.is_object()) return wrongType();
      ref.Lineage = member;
    } else {
      // Because unknown names are refused, a member added to the JSON writer above needs a branch
      // here as well.
      return std::unexpected(errors::New("file reference has unknown field \"" + key + "\""));
    }
  }
  return ref;
}

}  // namespace sellbox::app::storeanalytics
