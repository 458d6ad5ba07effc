// Resolves where a domain's downloads are stored for the session's connected account:
// ~/.tarvo/accounts/<storageKey>/download/<domain>/<account segment>/<leaf>. Every segment is validated or
// sanitised (long ones cut with a hash suffix), and the root's real path must stay under the real accounts
// root, so no linked storage-key directory can carry it out.
#include "strutil/sha256.hpp"
#include "tarvostorage/resolver.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "tarvostorage/storage.hpp"

#include "tarvostorage/reasons.hpp"
namespace sellbox::tarvostorage_internal {

namespace fs = std::filesystem;
using tarvostorage::AccountBinding;
using tarvostorage::ResolvedStorage;

namespace {

// In bytes, and inclusive: a segment of exactly 128 bytes is kept uncut.
constexpr std::size_t kMaxSegment = 128;
constexpr std::size_t kHashedBase = 119;  // 128 minus "-" and 8 hex digits
// Counted in bytes after trimming; an id of exactly this length is accepted.
constexpr std::size_t kMaxConnectID = 512;

// The errno of a failed system call, kept beside the text so that the kind of
// a path failure does not depend on message wording.
struct SysErrno {
  int value = 0;
};

// The text is copied out before base is moved in as the cause. The attached SysErrno is what
// classifyPathError later looks up when no general condition matches.
errors::Error sysError(std::string_view op, std::string_view path, int errnum) {
  errors::Error base = errors::FromErrno(op, path, errnum);
  std::string text = base.Text();
  return errors::Typed(std::move(text), SysErrno{errnum}, std::move(base));
}

// Plain range tests, so the result does not depend on the locale and bytes of non-ASCII characters
// count as unsafe. Neither "." nor "/" passes, which is why a matched segment can't be ".." or
// hold a separator.
bool safeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The limit is in bytes and inclusive. Empty input is refused because an empty segment would
// vanish from the joined path.
bool matchesSegment(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!safeChar(c)) return false;
  }
  return true;
}

