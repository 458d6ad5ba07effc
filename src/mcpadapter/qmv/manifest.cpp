// The two manifests embedded for the QMV adapter, the frozen CLI names and the seed tools, and the production
// adapter built from them once per process. Each is checked strictly: size, exact fields, source envelope, a
// SHA-256 of the canonical tools, tool admission, and a seed that must project into one product of every tool.
#include "mcpadapter/qmv/manifest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "errors/sentinel.hpp"
#include "ir/revision.hpp"
#include "jsonstrict/strict.hpp"
#include "mcp2cli/filters.hpp"
#include "mcp2cli/naming/naming.hpp"
#include "mcpadapter/qmv/canonical.hpp"
#include "mcpadapter/qmv/manifest_internal.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::mcpadapter::qmv {

namespace embedded {
// A const at namespace scope has internal linkage unless declared extern, so the keyword is what
// lets these names refer to data defined in another source file. The array bound is unknown here,
// so sizeof cannot be used and the length comes as its own symbol.
extern const char k_frozen_names_json[];
extern const std::size_t k_frozen_names_jsonSize;
extern const char k_seed_tools_json[];
extern const std::size_t k_seed_tools_jsonSize;
}  // namespace embedded

namespace {

using Json = nlohmann::ordered_json;

// Both manifests must name this source exactly, apart from surrounding blanks, so changing it
// means changing both embedded assets too.
constexpr std::string_view kSourceURL = "https://mcp.veltrix.ulvo.com/toolkits/search?toolkit=veltrix-qmv";

// Gives texts such as "invalid QMV release asset: freeze digest": the suffix tells the failing
// step, while the wrapped sentinel lets callers test for the whole class.
errors::Error stage(std::string_view name) {
  return errors::Wrap(ErrInvalidReleaseAsset().Text() + ": " + std::string(name), ErrInvalidReleaseAsset());
}

// Field readers with the decoder's rules: null leaves the zero value, any
// other type than the declared one is a decoding failure.
bool readString(const Json& object, std::string_view key, std::string* out) {
  auto it = object.find(key);
  // A missing key counts as null and succeeds with the target untouched. Required fields are
  // therefore enforced later: an absent version stays 0 and fails the envelope test for 1.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool readInt(const Json& object, std::string_view key, std::int64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // The library also reports unsigned values as integers, so this branch must come first.
  // Otherwise 9223372036854775808, one above INT64_MAX, would be converted to a negative number
  // instead of being refused.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    *out = static_cast<std::int64_t>(value);
    return true;
  }
  // A number held as floating point is refused, not rounded.
  if (!it->is_number_integer()) return false;
  *out = it->get<std::int64_t>();
  return true;
}

// Rejects unknown keys but not missing ones, so an empty object passes. The field list given to
// decodeStrict names the top-level keys; the entries inside tools have their own sets and are
// checked with this.
bool onlyKeys(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  return true;
}

std::expected<Json, errors::Error> decodeStrict(std::string_view bytes, std::vector<std::string> fields) {
  jsonstrict::StrictOptions options;
  options.use_number = false;  // descriptor numbers are doubles in the canonical form
  options.disallow_unknown_fields = true;
  options.known_fields = std::move(fields);
  auto value = jsonstrict::DecodeOne(bytes, options);
  // Arrays and bare scalars are refused here, so callers can look up keys without checking the
  // type again. Both callers drop the error text and report their own stage.
  if (!value || !value->is_object()) return std::unexpected(errors::New("not one JSON object"));
  return std::move(*value);
}

struct FrozenManifest {
  std::int64_t Version = 0;
  std::string SourceURL;
  std::string SourceSHA256;
  std::string MappingSHA256;
  // Needs only to be positive. FrozenToolCount is the one that must equal the number of entries,
  // so the two counts may differ.
  std::int64_t SourceToolCount = 0;
  std::int64_t FrozenToolCount = 0;
  std::vector<canonical::FrozenEntry> Tools;
};

