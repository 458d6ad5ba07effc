// The compiled catalog kept beside a gateway listing: a flat binary form read back only by the build that
// wrote it. Its key is a fingerprint of the build identity (version, commit, executable build ID) and the
// listing bytes; the digest is checked first, and any malformed input just means composing afresh.
#include "backend/kestrel/compiled.hpp"

#include <link.h>

#include <cstring>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "jsonstrict/json.hpp"
#include "strutil/fingerprint.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::backend::kestrel {
namespace {

// Length of the digest that opens an entry. The byte at index 32 is a newline and the binary
// fields start at index 33.
constexpr std::size_t kDigestHex = 32;
// Note types are numbered per owner, so this number counts only together with the owner name
// "GNU", which is compared as well.
constexpr std::uint32_t kNoteGNUBuildID = 3;

// The GNU build ID note of the main executable, as hex; "" when it has none.
std::string executableBuildID() {
  std::string out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        // The callback is a plain C function pointer and so can capture nothing; the result string
        // travels through the data argument.
        auto* found = static_cast<std::string*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          // p_vaddr is relative to where the object was loaded, so the load base has to be added,
          // as for a position-independent executable.
          const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
          const auto* end = at + ph.p_memsz;
          while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            // Copied out instead of read through a cast pointer, which keeps clear of alignment
            // and aliasing rules.
            std::memcpy(&note, at, sizeof note);
            const auto* name = at + sizeof note;
            // Name and descriptor are each padded to a multiple of 4: a size of 4 stays 4, a size
            // of 5 takes 8. With a 12-byte header, the name "GNU" and a 20-byte ID, the next note
            // starts 36 bytes after this one.
            const auto* desc = name + ((note.n_namesz + 3) & ~3u);
            const auto* next = desc + ((note.n_descsz + 3) & ~3u);
            // A note whose sizes lead past the segment ends the scan of that segment before its
            // name or descriptor is read.
            if (next > end) break;
            // The name size of 4 includes the terminating NUL, and memcmp compares that byte too.
            if (note.n_type == kNoteGNUBuildID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              for (std::uint32_t b = 0; b < note.n_descsz; ++b) *found += fmt::format("{:02x}", desc[b]);
              return 1;
            }
            at = next;
          }
        }
        return 1;  // the first object is the executable: stop there
      },
      &out);
  return out;
}

// The compiled catalog in a flat binary form: lengths and bytes in field
// order, so loading it copies strings and allocates nothing else. Only this
// build reads what it wrote (the digest covers the build), so the form needs
// no version of its own.
class Out {
 public:
  std::string bytes;

