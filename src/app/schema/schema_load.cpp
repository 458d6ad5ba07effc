/*
 * Turns the arguments and flags of a schema command into a dotted path and a loaded catalog. A
 * standalone `schema` root loads directly with fixed settings, while any other command has its
 * flags merged and loads through the session holder they carry. The path helpers are independent
 * of loading; the last step before resolving a path widens the loaded catalog for the command that
 * path names.
 */
#include "app/schema/schema_load.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "catalogrun/catalog_command.hpp"
#include "app/frame/catalog/catalog_session.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "cli/shared/surface_names.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "executor/runner.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {

namespace {

// The flag the command sees under `name`: its own first, then inherited.
cobracmd::Flag* t1SchemaFlag(cobracmd::Command* cmd, std::string_view name) {
  // The command's own definition is tried first so that it shadows an inherited flag of the same
  // name.
  if (cobracmd::Flag* f = cmd->Flags().Lookup(name)) return f;
  for (cobracmd::Flag* f : cmd->InheritedFlags()) {
    if (f != nullptr && f->Name == name) return f;
  }
  return nullptr;
}


}  // namespace

// Skipping empty segments keeps stray dots out of the result. An argument may itself contain dots:
// if normalisation leaves "contact" and "user.search" as they are, they join to
// "contact.user.search".
std::string pathFromArgs(const std::vector<std::string>& args) {
  std::string path;
  for (const std::string& arg : args) {
    std::string segment = cli::normalizeCommandPathLiteral(arg);
    if (segment.empty()) continue;
    if (!path.empty()) path += ".";
    path += segment;
  }
  return path;
}

std::optional<errors::Error> malformedSchemaPathArg(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    const std::string trimmed = strutil::Trim(arg);
    // Blank arguments are skipped, not rejected; this also guarantees a character for `front()`
    // and `back()` to read.
    if (trimmed.empty()) continue;
    // Segments are joined by single dots: a dot at either end or two in a
    // row leaves a segment empty, and the path means nothing.
    if (trimmed.front() == '.' || trimmed.back() == '.' || trimmed.find("..") != std::string::npos) {
      return newInvalidSchemaPathError(
          fmt::format("schema path must be command.path, e.g. contact.user.search; {} has an empty segment",
                      strutil::Quote(trimmed)));
    }
  }
  return std::nullopt;
}

bool isStandaloneSchemaCommand(cobracmd::Command* cmd) {
  return cmd != nullptr && !cmd->HasParent() && cmd->Name() == "schema";
}

GlobalFlags flagsFromCommand(cobracmd::Command* cmd, const GlobalFlags* injected) {
  // Works on a copy, so the caller's flags stay as they were; the timeout floor applies even when
  // there is no command.
  GlobalFlags flags = injected ? *injected : GlobalFlags{};
  if (flags.Timeout < 1) flags.Timeout = 60;
  if (cmd == nullptr) return flags;
  if (cobracmd::Flag* f = t1SchemaFlag(cmd, "token"); f && f->value) {
    std::string value = f->value->String();
    // A blank flag value does not erase an injected token; `backend` below follows the same rule.
    if (!strutil::Blank(value)) flags.Token = value;
  }
  if (cobracmd::Flag* f = t1SchemaFlag(cmd, "timeout"); f && f->value) {
    try {
      // `stoi` throws when there are no digits or the number exceeds int, and both cases end in
      // the catch. Zero and negative numbers parse but fail the test below, so they leave the
      // timeout alone too.
      int value = std::stoi(f->value->String());
      if (value > 0) flags.Timeout = value;
    } catch (...) {
      // Not an integer: the injected timeout stays.
    }
  }
  if (cobracmd::Flag* f = t1SchemaFlag(cmd, "backend"); f && f->value) {
    std::string value = f->value->String();
    if (!strutil::Blank(value)) flags.Backend = value;
  }
  return flags;
}

std::expected<LoadedCatalog, errors::Error> loadSchemaCatalog(cache::Store* store,
                                                              const std::shared_ptr<executor::Runner>& runner) {
  GlobalFlags flags;
  flags.Timeout = 60;
  flags.Backend = "remote-registry";
  auto loaded = loadCatalogFromBackendWithBootstrap(cli::CommandContext(), store, flags, runner,
                                                    discovery::bootstrapCatalog);
  if (!loaded) return std::unexpected(loaded.error());
  return LoadedCatalog{std::move(loaded->catalog), runner};
}

std::expected<LoadedCatalog, errors::Error> loadSchemaCatalogWithFlags(
    const ctx::Context& context, cache::Store* store, GlobalFlags& flags,
    const std::shared_ptr<executor::Runner>& runner) {
  // The holder is stored in the caller's flags, so another load with the same flags object reuses
  // it.
  if (!flags.catalogSession) flags.catalogSession = std::make_shared<CatalogSessionHolder>();
  auto loaded = flags.catalogSession->Load(context, store, flags, runner, discovery::bootstrapCatalog);
  if (!loaded) return std::unexpected(loaded.error());
  // The catalog is copied, not moved, because the session's result may serve later loads. The
  // session's own runner is preferred, with the given one as fallback.
  return LoadedCatalog{(*loaded)->catalog, (*loaded)->runner ? (*loaded)->runner : runner};
}

std::expected<LoadedCatalog, errors::Error> loadSchemaCatalogForCommand(
    cobracmd::Command* cmd, cache::Store* store, const GlobalFlags* injected,
    const std::shared_ptr<executor::Runner>& runner) {
  if (isStandaloneSchemaCommand(cmd)) return loadSchemaCatalog(store, runner);
  // The local copy shares a session holder already set in `injected`, so loading once per
  // invocation still holds across the copy.
  GlobalFlags flags = flagsFromCommand(cmd, injected);
  return loadSchemaCatalogWithFlags(cli::CommandContext(), store, flags, runner);
}

ir::Catalog effectiveCatalogForSchemaPath(const ir::Catalog& catalog, const executor::Runner* runner,
                                          std::string_view path) {
  std::string trimmed = strutil::Trim(path);
  // Lets a path be given as words: "ulvo-qmv product" is treated as "ulvo-qmv.product".
  for (char& c : trimmed) {
    if (c == ' ' || c == '\t') c = '.';
  }
  std::string normalized = cli::normalizeCommandPathLiteral(trimmed);
  // Without a path there is no command to widen for, so the catalog comes back as it is.
  if (normalized.empty()) return catalog;
  std::vector<std::string> tokens;
  size_t start = 0;
  // The last token ends at the string's end, which sets `start` past it and stops the loop: "a.b"
  // yields "a", "b", then start 4. Empty pieces, as in "a..b", are skipped.
  while (start <= normalized.size()) {
    size_t dot = normalized.find('.', start);
    if (dot == std::string::npos) dot = normalized.size();
    if (dot > start) tokens.push_back(normalized.substr(start, dot - start));
    start = dot + 1;
  }
  return catalogrun::effectiveCatalogForRequestedArgs(catalog, runner, tokens);
}

errors::Error pathNotFoundError(std::string_view path) {
  return newSchemaPathNotFoundError(
      fmt::format("schema path \"{}\" not found; use a product, group, or command.path", path));
}

}  // namespace sellbox::app
