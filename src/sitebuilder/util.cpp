// Shared helpers of the site builder: where templates, features and the runtime root are found, host ports and
// process keywords to leave alone, loopback port probes, readiness checks and file copy and write. Caches live
// under a root only this user can write, since installs trust what they hold.
#include "sitebuilder/util.hpp"
#include "sitebuilder/reasons.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "jsonstrict/canonical.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "transport/http.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;

// The variable's value; empty when unset.
std::string envValue(const char* name) {
  // Null must be caught here, as a std::string cannot be built from it. Unset and empty look alike
  // to callers, so an empty variable falls through to the next choice; code that has to tell them
  // apart calls getenv itself.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A root may be the templates directory itself or its parent: "/opt/x/templates" stays as it is,
// "/opt/x" becomes "/opt/x/templates".
std::string templatesDirOf(const std::string& root) {
  return pathutils::BaseName(root) == "templates" ? root : pathutils::JoinPath(root, "templates");
}

// The first root that holds the directory wins. Each candidate is recorded before it is tested, so
// on a miss `dir` stays empty and `tried` lists every place looked at. The parts {"features", "a"}
// under the root "/opt/x" give "/opt/x/templates/features/a".
SourceLookup findIn(const std::vector<std::string>& parts) {
  SourceLookup out;
  for (const auto& root : PluginRootCandidates()) {
    std::string candidate = templatesDirOf(root);
    for (const auto& part : parts) candidate = pathutils::JoinPath(candidate, part);
    out.tried.push_back(candidate);
    if (IsDirectory(candidate)) {
      out.dir = candidate;
      return out;
    }
  }
  return out;
}

// `err` is written only when the directory cannot be opened, so a caller sets it to 0 first and
// checks it afterwards. With a null `err`, an unreadable directory looks like an empty one.
std::vector<std::string> sortedNames(const std::string& dir, int* err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (err) *err = errno;
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    // The view points into readdir's own entry, which the next call may overwrite; emplace_back
    // makes the copy that is kept.
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes listings and copies run the same way each time.
  std::sort(names.begin(), names.end());
  return names;
}

void listInto(const std::string& dir, std::vector<std::string>& out) {
  for (const auto& name : sortedNames(dir, nullptr)) {
    const std::string path = pathutils::JoinPath(dir, name);
    struct stat st {};
    // lstat does not follow links, so a link to a directory is listed as an entry and never
    // entered, which also rules out endless loops. An entry that vanished since the listing is
    // passed over.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      listInto(path, out);
    } else {
      out.push_back(path);
    }
  }
}

// The error number is handed in and not read from errno here, so a caller can save it before a
// later call such as close changes it.
errors::Error sysError(const std::string& op, const std::string& path, int err) {
  return errors::FromErrno(op, path, err);
}

// Reads the whole file into memory, then writes it out, replacing any content at `to`. A new file
// gets 0644 less the umask; the source's mode, an executable bit included, is not carried over.
std::expected<void, errors::Error> copyFile(const std::string& from, const std::string& to) {
  auto data = pathutils::ReadFile(from);
  if (!data) return std::unexpected(data.error());
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(sysError("open", to, errno));
  const bool ok = pathutils::WriteAll(fd, *data);
  // Saved before close, which may set errno itself. The value means something only when the write
  // failed.
  const int writeErr = errno;
  // A close failure is reported only if the write went through; otherwise the write error, which
  // came first, is the one returned.
  if (::close(fd) != 0 && ok) return std::unexpected(sysError("close", to, errno));
  if (!ok) return std::unexpected(sysError("write", to, writeErr));
  return {};
}