  // Eight bytes in the machine's own byte order, read back the same way by In::u64.
  void u64(std::uint64_t v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); }
  // A character pointer would convert to bool and land here rather than in the std::string
  // overload, so text must be passed as std::string.
  void put(bool v) { bytes.push_back(v ? 1 : 0); }
  // The cast keeps the bit pattern, so negative numbers survive: -1 is written as eight 0xFF bytes
  // and cast back to -1 on reading.
  void put(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // The length comes first, so the text may hold newlines or NUL bytes. "ab" takes 10 bytes.
  void put(const std::string& v) {
    u64(v.size());
    bytes.append(v);
  }
  // A presence byte, then the value as JSON text, which In decodes again with jsonstrict.
  void put(const ir::JSONValue& v) {
    put(v.has_value());
    if (v) put(jsonstrict::Encode(*v));
  }
  // An absent value costs one zero byte, which keeps it distinct from a present but empty one.
  template <class T>
  void put(const std::optional<T>& v) {
    put(v.has_value());
    if (v) put(*v);
  }
  template <class T>
  void put(const ir::Boxed<T>& v) {
    put(v.has_value());
    if (v) put(*v);
  }
  template <class T>
  void put(const std::vector<T>& v) {
    u64(v.size());
    for (const auto& e : v) put(e);
  }
  // std::map iterates in key order, so equal maps give equal bytes.
  template <class V>
  void put(const std::map<std::string, V>& v) {
    u64(v.size());
    for (const auto& [k, e] : v) {
      put(k);
      put(e);
    }
  }
  // The fold over the comma operator runs from left to right, so the order of the arguments is the
  // order of the bytes.
  template <class... T>
  void all(const T&... v) {
    (put(v), ...);
  }

  // From here on, each overload lists the fields in the order in which the overload of In for the
  // same type reads them. The bytes carry no field names, so a new field must go into both lists
  // at the same place; two swapped fields of one type would decode without an error.
  void put(const ir::CompatibilityWindow& v) { all(v.SinceCLI, v.UntilCLI, v.ActionVersions); }
  void put(const ir::LegacyPath& v) { all(v.Path, v.CanonicalPath, v.Equivalence, v.SafeForMutation, v.Window); }
  void put(const ir::ParameterAlias& v) { all(v.Alias, v.Parameter, v.Window); }
  void put(const ir::EnumAlias& v) { all(v.Parameter, v.Alias, v.Canonical, v.Window); }
  void put(const ir::CompatibilityMetadata& v) { all(v.Version, v.LegacyPaths, v.ParameterAliases, v.EnumAliases); }
  void put(const ir::Property& v) {
    all(v.Type, v.Description, v.Enum, v.Default, v.MinLength, v.Items, v.Properties, v.Required, v.CLIInt64);
  }
  void put(const ir::Schema& v) { all(v.Type, v.Properties, v.Required); }
  void put(const ir::FlagHint& v) {
    all(v.PropertyName, v.Shorthand, v.Alias, v.Default, v.Hidden, v.EnvDefault, v.Transform, v.TransformArgs);
  }
  void put(const ir::AsyncSpec& v) {
    all(v.TaskIDPath, v.PollTool, v.PollIDParam, v.StatusPath, v.SuccessStates, v.FailureStates, v.DefaultInterval,
        v.DefaultTimeout);
  }
  void put(const ir::WorkflowMetadata& v) {
    all(v.Resource, v.Phase, v.Requires, v.Produces, v.EffectTarget, v.RetryStrategy, v.NextActions);
  }
  void put(const ir::ArtifactInputSpec& v) {
    all(v.Version, v.Parameter, v.Selector, v.ArtifactType, v.ProducerCommand, v.ProducerPath, v.SchemaVersion,
        v.SessionParameter, v.AccountParameter, v.ScopeParameter);
  }
  void put(const ir::ArtifactOutputSpec& v) {
    all(v.Version, v.ArtifactType, v.SchemaVersion, v.CompletenessSelector, v.SessionParameter, v.AccountParameter,
        v.ScopeParameter);
  }
  void put(const ir::OutputSelector& v) { all(v.Name, v.JQ, v.Description); }
  void put(const ir::OutputSelectorMetadata& v) { all(v.Version, v.Entries); }
  void put(const ir::Tool& v) {
    all(v.RPCName, v.CLIName, v.Group, v.Aliases, v.Title, v.Description, v.Sensitive, v.MutatingOverride,
        v.SupportsDryRun, v.ActionVersion, v.InputSchema, v.OutputSchema, v.Hidden, v.FlagHints, v.Compatibility,
        v.ArtifactInput, v.ArtifactOutput, v.Selectors, v.Paginated, v.PaginationType, v.PageParam, v.CursorParam,
        v.LimitParam, v.Idempotent, v.IdempotentSource, v.IdempotencyKeyParam, v.ProtocolHints, v.Workflow, v.Async,
        v.FlattenedWrapper);
  }
  void put(const ir::Product& v) {
    all(v.ID, v.DomainName, v.Toolkit, v.ToolkitService, v.ServiceName, v.CallType, v.DisplayName, v.Description,
        v.ServerKey, v.Endpoint, v.Command, v.Aliases, v.Prefixes, v.Parent, v.Group, v.Hidden, v.Skip, v.GroupDefs,
        v.Compatibility, v.Tools);
  }
  void put(const mcp2cli::ToolSample& v) {
    all(v.Name, v.Toolkit, v.ToolkitService, v.AggregatorServer, v.AggregatorNamespace);
  }
  void put(const mcp2cli::DroppedToolSample& v) { all(v.Tool, v.Reason); }
  void put(const mcp2cli::ComposeStats& v) {
    all(v.RawToolCount, v.AfterToolkitAllowlist, v.AfterDeprecatedFilter, v.ComposedProductCount,
        v.ComposedToolCount, v.DroppedToolCount, v.DroppedByReason, v.SampleLimit, v.RawToolSamples,
        v.RawToolSamplesTruncated, v.DroppedToolSamples, v.DroppedToolSamplesTruncated);
  }
  // Written as a plain vector of catalogs, from which In builds the wrapper again.
  void put(const ir::CandidateCatalogs& v) { put(v.values()); }
  void put(const ir::Catalog& v) {
    all(v.Products, v.CommandDescriptions, v.CatalogRevision, v.CatalogStatus, v.CatalogSource, v.CatalogFresh,
        v.CompatibilityCandidateCatalogs, v.Compatibility);
  }
};

