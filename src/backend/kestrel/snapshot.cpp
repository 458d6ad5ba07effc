// The kestrel catalog snapshot: one copy of the last complete live catalog
// in the catalog cache, tied to an account scope by its fingerprint.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/kestrel/compiled.hpp"
#include "backend/kestrel/shared/reasons.hpp"
#include "cache/store.hpp"
#include "backend/kestrel/discovery.hpp"
#include "ir/codec.hpp"
#include "ir/revision.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/stable_surface.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::backend::kestrel {
namespace {

constexpr std::chrono::seconds kFreshWindow{7 * 24 * 3600};
// A snapshot that already holds what would be written is rewritten only
// this long after it was saved, which keeps its age honest against the
// fresh window at a small fraction of the cost of writing on every call.
constexpr std::chrono::seconds kSnapshotRewriteAfter{3600};

class StoreCache final : public CatalogCache {
 public:
  explicit StoreCache(cache::Store store) : store_(std::move(store)) {}
  std::expected<cache::Entry, errors::Error> Get(std::string_view key) const override { return store_.Get(key); }
  std::expected<void, errors::Error> Set(std::string_view key, std::string_view data) const override {
    return store_.Set(key, data);
  }

 private:
  cache::Store store_;
};

errors::Error scopeError(std::string_view what) {
  return errors::Wrap(fmt::format("{}: {}", ErrScopedCatalogInvalid().Text(), what), ErrScopedCatalogInvalid());
}

// What the note of the snapshot's last write says the snapshot holds.
constexpr std::string_view kSnapshotUsable = "usable\n";
constexpr std::string_view kSnapshotUnusable = "unusable\n";

struct SnapshotNoteFacts {
  bool Usable = false;
  std::vector<std::string> ServiceKeys;
};

// The note reads "listing digest\nscope\nsnapshot digest\n" then the facts:
// usable or not, then each service key as "size:key\n". Facts of other
// bytes than `digest` names, or a note that does not parse, say nothing.
std::optional<SnapshotNoteFacts> snapshotNoteFacts(std::string_view note, std::string_view digest) {
  for (int line = 0; line < 2; ++line) {
    const auto cut = note.find('\n');
    if (cut == std::string_view::npos) return std::nullopt;
    note.remove_prefix(cut + 1);
  }
  if (digest.empty() || !note.starts_with(digest) || note.substr(digest.size(), 1) != "\n") return std::nullopt;
  note.remove_prefix(digest.size() + 1);
  SnapshotNoteFacts facts;
  if (note == kSnapshotUnusable) return facts;
  if (!note.starts_with(kSnapshotUsable)) return std::nullopt;
  note.remove_prefix(kSnapshotUsable.size());
  facts.Usable = true;
  while (!note.empty()) {
    const auto colon = note.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    std::size_t size = 0;
    for (char c : note.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    note.remove_prefix(colon + 1);
    if (note.size() < size + 1 || note[size] != '\n') return std::nullopt;
    facts.ServiceKeys.emplace_back(note.substr(0, size));
    note.remove_prefix(size + 1);
  }
  return facts;
}

// The scoped snapshot: the catalog wrapped with the scope it belongs to.
// The version and the fingerprint are kept as read and judged by the reader
// (another type is a mismatch, as another value is); a catalog that does not
// decode makes the whole snapshot invalid.
struct SnapshotEnvelope {
  jsonstrict::Value version;
  jsonstrict::Value scopeFingerprint;
  ir::Catalog catalog;
};

struct SnapshotCatalogCodec {
  static bool Empty(const ir::Catalog& /*c*/) { return false; }
  static bool Same(const ir::Catalog& a, const ir::Catalog& b) { return ir::ToJSON(a) == ir::ToJSON(b); }
  static jsonstrict::Value Write(const ir::Catalog& c) { return ir::ToJSON(c); }
  template <class D>
  static std::expected<void, errors::Error> Read(const jsonstrict::Value& v, std::string_view /*key*/,
                                                 ir::Catalog& out) {
    if (!ir::FromJSON(v, out)) return std::unexpected(scopeError("snapshot JSON is invalid"));
    return {};
  }
};

const auto& FieldsOf(std::type_identity<SnapshotEnvelope>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<SnapshotEnvelope>(
      "snapshot", f::Bytes::Frozen, f::Member("version", &SnapshotEnvelope::version),
      f::Member("scope_fingerprint", &SnapshotEnvelope::scopeFingerprint),
      f::MemberWith<SnapshotCatalogCodec>("catalog", &SnapshotEnvelope::catalog));
  return table;
}

// Unknown keys ignored, null absent (a null catalog is the empty one).
struct SnapshotDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules{};
  static Error WrongType(const jsonstrict::fields::Mismatch& /*m*/) { return scopeError("snapshot JSON is invalid"); }
  static Error Missing(std::string_view /*key*/) { return scopeError("snapshot JSON is invalid"); }
  static Error Unknown(std::string_view /*record*/, std::string_view /*key*/) {
    return scopeError("snapshot JSON is invalid");
  }
};

void repair(ir::Catalog* catalog) {
  mcp2cli::ApplyBlockedToolCompatibility(catalog);
  mcp2cli::ApplyStableToolSurfaceCompatibility(catalog);
}

}  // namespace