// Walks the tree depth first, sharing one `count` across all levels. The target directory is made
// before the source is listed, so empty directories are copied too. The first error ends the walk,
// and what was copied by then stays.
void copyInto(const std::string& source, const std::string& target, CopyCount& count) {
  if (auto made = pathutils::MkdirAll(target, 0755); !made) {
    count.error = made.error();
    return;
  }
  int err = 0;
  const auto names = sortedNames(source, &err);
  if (err != 0) {
    count.error = sysError("open", source, err);
    return;
  }
  for (const auto& name : names) {
    const std::string from = pathutils::JoinPath(source, name);
    const std::string to = pathutils::JoinPath(target, name);
    struct stat st {};
    // As lstat is used, a link is never taken for a directory; it goes to copyFile like any other
    // entry.
    if (::lstat(from.c_str(), &st) != 0) {
      count.error = sysError("lstat", from, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      copyInto(from, to, count);
      // The inner call reports only through `count`, so each level has to look there to stop the
      // levels above it.
      if (count.error) return;
      continue;
    }
    if (auto copied = copyFile(from, to); !copied) {
      count.error = copied.error();
      return;
    }
    ++count.files;
  }
}

// Returns 0 or -1, not a descriptor: the socket is closed before returning, so the answer
// describes that moment and holds nothing for the caller. Port 0 lets the kernel choose, and
// `boundPort`, when not null, receives the port actually bound.
int listenLoopback(int port, int* boundPort, int* err) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // As a server would bind it, so a port left in TIME_WAIT still counts as free.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both calls must succeed: with SO_REUSEADDR a bind can go through on a port where the listen is
  // then refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  if (boundPort != nullptr) {
    // Asks the socket for its own address, the only way to learn which port was chosen when 0 was
    // bound.
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    *boundPort = ntohs(addr.sin_port);
  }
  ::close(fd);
  return 0;
}

}  // namespace

// The site builder's own variable comes before npm's, and the built-in registry is the last
// resort.
std::string NpmRegistry() {
  if (auto v = envValue("TARVO_SITE_BUILDER_REGISTRY"); !v.empty()) return v;
  if (auto v = envValue("npm_config_registry"); !v.empty()) return v;
  return kBuiltinNpmRegistry;
}

// Pieces that are not plain positive decimal numbers are dropped without an error: "5173, x, -1,
// 0, 8080" gives 5173 and 8080. Spaces around a piece are allowed.
std::vector<int> parseIntList(const std::string& text) {
  std::vector<int> out;
  for (const auto& piece : strutil::Split(text, ",")) {
    const auto t = strutil::TrimView(piece);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (t.size() > 9) continue;  // past any port, and past int
    // At most nine digits reach this line, and 999999999 fits a 32 bit int, so atoi cannot
    // overflow.
    const int v = std::atoi(std::string(t).c_str());
    if (v > 0) out.push_back(v);
  }
  return out;
}

std::vector<int> ReservedHostPorts() {
  const char* v = std::getenv("TARVO_SITE_BUILDER_RESERVED_PORTS");
  // Only an unset variable brings the default. One that is set but empty reserves nothing, which
  // is why getenv is asked directly.
  if (v == nullptr) return {5173};
  return parseIntList(v);
}