// Unsafe characters to "_", runs of "_" collapsed, ".", "_" and "-" trimmed.
std::string sanitize(std::string_view s) {
  std::string out;
  for (char c : s) {
    char next = safeChar(c) ? c : '_';
    // Collapsing treats a "_" from the input like a replaced character: "a__b" gives "a_b", and
    // "my shop!!" becomes "my_shop_" here and "my_shop" after the trim. Input with nothing usable,
    // such as "....", ends up empty, and callers have to handle that.
    if (next == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(next);
  }
  auto trimmable = [](char c) { return c == '.' || c == '_' || c == '-'; };
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && trimmable(out[begin])) ++begin;
  while (end > begin && trimmable(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

// Names that Windows reserves for devices, in any letter case. Only the whole name counts, so
// "conx" is free, and so is "com0" because the digit must be 1 to 9.
bool reservedDeviceName(std::string_view s) {
  const std::string upper = strutil::Upper(s);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

// The reason is the same for every such error; the subreason is what tells the failures apart.
errors::Error validation(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message), {errors::WithReason(tarvostorage::reasons::kInvalidParameterValue),
                                                    errors::WithSubreason(std::move(subreason))});
}

errors::Error pathResolveError(std::string op, std::string path, std::string component, std::string kind,
                               errors::Error cause) {
  // The text must be built before the record, because the strings and the cause are moved away in
  // the next statement.
  std::string text = fmt::format("{}: {} at {} (path {}, kind {})", op, cause.Text(), strutil::Quote(component),
                                 strutil::Quote(path), kind);
  return errors::Typed(std::move(text),
                       PathResolveError{std::move(op), std::move(path), std::move(component), std::move(kind)},
                       std::move(cause));
}

// Keyed by the kinds that classifyPathError returns. Any other kind, "path_io_error" among them,
// gets the general text at the end.
std::string pathHint(std::string_view kind) {
  if (kind == "path_not_found") return "The Tarvo storage directory does not exist and could not be located.";
  if (kind == "path_normalize_failed") {
    return "The Tarvo storage path exists but cannot be canonicalized. Check for reparse points, offline volumes "
           "or unsupported network paths.";
  }
  if (kind == "path_permission_denied") {
    return "The Tarvo storage directory is not accessible to the current user. Check the directory ACL / "
           "ownership.";
  }
  if (kind == "path_reparse_unresolvable") {
    return "A symlink, junction or mount point in the Tarvo storage path cannot be followed. Remove or repair the "
           "broken link.";
  }
  return "The Tarvo storage path could not be read. Check local disk health and access permissions.";
}

std::string cleanJoin(std::initializer_list<std::string_view> parts) {
  fs::path p;
  // Appending an absolute part discards what was joined before it, so a caller that passes
  // unchecked parts has to test the result, as buildStorageRoot does with isUnder.
  for (auto part : parts) p /= fs::path(std::string(part));
  // Folds "." and ".." by text alone, without looking at links on disk. Trailing slashes are then
  // stripped so that parentDir always steps up a real level; a lone "/" is kept.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The directory part of a cleaned path: "/" for "/x" and "/", "." for a bare
// name.
std::string parentDir(const std::string& path) {
  // "/" and "." are their own parents, and deepestExisting relies on this to end its climb.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Keeps only the three callbacks and the leaf, all fixed at construction. Resolve runs its checks
// from cheap to costly: arguments and trace first, then the gateway, and the file system last.
class SessionResolver final : public tarvostorage::Resolver {
 public:
  SessionResolver(FetchFn fetch, TraceFn trace, HomeFn home, std::string leaf)
      : fetch_(std::move(fetch)), trace_(std::move(trace)), home_(std::move(home)), leaf_(std::move(leaf)) {}

  std::expected<ResolvedStorage, errors::Error> Resolve(const ctx::Context& context,
                                                        std::string_view domain) const override {
    // Comes before the trace and the gateway, so a bad domain is reported without a fetch.
    if (auto ok = validateDomainSegment(domain); !ok) return std::unexpected(ok.error());
    // Calling an empty std::function would throw, so a resolver built without a loader reports an
    // error here instead.
    if (!trace_) {
      return std::unexpected(errors::NewInternal("session trace loader not configured",
                                                 {errors::WithReason(tarvostorage::reasons::kCliInternalError)}));
    }
    auto connect_id = currentConnectID();
    if (!connect_id) return std::unexpected(connect_id.error());
    auto session = fetch_(context, *connect_id);
    if (!session) return std::unexpected(session.error());
    // Tolerates padding and letter case, so " Connected " passes.
    if (!strutil::EqualFold(strutil::TrimView(session->ConnectorStatus), "connected")) {
      return std::unexpected(validation("connector is not connected", "connector_not_connected"));
    }
    if (auto ok = validateStorageKey(session->StorageKey); !ok) return std::unexpected(ok.error());
    // A malformed id is not an error: it becomes empty, and accountSegment then falls back to the
    // connector account.
    std::string zel = parseZelID(session->ZelID);
    auto segment = accountSegment(zel, session->ConnectorAccountID, session->Provider);
    if (!segment) return std::unexpected(segment.error());
    // validateStorageKey judged the trimmed text, so the trimmed text is also what goes into the
    // path and the result.
    std::string key = strutil::Trim(session->StorageKey);
    auto root = buildStorageRoot(home_, key, domain, *segment, leaf_);
    if (!root) return std::unexpected(root.error());

    ResolvedStorage out;
    out.StorageKey = std::move(key);
    // Keeps the caller's spelling. For " ulvo " the path holds "ulvo" while this field keeps the
    // spaces.
    out.Domain = std::string(domain);
    out.Provider = session->Provider;
    out.ConnectID = *connect_id;
    out.ConnectorAccountID = session->ConnectorAccountID;
    out.ZelID = std::move(zel);
    out.LoginID = strutil::Trim(session->LoginID);
    // The key, segment and root are moved out only now, after buildStorageRoot has read the first
    // two.
    out.AccountSegment = std::move(*segment);
    out.StorageRoot = std::move(*root);
    return out;
  }

  std::expected<AccountBinding, errors::Error> ResolveCurrentAccountBinding(
      const ctx::Context& context, std::string_view domain) const override {
    auto resolved = Resolve(context, domain);
    if (!resolved) return std::unexpected(resolved.error());
    return resolved->Binding();
  }

 private:
  // No trace, no "connectId" entry and a blank value all end in the same missing-id error.
  std::expected<std::string, errors::Error> currentConnectID() const {
    std::string id;
    if (auto trace = trace_()) {
      if (auto it = trace->find("connectId"); it != trace->end()) id = strutil::Trim(it->second);
    }
    if (id.empty()) return std::unexpected(validation("no connectId in session trace", "missing_session_connect_id"));
    // Trimming has removed line breaks at the ends, so this catches those inside the id.
    if (id.find_first_of("\r\n") != std::string::npos || id.size() > kMaxConnectID) {
      return std::unexpected(validation("invalid connectId in session trace", "invalid_session_connect_id"));
    }
    return id;
  }

  FetchFn fetch_;
  TraceFn trace_;
  HomeFn home_;
  std::string leaf_;
};

}  // namespace

// NewResolver passes the gateway client here and the tests pass fakes. An empty home falls back to
// the user's home directory and an empty trace is reported by Resolve, but fetch must be callable.
std::shared_ptr<const tarvostorage::Resolver> newSessionResolver(FetchFn fetch, TraceFn trace, HomeFn home,
                                                                 std::string leaf) {
  return std::make_shared<SessionResolver>(std::move(fetch), std::move(trace), std::move(home), std::move(leaf));
}

// Shared by bad segments and by roots that leave the accounts directory, so both carry the same
// subreason.
errors::Error invalidSegment(std::string message) {
  return validation(std::move(message), "invalid_storage_segment");
}

// Surrounding space is ignored here but not removed, so the caller must trim the key before using
// it in a path.
std::expected<void, errors::Error> validateStorageKey(std::string_view key) {
  if (!matchesSegment(strutil::TrimView(key), 128)) {
    return std::unexpected(invalidSegment("storageKey is not a safe path segment"));
  }
  return {};
}

std::expected<void, errors::Error> validateDomainSegment(std::string_view domain) {
  if (!matchesSegment(strutil::TrimView(domain), 64)) {
    return std::unexpected(invalidSegment("domain is not a safe path segment"));
  }
  return {};
}

// The id stays text, so 20 digits can't overflow and leading zeros survive. A sign, a decimal
// point or a 21st digit makes the result empty.
std::string parseZelID(std::string_view raw) {
  std::string_view t = strutil::TrimView(raw);
  if (t.empty() || t.size() > 20) return {};
  for (char c : t) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(t);
}

// The first 8 hex digits, 32 bits, of the digest: "abc" gives "ba7816bf". This makes clashes
// unlikely but does not rule them out.
std::string shortHash(std::string_view text) { return strutil::SHA256Hex(text).substr(0, 8); }

// The hash is taken from the source, not from the base, so accounts that sanitize to the same text
// still get different suffixes. The suffix is 9 bytes, so the base is cut only when it is longer
// than 119, and the result never exceeds 128.
std::string withHashSuffix(std::string_view base, std::string_view source) {
  std::string suffix = fmt::format("-{}", shortHash(source));
  if (base.size() + suffix.size() > kMaxSegment) base = base.substr(0, kHashedBase);
  return std::string(base) + suffix;
}

// Hashes the text as passed, before trimming and sanitising, so what the cut removes still affects
// the name. At most 119 + 9 = 128 bytes come back.
std::string truncateWithHash(std::string_view text) {
  std::string suffix = fmt::format("-{}", shortHash(text));
  std::string cut = sanitize(strutil::TrimView(text));
  if (cut.size() > kHashedBase) cut.resize(kHashedBase);
  return cut + suffix;
}

// An account that is already a usable segment is returned unchanged. One that had to be altered
// gets a hash of its trimmed form, so "12 34" and "12_34" don't share a directory.
std::expected<std::string, errors::Error> sanitizeConnectorAccountID(std::string_view account) {
  std::string_view trimmed = strutil::TrimView(account);
  if (trimmed.empty()) return std::unexpected(invalidSegment("connectorAccountId is empty"));
  std::string result = sanitize(trimmed);
  if (result.empty()) return std::unexpected(invalidSegment("connectorAccountId sanitizes to an unsafe segment"));
  // Must come before the comparison with the input: "con" survives sanitising unchanged and would
  // otherwise be returned as it is. It becomes "seg_con-" plus the hash.
  if (reservedDeviceName(result)) {
    result = withHashSuffix(fmt::format("seg_{}", result), trimmed);
  } else if (result != trimmed) {
    result = withHashSuffix(result, trimmed);
  }
  // withHashSuffix keeps its results within the limit, so only an account that needed no change
  // can still be too long here.
  if (result.size() > kMaxSegment) return truncateWithHash(trimmed);
  return result;
}

std::expected<std::string, errors::Error> accountSegment(std::string_view zel_id, std::string_view account,
                                                         std::string_view provider) {
  // The id is inserted unchecked, so it must come from parseZelID. The "a-" and "c-" prefixes keep
  // the two kinds of segment from ever meeting.
  if (!zel_id.empty()) return fmt::format("a-{}", zel_id);
  auto sanitized = sanitizeConnectorAccountID(account);
  if (!sanitized) return std::unexpected(sanitized.error());
  std::string_view p = strutil::TrimView(provider);
  // A blank provider and one with no usable character, such as "..", both end up as "unknown".
  std::string prov = sanitize(p.empty() ? std::string_view("unknown") : p);
  if (prov.empty()) prov = "unknown";
  std::string segment = fmt::format("c-{}-{}", prov, *sanitized);
  // The prefix can push an account part that fits over the limit: "c-shop-" and 128 bytes make
  // 135. The second hash covers the whole segment, so the provider counts in it too.
  if (segment.size() > kMaxSegment) segment = truncateWithHash(segment);
  return segment;
}

std::expected<std::string, errors::Error> buildStorageRoot(const HomeFn& home, std::string_view storage_key,
                                                           std::string_view domain, std::string_view segment,
                                                           std::string_view leaf) {
  auto dir = home ? home() : pathutils::UserHomeDir();
  if (!dir) {
    return std::unexpected(errors::NewInternal(
        "resolve home directory", {errors::WithReason(tarvostorage::reasons::kCliInternalError),
                                   errors::WithSubreason("home_dir_unavailable"), errors::WithCause(dir.error())}));
  }
  // Both paths go through cleanJoin, so they are normalized the same way before they are compared.
  std::string accounts = cleanJoin({*dir, ".tarvo", "accounts"});
  std::string root = cleanJoin({accounts, strutil::TrimView(storage_key), "download", strutil::TrimView(domain),
                                segment, leaf});
  // The leaf has had no check of its own, so one with enough ".." parts, or an absolute one, is
  // caught here.
  if (!isUnder(accounts, root)) {
    return std::unexpected(invalidSegment("resolved storage root escapes the accounts root"));
  }
  // The test above compares text only; this one follows the links on disk.
  if (auto ok = ensureNoSymlinkEscape(accounts, root); !ok) return std::unexpected(ok.error());
  return root;
}

// The real path of the root's deepest existing component must lie under the
// real accounts root. Accepting the reverse (accounts root under the root)
// would let a storage-key directory that links to "/" or to the home
// directory pass. When the accounts root does not exist yet, both deepest
// existing components are the same ancestor, so their real paths are equal
// and the rule still accepts.
std::expected<void, errors::Error> ensureNoSymlinkEscape(const std::string& accounts_root, const std::string& root) {
  // Each call names its own operation, so the message shows which of the two paths failed.
  auto real_accounts = resolveRealPath("resolve accounts root", accounts_root);
  if (!real_accounts) return std::unexpected(storagePathError(real_accounts.error()));
  auto real_root = resolveRealPath("resolve storage path", root);
  if (!real_root) return std::unexpected(storagePathError(real_root.error()));
  if (!isUnder(*real_accounts, *real_root)) {
    return std::unexpected(invalidSegment("storage root escapes the accounts root via symlink"));
  }
  return {};
}

// Works on text alone, and a path counts as being under itself. To take links into account, pass
// real paths, as ensureNoSymlinkEscape does.
bool isUnder(const std::string& base, const std::string& target) {
  fs::path b(base);
  fs::path t(target);
  if (b.is_absolute() != t.is_absolute()) return false;
  fs::path rel = t.lexically_normal().lexically_relative(b.lexically_normal());
  if (rel.empty()) return false;
  std::string r = rel.string();
  if (r == ".") return true;
  // Looks for a whole ".." component: "/a/bc" is "../bc" from "/a/b" and is refused, while
  // "/a/b/..c" is "..c" and is accepted.
  return !(r == ".." || r.starts_with("../"));
}

// Climbs from the path to its first ancestor that exists, because the storage root may not have
// been created yet.
std::expected<std::string, errors::Error> deepestExisting(const std::string& path) {
  std::string current = path;
  while (true) {
    struct stat st {};
    // lstat does not follow a final link, so a dangling link counts as existing and is left for
    // realpath to report.
    if (::lstat(current.c_str(), &st) == 0) return current;
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    errors::Error cause = sysError("lstat", current, err);
    std::string kind = classifyPathError(cause);
    // Only a missing component lets the climb go on. Passing over a permission error would accept
    // a path whose links were never examined.
    if (kind != "path_not_found") {
      return std::unexpected(pathResolveError("stat path component", current, current, kind, cause));
    }
    std::string parent = parentDir(current);
    // Reached when even "/" or "." can't be found; without this the loop would never end.
    if (parent == current) {
      return std::unexpected(pathResolveError("stat path component", current, current, kind, cause));
    }
    current = std::move(parent);
  }
}

// Returns the real path of the deepest existing ancestor, not of the full path. The missing tail
// can't hold links, so the ancestor is enough to decide where the root lies.
std::expected<std::string, errors::Error> resolveRealPath(std::string_view op, const std::string& path) {
  auto existing = deepestExisting(path);
  if (!existing) return std::unexpected(existing.error());
  char buffer[PATH_MAX];
  if (::realpath(existing->c_str(), buffer) == nullptr) {
    int err = errno;
    errors::Error cause = sysError("realpath", *existing, err);
    std::string kind = classifyPathError(cause);
    // The component exists, so a missing target means a dangling link.
    if (kind == "path_not_found") kind = "path_reparse_unresolvable";
    return std::unexpected(pathResolveError(std::string(op), path, *existing, kind, cause));
  }
  return std::string(buffer);
}

// Tries the general conditions first, then the message text, and last the errno that sysError
// attached. An error with none of these is a plain I/O failure, and an empty error gives an empty
// kind.
std::string classifyPathError(const errors::Error& err) {
  if (!err) return {};
  if (errors::Is(err, errors::Condition::NotExist)) return "path_not_found";
  if (errors::Is(err, errors::Condition::Permission)) return "path_permission_denied";
  if (strutil::Contains(strutil::Lower(err.Text()), "too many links")) return "path_reparse_unresolvable";
  if (const auto* sys = errors::As<SysErrno>(err)) return classifyPlatformPathError(sys->value);
  return "path_io_error";
}

std::string classifyPlatformPathError(int errnum) {
  switch (errnum) {
    case ENOENT:
    // A component below a regular file counts as missing, so deepestExisting goes on to the file
    // itself.
    case ENOTDIR:
      return "path_not_found";
    case EACCES:
    case EPERM:
    case EBUSY:
      return "path_permission_denied";
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
      return "path_normalize_failed";
    case ELOOP:
      return "path_reparse_unresolvable";
    default:
      return "path_io_error";
  }
}

// The failure is kept as the cause, so the PathResolveError record can still be found in the
// chain. An error without a record is reported as a bad segment.
errors::Error storagePathError(const errors::Error& err) {
  const auto* record = errors::As<PathResolveError>(err);
  if (!record) return invalidSegment(err.Text());
  return errors::NewValidation(err.Text(), {errors::WithReason(tarvostorage::reasons::kPathInvalid), errors::WithSubreason(record->Kind),
                                            errors::WithCause(err), errors::WithHint(pathHint(record->Kind))});
}

}  // namespace sellbox::tarvostorage_internal

namespace sellbox::tarvostorage {

bool IsPathResolveError(const errors::Error& err) {
  return errors::As<tarvostorage_internal::PathResolveError>(err) != nullptr;
}

AccountBinding ResolvedStorage::Binding() const {
  return AccountBinding{ZelID, Provider, ConnectorAccountID, !ZelID.empty()};
}

ResolverOption WithLeaf(std::string leaf) {
  // The leaf is copied into the settings, not moved, so one option can be applied to several
  // resolvers.
  return [leaf = std::move(leaf)](ResolverSettings& s) { s.leaf = leaf; };
}

ResolverOption WithSessionTraceLoader(SessionTraceLoader loader) {
  return [loader = std::move(loader)](ResolverSettings& s) { s.trace = loader; };
}

std::shared_ptr<const Resolver> NewResolver(const std::vector<ResolverOption>& options) {
  ResolverSettings settings;
  // A later option overwrites an earlier one that sets the same field.
  for (const auto& option : options) option(settings);
  // The fetch callback holds a share of the client, which therefore lives as long as the resolver.
  auto client = newSessionContextClient();
  return tarvostorage_internal::newSessionResolver(
      [client](const ctx::Context& context, std::string_view connect_id) { return client->fetch(context, connect_id); },
      std::move(settings.trace), [] { return pathutils::UserHomeDir(); },
      std::move(settings.leaf));
}

}  // namespace sellbox::tarvostorage