std::shared_ptr<CatalogCache> StoreCatalogCache(cache::Store store) {
  return std::make_shared<StoreCache>(std::move(store));
}

std::string catalogScopeFingerprint(const ActiveProfileContext& active, const ScopeSpec& scope) {
  if (active.Profile.empty()) return {};
  if (active.Source != "connector_exact" && active.Source != "explicit_qmv_namespace") return {};
  const std::vector<std::string> trimmed = {
      strutil::Trim(active.EffectiveEnvironment), strutil::Trim(active.CatalogScopeKey),
      strutil::Trim(active.ConnectorAccountHash), strutil::Trim(scope.CacheNamespace),
      strutil::Trim(scope.RootCommand),          strutil::Trim(scope.Domain.Toolkit),
      strutil::Trim(scope.Domain.ToolkitService)};
  for (const auto& part : trimmed) {
    if (part.empty()) return {};
  }
  std::string joined = active.Profile;
  joined += '\0';
  joined += active.Source;
  for (const auto& part : trimmed) {
    joined += '\0';
    joined += part;
  }
  return strutil::SHA256Hex(joined);
}

std::string Backend::cacheNamespace() const {
  std::string key = strutil::Trim(cacheKey_);
  return key.empty() ? std::string(kDefaultCacheKey) : key;
}

std::expected<std::string, errors::Error> Backend::encodeCatalogSnapshot(const ir::Catalog& catalog) const {
  if (strutil::Blank(scopeFingerprint_)) return ir::EncodeCatalog(catalog);
  return ir::EncodeCompact(jsonstrict::fields::Encode(SnapshotEnvelope{1, scopeFingerprint_, catalog}));
}

std::expected<ir::Catalog, errors::Error> Backend::decodeCatalogSnapshot(std::string_view bytes) const {
  if (strutil::Blank(scopeFingerprint_)) return ir::DecodeCatalog(bytes);
  auto doc = jsonstrict::Decode(bytes);
  if (!doc || !doc->is_object()) return std::unexpected(scopeError("snapshot JSON is invalid"));
  SnapshotEnvelope envelope;
  if (auto read = jsonstrict::fields::Decode<SnapshotDialect>(*doc, envelope); !read) {
    return std::unexpected(std::move(read.error()));
  }
  ir::Catalog& catalog = envelope.catalog;
  const jsonstrict::Value& version = envelope.version;
  const jsonstrict::Value& fingerprint = envelope.scopeFingerprint;
  const bool versionOK = version.is_number_integer() && version.get<std::int64_t>() == 1;
  const bool fingerprintOK =
      fingerprint.is_string() && strutil::Trim(fingerprint.get_ref<const std::string&>()) == scopeFingerprint_;
  if (!versionOK || !fingerprintOK) return std::unexpected(scopeError("scope fingerprint mismatch"));
  const std::string stored = strutil::Trim(catalog.CatalogRevision);
  if (stored.empty()) return std::unexpected(scopeError("revision is missing"));
  const std::string recomputed = strutil::Trim(ir::RecomputeCatalogRevision(catalog).CatalogRevision);
  if (!strutil::ConstantTimeEqual(recomputed, stored)) return std::unexpected(scopeError("revision mismatch"));
  return std::move(catalog);
}

