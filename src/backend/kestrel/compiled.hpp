// Compiled listings: the catalog composed from one listing, kept beside the
// catalog cache under a digest of the listing bytes and the program build,
// so an invocation that receives the same bytes again loads the catalog
// instead of decoding and composing the listing once more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ir/model.hpp"
#include "mcp2cli/filters.hpp"

namespace sellbox::backend::kestrel {

struct CompiledListing {
  ir::Catalog Catalog;
  std::string Revision;  // ir::ComputeCatalogRevision of Catalog
  std::int64_t RawToolCount = 0;
  std::int64_t ReportedTotal = 0;
  mcp2cli::ComposeStats Stats;
  std::string Derived;  // what the caller works out from Catalog (KestrelConfig::Derive)
};

// The build identity that compiled entries are tied to: version, commit and
// the executable's linker build ID. Empty when the build ID cannot be read,
// and then nothing is compiled ahead: a rebuilt program could not tell its
// entries from those of an older build.
[[nodiscard]] std::string compiledBuildIdentity(std::string_view version, std::string_view commit);

// 32 lowercase hex digits: a fingerprint of the listing under the build identity.
[[nodiscard]] std::string compiledListingDigest(std::string_view build, std::string_view listing);

// "<digest>\n" and then the counts, the stats and the catalog in a flat binary form.
[[nodiscard]] std::string encodeCompiledListing(std::string_view digest, const CompiledListing& compiled);
// nullopt unless the stored digest equals `digest` and the rest decodes.
[[nodiscard]] std::optional<CompiledListing> decodeCompiledListing(std::string_view bytes, std::string_view digest);

// An entry decoded before the listing it must match is in: the digest it was
// compiled under, and what it holds.
struct CompiledListingAhead {
  std::string Digest;
  CompiledListing Listing;
};
// nullopt unless the entry decodes whole.
[[nodiscard]] std::optional<CompiledListingAhead> decodeCompiledListingAhead(std::string_view bytes);
// Whether `ahead` was compiled under `digest`, compared in constant time.
[[nodiscard]] bool compiledListingMatches(const CompiledListingAhead& ahead, std::string_view digest);

}  // namespace sellbox::backend::kestrel
