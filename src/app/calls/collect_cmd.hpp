// The `collect` command: pages a read-only catalog command into one
// artifact (or the --output file) and prints a small receipt saying how
// complete the collection is, how to read it and how to resume it. With
// --require-complete an unconsumed source ends as an error after the partial
// result has been kept.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"

namespace sellbox::artifact {
struct StoredArtifact;
}

namespace sellbox::app {

struct CollectResult;

// The catalog and runner a collect run uses; tests replace the load.
using CollectCatalogLoader = std::function<std::expected<LoadedCatalog, errors::Error>(const ctx::Context&)>;

struct CollectCommandDeps {
  CollectCatalogLoader loadCatalog;  // empty: the invocation's backend with the registry bootstrap
};

// The command. `store` is the catalog cache root (may be null); `flags`
// must outlive the command; `runner` is the direct runtime runner.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCollectCommand(std::shared_ptr<cache::Store> store,
                                                                   GlobalFlags& flags,
                                                                   std::shared_ptr<executor::Runner> runner,
                                                                   CollectCommandDeps deps = {});

// The artifact reference fields of `stored` with the collection's count,
// pages, fields, completeness, stop reason, claim scope, resume checkpoint
// and the next action that reads the artifact back.
// What the last page said in a text when no item list was found in it
// (its data when that is a text, or its message); empty otherwise.
[[nodiscard]] std::string collectUnrecognizedPageText(const CollectResult& result);
[[nodiscard]] nlohmann::ordered_json collectArtifactReceipt(const artifact::StoredArtifact& stored,
                                                            const CollectResult& result);

// Writes {success: true, data: result, meta} to the command's --output file
// and marks the command so that the error output that follows leaves the
// file alone. Fails when the path is refused or the file cannot be written.
[[nodiscard]] std::expected<void, errors::Error> writeIncompleteCollectOutput(cobracmd::Command& cmd,
                                                                             const CollectResult& result);

// No error unless completeness is required and the source was not
// consumed; then "collection is incomplete: <stop reason>" (reason
// pagination_incomplete) with `action`, trimmed, as its action when not
// blank.
[[nodiscard]] errors::Error validateCollectCompleteness(bool requireComplete, std::string_view action,
                                                        const CollectResult& result);

}  // namespace sellbox::app