std::optional<FrozenManifest> decodeFrozen(std::string_view bytes) {
  auto doc = decodeStrict(bytes, {"version", "source_url", "source_sha256", "mapping_sha256", "source_tool_count",
                                  "frozen_tool_count", "tools"});
  if (!doc) return std::nullopt;
  FrozenManifest m;
  if (!readInt(*doc, "version", &m.Version) || !readString(*doc, "source_url", &m.SourceURL) ||
      !readString(*doc, "source_sha256", &m.SourceSHA256) || !readString(*doc, "mapping_sha256", &m.MappingSHA256) ||
      !readInt(*doc, "source_tool_count", &m.SourceToolCount) ||
      !readInt(*doc, "frozen_tool_count", &m.FrozenToolCount)) {
    return std::nullopt;
  }
  auto tools = doc->find("tools");
  // An absent or null list decodes as empty. The envelope check then refuses it, because the
  // declared count must be both positive and equal to the list size.
  if (tools != doc->end() && !tools->is_null()) {
    if (!tools->is_array()) return std::nullopt;
    for (const Json& item : *tools) {
      if (item.is_null()) {
        // A null element becomes an entry of empty strings, so it still counts towards the size.
        // Its empty RPC name then fails the mapping stage.
        m.Tools.emplace_back();
        continue;
      }
      if (!item.is_object() || !onlyKeys(item, {"domain_name", "rpc_name", "command", "group", "cli_name"})) {
        return std::nullopt;
      }
      canonical::FrozenEntry entry;
      if (!readString(item, "domain_name", &entry.DomainName) || !readString(item, "rpc_name", &entry.RPCName) ||
          !readString(item, "command", &entry.Command) || !readString(item, "group", &entry.Group) ||
          !readString(item, "cli_name", &entry.CLIName)) {
        return std::nullopt;
      }
      m.Tools.push_back(std::move(entry));
    }
  }
  return m;
}

struct SeedManifestDoc {
  std::int64_t Version = 0;
  std::string SourceURL;
  std::string SourceSHA256;
  std::string Environment;
  std::string Toolkit;
  std::string ToolkitService;
  std::int64_t SourceToolCount = 0;
  std::vector<mcp2cli::RawTool> Tools;
};

// Takes the nested object whole and does not look inside it. Absent or null leaves the target as
// it was; an array or scalar is a decoding failure.
bool readObject(const Json& object, std::string_view key, ir::JSONValue* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  *out = *it;
  return true;
}

std::optional<SeedManifestDoc> decodeSeed(std::string_view bytes) {
  auto doc = decodeStrict(bytes, {"version", "source_url", "source_sha256", "environment", "toolkit",
                                  "toolkit_service", "source_tool_count", "tools"});
  if (!doc) return std::nullopt;
  SeedManifestDoc m;
  if (!readInt(*doc, "version", &m.Version) || !readString(*doc, "source_url", &m.SourceURL) ||
      !readString(*doc, "source_sha256", &m.SourceSHA256) || !readString(*doc, "environment", &m.Environment) ||
      !readString(*doc, "toolkit", &m.Toolkit) || !readString(*doc, "toolkit_service", &m.ToolkitService) ||
      !readInt(*doc, "source_tool_count", &m.SourceToolCount)) {
    return std::nullopt;
  }
  auto tools = doc->find("tools");
  if (tools != doc->end() && !tools->is_null()) {
    if (!tools->is_array()) return std::nullopt;
    for (const Json& item : *tools) {
      mcp2cli::RawTool tool;
      if (item.is_null()) {
        // A null element is kept as a zero-valued tool, so it takes part in the count and the
        // digest like the others.
        m.Tools.push_back(std::move(tool));
        continue;
      }
      if (!item.is_object() ||
          !onlyKeys(item, {"name", "description", "inputSchema", "outputSchema", "meta", "_meta"})) {
        return std::nullopt;
      }
      // The two metadata keys go to separate fields, so a descriptor may carry both and neither
      // overwrites the other.
      if (!readString(item, "name", &tool.Name) || !readString(item, "description", &tool.Description) ||
          !readObject(item, "inputSchema", &tool.InputSchema) || !readObject(item, "outputSchema", &tool.OutputSchema) ||
          !readObject(item, "meta", &tool.Meta) || !readObject(item, "_meta", &tool.UnderMeta)) {
        return std::nullopt;
      }
      m.Tools.push_back(std::move(tool));
    }
  }
  return m;
}

// Called before decoding, so an oversized input is never parsed. The limit is inclusive: 16777216
// bytes pass, one more does not.
bool sizeAllowed(std::string_view bytes) { return !bytes.empty() && bytes.size() <= kMaxManifestBytes; }

}  // namespace

const errors::Error& ErrInvalidReleaseAsset() { return errors::Sentinel<"invalid QMV release asset">(); }

bool validSHA256(std::string_view text) {
  return strutil::IsSHA256Hex(strutil::TrimView(text), true);
}