// Reads what Out wrote; any short or malformed input sets `failed` and
// leaves values default, so the caller composes afresh.
class In {
 public:
  // Holds just a view, so the buffer must outlive the reader. Strings are copied out, so the
  // decoded values do not depend on it.
  explicit In(std::string_view bytes) : rest_(bytes) {}
  // Once set it stays set, and the get methods return nothing, so the caller checks it after the
  // last field.
  bool failed = false;
  [[nodiscard]] bool done() const { return rest_.empty(); }

  std::uint64_t u64() {
    std::uint64_t v = 0;
    if (rest_.size() < sizeof v) {
      failed = true;
      // Dropping the rest makes later reads find nothing, instead of going on out of step with the
      // field boundaries.
      rest_ = {};
      return 0;
    }
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return v;
  }
  // A count that cannot fit in what is left is malformed.
  std::size_t count() {
    const std::uint64_t n = u64();
    // Compared as 64 bits, before the cast to size_t. With 10 bytes left after the count, 10
    // passes and 11 fails. The 0 returned on failure gives callers an empty string or no loop
    // rounds.
    if (n > rest_.size()) {
      failed = true;
      rest_ = {};
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  void get(bool& v) {
    // On empty input the target keeps its value, which is why the callers below start their
    // presence flag as false.
    if (rest_.empty()) {
      failed = true;
      return;
    }
    v = rest_.front() != 0;
    rest_.remove_prefix(1);
  }
  void get(std::int64_t& v) { v = static_cast<std::int64_t>(u64()); }
  void get(std::string& v) {
    const std::size_t n = count();
    // count() has already made sure that n bytes are left, which remove_prefix needs.
    v.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
  }
  void get(ir::JSONValue& v) {
    bool present = false;
    get(present);
    if (!present) return;
    std::string text;
    get(text);
    auto decoded = jsonstrict::Decode(text);
    if (!decoded) {
      // The rest is kept here, as the text was taken whole and the reader still stands at a field
      // boundary.
      failed = true;
      return;
    }
    v = std::move(*decoded);
  }
  template <class T>
  void get(std::optional<T>& v) {
    bool present = false;
    get(present);
    // The value is created first and then filled in place. After a failure it may be half filled,
    // so it must not be used once `failed` is set.
    if (present) get(v.emplace());
  }
  template <class T>
  void get(ir::Boxed<T>& v) {
    bool present = false;
    get(present);
    if (!present) return;
    // Nesting deeper than any schema would exhaust the stack.
    if (++depth_ > kMaxDepth) {
      failed = true;
      rest_ = {};
      return;
    }
    get(v.emplace());
    // Counts the boxes now open, not all those read, so siblings do not add up. 256 nested levels
    // pass and the next one fails.
    --depth_;
  }
  // Grows element by element, so a forged count cannot claim memory that the
  // bytes left do not back.
  template <class T>
  void get(std::vector<T>& v) {
    const std::size_t n = count();
    v.clear();
    // The check of `failed` ends the loop at the first bad element, rather than appending default
    // ones up to the count.
    for (std::size_t i = 0; i < n && !failed; ++i) get(v.emplace_back());
  }
  template <class V>
  void get(std::map<std::string, V>& v) {
    const std::size_t n = count();
    // Unlike the vector overload, this adds to what the map holds, so it relies on being given an
    // empty one. The key is read in full before its entry is created.
    for (std::size_t i = 0; i < n && !failed; ++i) {
      std::string key;
      get(key);
      get(v[std::move(key)]);
    }
  }
  // Reads in argument order, as Out::all writes. After a failure the remaining fields are still
  // visited, but find no input.
  template <class... T>
  void all(T&... v) {
    (get(v), ...);
  }

  void get(ir::CompatibilityWindow& v) { all(v.SinceCLI, v.UntilCLI, v.ActionVersions); }
  void get(ir::LegacyPath& v) { all(v.Path, v.CanonicalPath, v.Equivalence, v.SafeForMutation, v.Window); }
  void get(ir::ParameterAlias& v) { all(v.Alias, v.Parameter, v.Window); }
  void get(ir::EnumAlias& v) { all(v.Parameter, v.Alias, v.Canonical, v.Window); }
  void get(ir::CompatibilityMetadata& v) { all(v.Version, v.LegacyPaths, v.ParameterAliases, v.EnumAliases); }
  void get(ir::Property& v) {
    all(v.Type, v.Description, v.Enum, v.Default, v.MinLength, v.Items, v.Properties, v.Required, v.CLIInt64);
  }
  void get(ir::Schema& v) { all(v.Type, v.Properties, v.Required); }
  void get(ir::FlagHint& v) {
    all(v.PropertyName, v.Shorthand, v.Alias, v.Default, v.Hidden, v.EnvDefault, v.Transform, v.TransformArgs);
  }
  void get(ir::AsyncSpec& v) {
    all(v.TaskIDPath, v.PollTool, v.PollIDParam, v.StatusPath, v.SuccessStates, v.FailureStates, v.DefaultInterval,
        v.DefaultTimeout);
  }
  void get(ir::WorkflowMetadata& v) {
    all(v.Resource, v.Phase, v.Requires, v.Produces, v.EffectTarget, v.RetryStrategy, v.NextActions);
  }
  void get(ir::ArtifactInputSpec& v) {
    all(v.Version, v.Parameter, v.Selector, v.ArtifactType, v.ProducerCommand, v.ProducerPath, v.SchemaVersion,
        v.SessionParameter, v.AccountParameter, v.ScopeParameter);
  }
  void get(ir::ArtifactOutputSpec& v) {
    all(v.Version, v.ArtifactType, v.SchemaVersion, v.CompletenessSelector, v.SessionParameter, v.AccountParameter,
        v.ScopeParameter);
  }
  void get(ir::OutputSelector& v) { all(v.Name, v.JQ, v.Description); }
  void get(ir::OutputSelectorMetadata& v) { all(v.Version, v.Entries); }
  void get(ir::Tool& v) {
    all(v.RPCName, v.CLIName, v.Group, v.Aliases, v.Title, v.Description, v.Sensitive, v.MutatingOverride,
        v.SupportsDryRun, v.ActionVersion, v.InputSchema, v.OutputSchema, v.Hidden, v.FlagHints, v.Compatibility,
        v.ArtifactInput, v.ArtifactOutput, v.Selectors, v.Paginated, v.PaginationType, v.PageParam, v.CursorParam,
        v.LimitParam, v.Idempotent, v.IdempotentSource, v.IdempotencyKeyParam, v.ProtocolHints, v.Workflow, v.Async,
        v.FlattenedWrapper);
  }
  void get(ir::Product& v) {
    all(v.ID, v.DomainName, v.Toolkit, v.ToolkitService, v.ServiceName, v.CallType, v.DisplayName, v.Description,
        v.ServerKey, v.Endpoint, v.Command, v.Aliases, v.Prefixes, v.Parent, v.Group, v.Hidden, v.Skip, v.GroupDefs,
        v.Compatibility, v.Tools);
  }
  void get(mcp2cli::ToolSample& v) {
    all(v.Name, v.Toolkit, v.ToolkitService, v.AggregatorServer, v.AggregatorNamespace);
  }
  void get(mcp2cli::DroppedToolSample& v) { all(v.Tool, v.Reason); }
  void get(mcp2cli::ComposeStats& v) {
    all(v.RawToolCount, v.AfterToolkitAllowlist, v.AfterDeprecatedFilter, v.ComposedProductCount,
        v.ComposedToolCount, v.DroppedToolCount, v.DroppedByReason, v.SampleLimit, v.RawToolSamples,
        v.RawToolSamplesTruncated, v.DroppedToolSamples, v.DroppedToolSamplesTruncated);
  }
  void get(ir::CandidateCatalogs& v) {
    // Read into a plain vector first, since the wrapper is built from a complete list.
    std::vector<ir::Catalog> values;
    get(values);
    v = ir::CandidateCatalogs(std::move(values));
  }
  void get(ir::Catalog& v) {
    all(v.Products, v.CommandDescriptions, v.CatalogRevision, v.CatalogStatus, v.CatalogSource, v.CatalogFresh,
        v.CompatibilityCandidateCatalogs, v.Compatibility);
  }

 private:
  // Bounds the recursion through Boxed values.
  static constexpr int kMaxDepth = 256;
  std::string_view rest_;
  int depth_ = 0;
};

}  // namespace

std::string compiledBuildIdentity(std::string_view version, std::string_view commit) {
  // Read once per process, at the first call; the initialisation of a local static is thread-safe.
  static const std::string buildID = executableBuildID();
  if (buildID.empty()) return {};
  // The newlines keep the parts apart, so version "1" with commit "23" differs from "12" with "3".
  return fmt::format("{}\n{}\n{}", version, commit, buildID);
}

std::string compiledListingDigest(std::string_view build, std::string_view listing) {
  // A fingerprint, not a cryptographic digest: the listing is hashed on every
  // invocation, and whoever could make two listings collide already chooses
  // what the gateway lists. The build seeds it, so no build and listing pair
  // can collide with another by moving bytes between them.
  const strutil::Fingerprint128 build_print = strutil::Fingerprint(build);
  // Both halves of the build's fingerprint are folded into the single seed under which the listing
  // is hashed.
  return strutil::FingerprintHex(listing, build_print.high ^ build_print.low);
}

std::string encodeCompiledListing(std::string_view digest, const CompiledListing& compiled) {
  Out out;
  // The digest is written as given. It has to be 32 characters long, or the decoders will not find
  // the newline where they look for it.
  out.bytes.assign(digest);
  out.bytes += '\n';
  out.all(compiled.Revision, compiled.RawToolCount, compiled.ReportedTotal, compiled.Stats, compiled.Derived, compiled.Catalog);
  // A member of a local is not moved implicitly on return; without the move the whole entry would
  // be copied.
  return std::move(out.bytes);
}

std::optional<CompiledListingAhead> decodeCompiledListingAhead(std::string_view bytes) {
  // The size test comes first, so index 32 exists when it is read. An entry that ends right after
  // the newline passes here and fails at the first field.
  if (bytes.size() <= kDigestHex || bytes[kDigestHex] != '\n') return std::nullopt;
  In in(bytes.substr(kDigestHex + 1));
  CompiledListingAhead out;
  out.Digest.assign(bytes.substr(0, kDigestHex));
  CompiledListing& listing = out.Listing;
  in.all(listing.Revision, listing.RawToolCount, listing.ReportedTotal, listing.Stats, listing.Derived,
         listing.Catalog);
  // Both checks are needed: `failed` reports input that ran short or was malformed, done() refuses
  // bytes left over after the last field.
  if (in.failed || !in.done()) return std::nullopt;
  return out;
}

bool compiledListingMatches(const CompiledListingAhead& ahead, std::string_view digest) {
  // The lengths are compared first, so an empty or shortened digest never matches and the
  // comparison gets two strings of 32 characters.
  return digest.size() == kDigestHex && ahead.Digest.size() == kDigestHex &&
         strutil::ConstantTimeEqual(ahead.Digest, digest);
}

std::optional<CompiledListing> decodeCompiledListing(std::string_view bytes, std::string_view digest) {
  // The digest first: an entry of another listing is not decoded at all.
  if (digest.size() != kDigestHex || bytes.size() <= kDigestHex || bytes[kDigestHex] != '\n') return std::nullopt;
  if (!strutil::ConstantTimeEqual(bytes.substr(0, kDigestHex), digest)) return std::nullopt;
  auto ahead = decodeCompiledListingAhead(bytes);
  if (!ahead) return std::nullopt;
  // Moves the listing out and drops the digest copy, which the caller already has.
  return std::move(ahead->Listing);
}

}  // namespace sellbox::backend::kestrel