std::expected<Backend::RepairedSnapshot, errors::Error> Backend::readRepairedSnapshot(std::string_view bytes,
                                                                                     std::string digest) const {
  // The same bytes under the same build and scope repair into the same
  // catalog; the scope's fingerprint is checked inside the bytes themselves.
  const std::string key = cacheNamespace() + ".snapshot.compiled";
  if (compiled_) {
    if (digest.empty()) digest = compiledListingDigest(buildIdentity_, bytes);
    if (auto entry = compiled_->Get(key)) {
      if (auto hit = decodeCompiledListing(entry->Data, digest)) {
        return RepairedSnapshot{std::move(hit->Catalog), std::move(hit->Revision), std::move(digest)};
      }
    }
  }
  auto catalog = decodeCatalogSnapshot(bytes);
  if (!catalog) return std::unexpected(catalog.error());
  repair(&*catalog);
  RepairedSnapshot out{std::move(*catalog), {}, {}};
  out.Revision = ir::ComputeCatalogRevision(out.Catalog);
  if (compiled_) (void)compiled_->Set(key, encodeCompiledListing(digest, CompiledListing{out.Catalog, out.Revision, 0, 0, {}, {}}));
  out.Digest = std::move(digest);
  return out;
}

std::string Backend::snapshotSourceKey() const { return cacheNamespace() + ".snapshot.source"; }

bool Backend::persistToolsSnapshot(const ir::Catalog& catalog, std::string_view listingDigest) const {
  if (!cache_ || !catalogHasUsableTools(catalog)) return false;
  // Which listing (under which scope) the snapshot was last written from,
  // and the digest of the bytes written then.
  std::string source;
  if (compiled_ && !listingDigest.empty()) {
    source = fmt::format("{}\n{}\n", listingDigest, scopeFingerprint_);
    if (snapshotSeen_ && std::chrono::system_clock::now() - snapshotSeen_->SavedAt < kSnapshotRewriteAfter) {
      if (auto memo = compiled_->Get(snapshotSourceKey());
          memo && memo->Data.starts_with(source + snapshotSeen_->Digest + "\n")) {
        return false;
      }
    }
  }
  auto bytes = encodeCatalogSnapshot(catalog);
  if (!bytes) return false;
  if (!cache_->Set(cacheNamespace(), *bytes)) return false;
  if (!source.empty()) {
    // The note also records what the snapshot holds once repaired, so that
    // a later invocation learns it without decoding the snapshot; the
    // repair leaves its compiled copy for the reader that does decode it.
    const std::string digest = compiledListingDigest(buildIdentity_, *bytes);
    std::string facts(kSnapshotUnusable);
    if (auto repaired = readRepairedSnapshot(*bytes, digest);
        repaired && validateScopedCatalog(repaired->Catalog) && catalogHasUsableTools(repaired->Catalog)) {
      facts = kSnapshotUsable;
      for (const std::string& key : catalogServiceKeys(repaired->Catalog)) facts += fmt::format("{}:{}\n", key.size(), key);
    }
    (void)compiled_->Set(snapshotSourceKey(), source + digest + "\n" + facts);
  }
  return true;
}

std::optional<ir::Catalog> Backend::freshFromEntry(const cache::Entry& entry, std::string digest) const {
  auto snapshot = readRepairedSnapshot(entry.Data, std::move(digest));
  if (!snapshot) return std::nullopt;
  ir::Catalog& catalog = snapshot->Catalog;
  if (!validateScopedCatalog(catalog) || !catalogHasUsableTools(catalog)) return std::nullopt;
  if (!snapshot->Digest.empty()) snapshotSeen_ = SnapshotSeen{std::move(snapshot->Digest), *entry.SavedAt};
  // The evidence of a last good catalog; the revision does not depend on it.
  catalog.CatalogStatus = "fallback";
  catalog.CatalogSource = "last_good";
  catalog.CatalogFresh = false;
  catalog.CatalogRevision = std::move(snapshot->Revision);
  return std::move(catalog);
}

std::optional<cache::Entry> Backend::freshCacheEntry() const {
  snapshotSeen_.reset();
  if (!cache_) return std::nullopt;
  auto entry = cache_->Get(cacheNamespace());
  if (!entry || !entry->SavedAt) return std::nullopt;
  const auto age = std::chrono::system_clock::now() - *entry->SavedAt;
  if (age >= kFreshWindow) return std::nullopt;
  return std::move(*entry);
}