std::vector<std::string> HostProcessKeywords() {
  const char* v = std::getenv("TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS");
  // As with the reserved ports, a set variable replaces this list entirely, even with an empty
  // one.
  if (v == nullptr) {
    return {"tarvo", "electron-vite", "kestrel/desktop", "DezazAzuz", "Code Helper", "Code.app"};
  }
  std::vector<std::string> out;
  for (const auto& piece : strutil::Split(v, ",")) {
    auto t = strutil::Trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string RuntimeTmpRoot() {
  if (auto v = envValue("TARVO_SITE_BUILDER_TMP"); !v.empty()) return v;
  // Installs trust what these caches hold (--prefer-offline), so they live
  // where only this user can write, never at a fixed name in a shared
  // temporary directory.
  if (auto cache = pathutils::UserCacheDir(); cache) return pathutils::JoinPath(*cache, "tarvo-site-builder");
  // Reached only when there is no user cache directory. The effective user id in the name keeps
  // users who share the temporary directory apart.
  std::string tmp = envValue("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return pathutils::JoinPath(tmp, "tarvo-site-builder-" + std::to_string(::geteuid()));
}

// The first non-empty variable wins, in the order listed. Its name is returned beside the path so
// that a refusal can say which setting it came from.
std::optional<WorkspaceRoot> ResolveWorkspaceRoot() {
  for (const char* name : {"TARVO_WORKSPACE_DIR", "TARVO_SITE_BUILDER_WORKSPACE", "WORKSPACE_DIR"}) {
    if (auto v = envValue(name); !v.empty()) return WorkspaceRoot{name, AbsolutePath(v)};
  }
  return std::nullopt;
}

// The configured root comes first, then the one derived from the running program, two levels up:
// "/opt/x/bin/tool" gives "/opt/x". When both are the same path it is listed once.
std::vector<std::string> PluginRootCandidates() {
  std::vector<std::string> out;
  if (auto v = envValue("TARVO_SITE_BUILDER_PLUGIN_ROOT"); !v.empty()) out.push_back(AbsolutePath(v));
  if (auto exe = pathutils::RunningExecutable()) {
    const std::string root = fs::path(*exe).parent_path().parent_path().string();
    if (!root.empty() && std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
  }
  return out;
}

SourceLookup FindTemplateSource(const std::string& name) { return findIn({name}); }

SourceLookup FindFeatureSource(const std::string& name) { return findIn({"features", name}); }

// A match in `templatesDir` ends the search; otherwise the plugin roots are tried as well. The
// places looked at are merged without repeats, the override first, so a message can show the whole
// search in order.
SourceLookup FindTemplateSourceWithOverride(const std::string& name, const std::string& templatesDir) {
  SourceLookup out;
  if (!templatesDir.empty()) {
    const std::string candidate = pathutils::JoinPath(templatesDir, name);
    out.tried.push_back(candidate);
    if (IsDirectory(candidate)) {
      out.dir = candidate;
      return out;
    }
  }
  auto rest = FindTemplateSource(name);
  for (auto& t : rest.tried) {
    if (std::find(out.tried.begin(), out.tried.end(), t) == out.tried.end()) out.tried.push_back(std::move(t));
  }
  out.dir = std::move(rest.dir);
  return out;
}

// Broken JSON and valid JSON of another kind, such as an array, are refused for the same reason,
// so a caller that gets a value may use it as an object without checking.
std::expected<nlohmann::ordered_json, errors::Error> DecodeProjectJSONObject(std::string_view text,
                                                                            const std::string& what,
                                                                            const std::string& fix) {
  auto value = jsonstrict::Decode(text);
  if (!value) return std::unexpected(SiteRefusal(reasons::kSiteProjectInvalid, what + ": " + value.error().message, fix));
  if (!value->is_object()) {
    return std::unexpected(SiteRefusal(reasons::kSiteProjectInvalid, what + ": not a JSON object", fix));
  }
  return std::move(*value);
}

// Compares the text of the paths only; links are not resolved. The root counts as inside itself.
// Against "/w", the path "/w/a" leaves "a" and passes, while "/w2" leaves "../w2" and fails, where
// a plain prefix test would have let it through.
bool IsPathInside(const std::string& path, const std::string& root) {
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path r = fs::path(root).lexically_normal();
  // Relative paths compare lexically only with relative ones, absolute with absolute.
  if (p.is_absolute() != r.is_absolute()) return false;
  const fs::path rel = p.lexically_relative(r);
  if (rel.empty()) return false;
  const std::string text = rel.string();
  if (text == ".") return true;
  if (text.starts_with("..")) return false;
  return !rel.is_absolute();
}

// Resolves against the current directory and drops "." and ".." by text alone, without following
// links. Trailing slashes go too, except in "/" itself, so "/a/b/" and "/a/b" give the same
// string; StablePathHash depends on this.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Keeps 16 hex digits, 64 bits of the digest. The path is made absolute first, so "site" seen from
// "/w" and "/w/site/" share one hash.
std::string StablePathHash(const std::string& path) { return strutil::SHA256Hex(AbsolutePath(path)).substr(0, 16); }

bool CanListen(int port) {
  int err = 0;
  return listenLoopback(port, nullptr, &err) == 0;
}

std::expected<int, errors::Error> FindAvailablePort(int start) {
  if (start <= 0) start = 5173;
  const auto reserved = ReservedHostPorts();
  // Tries a hundred ports from `start`: 5173 to 5272 when none is given. With the default reserved
  // list 5173 itself is skipped, so the first one tried is 5174.
  for (int port = start; port <= start + 99; ++port) {
    if (std::find(reserved.begin(), reserved.end(), port) != reserved.end()) continue;
    if (CanListen(port)) return port;
  }
  int assigned = 0;
  int err = 0;
  // With the whole range taken or reserved, port 0 lets the kernel pick one; an error here means
  // that not even that worked.
  if (listenLoopback(0, &assigned, &err) != 0) {
    return std::unexpected(errors::New(std::string("no available port: listen tcp 127.0.0.1:0: ") + std::strerror(err)));
  }
  return assigned;
}

bool WaitForHTTP(const std::string& url, std::chrono::milliseconds timeout) {
  // Zero or a negative timeout means the default of 15 seconds, not a single try.
  if (timeout <= std::chrono::milliseconds::zero()) timeout = std::chrono::seconds(15);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto client = transport::NewCurlClient();
  transport::HTTPRequest req;
  req.url = url;
  // Limits a single attempt, so a server that accepts but never answers does not use up the whole
  // wait. An attempt begun just before the deadline may still run past it.
  req.timeout = std::chrono::seconds(2);
  req.max_response_bytes = 1024 * 1024;
  req.truncate_response = true;
  // Returning success accepts each redirect.
  req.redirect_policy = [](const std::string&, const std::vector<std::string>&) -> std::expected<void, errors::Error> {
    return {};
  };
  // Readiness is asked of a local preview server, never through a proxy.
  req.proxy = transport::HTTPRequest::Proxy::kNone;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = client->Do(ctx::Context::Background(), req);
    // Any status below 500 counts as ready, 404 included: the question is whether the server
    // answers, not whether this page exists.
    if (reply && reply->status < 500) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Never sleeps past the deadline: with 150 ms left it waits 150, not 400.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(400), left));
  }
  return false;
}

std::expected<void, errors::Error> ProbePackageRegistry(const std::string& url, std::chrono::milliseconds timeout) {
  const auto client = transport::NewCurlClient();
  transport::HTTPRequest req;
  req.url = url;
  req.timeout = timeout;
  // Only reachability matters here, so at most 64 KiB of the body is kept; with truncation on, a
  // longer reply is cut short instead of being an error.
  req.max_response_bytes = 64 * 1024;
  req.truncate_response = true;
  req.redirect_policy = [](const std::string&, const std::vector<std::string>&) -> std::expected<void, errors::Error> {
    return {};
  };
  auto reply = client->Do(ctx::Context::Background(), req);
  // Only a request that got no reply fails. The status is not looked at, so a registry answering
  // 404 or 500 still counts as reached.
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<std::vector<std::string>, errors::Error> ListFiles(const std::string& root) {
  std::vector<std::string> out;
  listInto(root, out);
  return out;
}

// The count and the error come back together: after a failure `files` tells how many were copied
// before it, so callers must check `error` and not rely on the count.
CopyCount CopyDirectory(const std::string& source, const std::string& target) {
  CopyCount count;
  copyInto(source, target, count);
  return count;
}

std::expected<void, errors::Error> WriteJSON(const std::string& path, const nlohmann::ordered_json& value,
                                             JSONMembers members) {
  auto text = jsonstrict::EncodeCanonical(value, members == JSONMembers::Sorted
                                                     ? jsonstrict::CanonicalMemberOrder::Sorted
                                                     : jsonstrict::CanonicalMemberOrder::Stored);
  // Encoding is finished before the file is touched, so a value that cannot be encoded leaves the
  // old file as it was.
  if (!text) return std::unexpected(errors::New("encode " + path + ": " + text.error().text));
  return WriteProjectFile(path, *text);
}

// The text takes effect only at Commit; a failure in Create or Write returns before that step is
// reached.
std::expected<void, errors::Error> WriteProjectFile(const std::string& path, std::string_view text, bool sync) {
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.applyUmask = true;
  opts.keepExistingMode = true;
  opts.followLinks = true;
  opts.sync = sync;
  auto file = pathutils::AtomicFile::Create(path, opts);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->Write(text); !w) return std::unexpected(w.error());
  return file->Commit();
}

// Follows links, so a link to a directory counts as one, and any stat failure reads as no.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks at the name itself without following it, so a dangling link exists here although
// IsDirectory says no to it.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace sellbox::sitebuilder