std::optional<std::string> FrozenNameResolver::Resolve(std::string_view rpcName) const {
  // The parser stores trimmed keys, which is why trimming the argument is enough. A map handed
  // straight to the constructor needs trimmed keys too, or those entries cannot be found.
  auto it = byRPC_.find(strutil::Trim(rpcName));
  if (it == byRPC_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::shared_ptr<const FrozenNameResolver>, errors::Error> ParseFrozenNameManifest(std::string_view bytes) {
  if (!sizeAllowed(bytes)) return std::unexpected(ErrInvalidReleaseAsset());
  auto manifest = decodeFrozen(bytes);
  if (!manifest) return std::unexpected(stage("freeze JSON"));
  const FrozenManifest& m = *manifest;
  // The count is compared with the decoded list, so a list cut short fails here before any entry
  // is examined.
  if (m.Version != 1 || strutil::TrimView(m.SourceURL) != kSourceURL || !validSHA256(m.SourceSHA256) ||
      !validSHA256(m.MappingSHA256) || m.SourceToolCount <= 0 || m.FrozenToolCount <= 0 ||
      m.FrozenToolCount != static_cast<std::int64_t>(m.Tools.size())) {
    return std::unexpected(stage("freeze envelope"));
  }
  std::map<std::string, std::string> byRPC;
  std::map<std::string, std::string> pathOwner;
  for (const canonical::FrozenEntry& entry : m.Tools) {
    const std::string rpc = strutil::Trim(entry.RPCName);
    const std::string cli = strutil::Trim(entry.CLIName);
    // The CLI name must already be in kebab form: a name the converter would alter is refused, not
    // rewritten, so the frozen text is used as it stands.
    if (strutil::TrimView(entry.DomainName) != kDomainName || rpc.empty() ||
        strutil::TrimView(entry.Command) != kRootCommand || strutil::TrimView(entry.Group) != kGroup ||
        cli.empty() || mcp2cli::ToKebabCase(cli) != cli) {
      return std::unexpected(stage("freeze mapping"));
    }
    // Compared after trimming, so two entries differing only in blanks around the RPC name are
    // duplicates, even when their CLI names agree.
    if (byRPC.contains(rpc)) return std::unexpected(stage("duplicate freeze identity"));
    const std::string path = std::string(kRootCommand) + "." + std::string(kGroup) + "." + cli;
    // Root and group are fixed by the check above, so a collision means two RPCs claim one CLI
    // name and a single command would stand for both.
    if (auto owner = pathOwner.find(path); owner != pathOwner.end() && owner->second != rpc) {
      return std::unexpected(stage("duplicate freeze path"));
    }
    byRPC.emplace(rpc, cli);
    pathOwner.emplace(path, rpc);
  }
  // The digest covers the decoded entries, not the file bytes, so JSON whitespace and the order of
  // keys in an entry do not affect it.
  auto encoded = canonical::FrozenEntries(m.Tools);
  if (!encoded) return std::unexpected(stage("freeze canonicalization"));
  // The computed digest is lower-case while the manifest may use capitals, hence the folding.
  if (!strutil::ConstantTimeEqual(strutil::SHA256Hex(*encoded), strutil::Lower(m.MappingSHA256))) {
    return std::unexpected(stage("freeze digest"));
  }
  return std::make_shared<const FrozenNameResolver>(std::move(byRPC));
}

std::expected<std::string, errors::Error> SeedSourceSHA256(const std::vector<mcp2cli::RawTool>& tools) {
  auto encoded = canonical::RawTools(tools);
  // Passes on the encoder's own error; ParseSeedManifest replaces it with a stage of its own.
  if (!encoded) return std::unexpected(encoded.error());
  return strutil::SHA256Hex(*encoded);
}

std::expected<ir::Catalog, errors::Error> SeedProvider::LoadSeed() {
  // A parsed manifest cannot get here empty, since its count must be positive, but the constructor
  // is public and accepts an empty list.
  if (tools_.empty()) return std::unexpected(ErrInvalidReleaseAsset());
  // The first argument is the fallback provider, where productionAdapter passes the seed. Null
  // keeps the seed from depending on itself.
  auto adapter = NewCatalogAdapter(nullptr, {WithFrozenNameResolver(names_)});
  // Compose gets a copy, so the stored descriptors stay intact for the next call.
  auto composed = adapter->Compose(std::vector<mcp2cli::RawTool>(tools_));
  if (!composed) return std::unexpected(composed.error());
  // Validation comes before the stamp, and the catalog is moved out right after, so it must not be
  // read from the composed result later.
  if (auto valid = ValidateCatalog(composed->Catalog); !valid) return std::unexpected(valid.error());
  return ir::WithCatalogEvidence(std::move(composed->Catalog), "fallback", "seed");
}

std::expected<std::shared_ptr<SeedProvider>, errors::Error> ParseSeedManifest(
    std::string_view bytes, std::shared_ptr<const FrozenNameResolver> resolver) {
  if (!sizeAllowed(bytes)) return std::unexpected(ErrInvalidReleaseAsset());
  auto manifest = decodeSeed(bytes);
  if (!manifest) return std::unexpected(stage("seed JSON"));
  const SeedManifestDoc& m = *manifest;
  // Only the URL is trimmed; environment, toolkit and service must match exactly. Unlike in the
  // freeze, the source count must equal the number of tools.
  if (m.Version != 1 || strutil::TrimView(m.SourceURL) != kSourceURL || m.Environment != "prod" ||
      m.Toolkit != kToolkit || m.ToolkitService != kToolkitService || m.SourceToolCount <= 0 ||
      m.SourceToolCount != static_cast<std::int64_t>(m.Tools.size()) || !validSHA256(m.SourceSHA256)) {
    return std::unexpected(stage("seed envelope"));
  }
  auto digest = SeedSourceSHA256(m.Tools);
  if (!digest) return std::unexpected(stage("seed canonicalization"));
  if (!strutil::ConstantTimeEqual(*digest, strutil::Lower(m.SourceSHA256))) return std::unexpected(stage("seed digest"));
  // One tool that is not allowed, is deprecated or is blocked fails the whole manifest; it is not
  // dropped from the list.
  for (const mcp2cli::RawTool& tool : m.Tools) {
    if (!IsAllowedTool(tool) || explicitlyDeprecated(tool) || mcp2cli::ToolBlocked(tool.Name)) {
      return std::unexpected(stage("seed tool admission"));
    }
  }
  // The tools are copied because the manifest is still read below. The resolver is moved and must
  // not be used after this.
  auto provider = std::make_shared<SeedProvider>(m.Tools, std::move(resolver));
  auto projected = provider->LoadSeed();
  // A trial composition whose catalog is discarded. It catches tools lost or split on the way: 24
  // descriptors that yield 23 tools, or two products, are refused at load time instead of when the
  // fallback is needed.
  if (!projected || projected->Products.size() != 1 ||
      static_cast<std::int64_t>(projected->Products.front().Tools.size()) != m.SourceToolCount) {
    return std::unexpected(stage("seed projection"));
  }
  return provider;
}

// The view is made from pointer and length, so no terminator is needed, and it stays valid for the
// life of the program.
std::string_view EmbeddedFrozenNameManifest() {
  return {embedded::k_frozen_names_json, embedded::k_frozen_names_jsonSize};
}

std::string_view EmbeddedSeedManifest() { return {embedded::k_seed_tools_json, embedded::k_seed_tools_jsonSize}; }

namespace internal {

std::expected<std::shared_ptr<CatalogAdapter>, errors::Error> productionAdapter(ProductionState& state,
                                                                                std::string_view freezeBytes,
                                                                                std::string_view seedBytes) {
  // The first call on a state decides its outcome, and later calls ignore their byte arguments. A
  // parse failure returns normally, so the flag counts as done and the error stays; only an
  // exception would let a later call try again.
  std::call_once(state.once, [&] {
    auto names = ParseFrozenNameManifest(freezeBytes);
    if (!names) {
      state.err = errors::Wrapf("load embedded QMV CLI name freeze", names.error());
      return;
    }
    // The freeze has to be parsed first, because the seed's trial composition takes its names from
    // this resolver.
    auto seed = ParseSeedManifest(seedBytes, *names);
    if (!seed) {
      state.err = errors::Wrapf("load embedded QMV seed", seed.error());
      return;
    }
    // Stored only after both parses succeed, so a state never holds names without a seed.
    state.names = std::move(*names);
    state.seed = std::move(*seed);
  });
  // call_once makes the finished writes visible to the callers that waited, so the state can be
  // read here without a lock.
  if (state.err) return std::unexpected(state.err);
  return NewCatalogAdapter(state.seed, {WithFrozenNameResolver(state.names)});
}

}  // namespace internal

std::expected<std::shared_ptr<CatalogAdapter>, errors::Error> NewProductionCatalogAdapter() {
  // A function-local static is initialised on first use, even with concurrent callers, and its
  // once flag then covers the whole process.
  static internal::ProductionState state;
  return internal::productionAdapter(state, EmbeddedFrozenNameManifest(), EmbeddedSeedManifest());
}

}  // namespace sellbox::mcpadapter::qmv