std::optional<ir::Catalog> Backend::loadFreshCachedCatalog() const {
  auto entry = freshCacheEntry();
  if (!entry) return std::nullopt;
  return freshFromEntry(*entry, {});
}

std::optional<Backend::FreshSnapshot> Backend::probeFreshCachedCatalog() const {
  auto entry = freshCacheEntry();
  if (!entry) return std::nullopt;
  std::string digest;
  if (compiled_) {
    digest = compiledListingDigest(buildIdentity_, entry->Data);
    if (auto memo = compiled_->Get(snapshotSourceKey())) {
      if (auto facts = snapshotNoteFacts(memo->Data, digest)) {
        if (!facts->Usable) return std::nullopt;
        snapshotSeen_ = SnapshotSeen{digest, *entry->SavedAt};
        FreshSnapshot out;
        out.Bytes = std::make_shared<const std::string>(std::move(entry->Data));
        out.Digest = std::move(digest);
        out.ServiceKeys = std::move(facts->ServiceKeys);
        return out;
      }
    }
  }
  auto catalog = freshFromEntry(*entry, std::move(digest));
  if (!catalog) return std::nullopt;
  return FreshSnapshot{std::move(catalog), nullptr, {}, {}};
}

std::optional<ir::Catalog> Backend::freshCatalog(const FreshSnapshot& fresh) const {
  if (fresh.Catalog) return fresh.Catalog;
  if (!fresh.Bytes) return std::nullopt;
  auto snapshot = readRepairedSnapshot(*fresh.Bytes, fresh.Digest);
  if (!snapshot) return std::nullopt;
  ir::Catalog& catalog = snapshot->Catalog;
  if (!validateScopedCatalog(catalog) || !catalogHasUsableTools(catalog)) return std::nullopt;
  catalog.CatalogStatus = "fallback";
  catalog.CatalogSource = "last_good";
  catalog.CatalogFresh = false;
  catalog.CatalogRevision = std::move(snapshot->Revision);
  return std::move(catalog);
}

std::shared_ptr<const Backend> Backend::snapshotReader() const {
  std::shared_ptr<Backend> reader(new Backend());
  reader->cache_ = cache_;
  reader->compiled_ = compiled_;
  reader->buildIdentity_ = buildIdentity_;
  reader->adapter_ = adapter_;
  reader->scope_ = scope_;
  reader->cacheKey_ = cacheKey_;
  reader->scopeFingerprint_ = scopeFingerprint_;
  return reader;
}

std::expected<ir::Catalog, errors::Error> Backend::loadCachedCatalog() const {
  if (!cache_) return std::unexpected(errors::New("no cache configured"));
  auto entry = cache_->Get(cacheNamespace());
  if (!entry) return std::unexpected(entry.error());
  auto snapshot = readRepairedSnapshot(entry->Data);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto valid = validateScopedCatalog(snapshot->Catalog); !valid) return std::unexpected(valid.error());
  if (!catalogHasUsableTools(snapshot->Catalog)) return std::unexpected(errors::New("cached catalog is empty"));
  return std::move(snapshot->Catalog);
}

CacheInspection Backend::inspectCachedCatalog() const {
  CacheInspection out;
  if (!cache_) {
    out.ErrorCode = "not_configured";
    return out;
  }
  out.Configured = true;
  auto entry = cache_->Get(cacheNamespace());
  if (!entry) {
    out.ErrorCode = "miss";
    return out;
  }
  auto snapshot = readRepairedSnapshot(entry->Data);
  if (!snapshot) {
    out.ErrorCode = "decode_error";
    return out;
  }
  const ir::Catalog* catalog = &snapshot->Catalog;
  if (!validateScopedCatalog(*catalog)) {
    out.ErrorCode = reasons::kScopeMismatch;
    return out;
  }
  if (!catalogHasUsableTools(*catalog)) {
    out.ErrorCode = "empty";
    return out;
  }
  out.Hit = true;
  out.ProductCount = static_cast<std::int64_t>(catalog->Products.size());
  out.ToolCount = catalogToolCount(*catalog);
  return out;
}

}  // namespace sellbox::backend::kestrel
