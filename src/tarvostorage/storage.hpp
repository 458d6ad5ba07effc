// Internal to tarvostorage; do not include from other packages.
// Segment and path steps of the storage resolver, and its constructor with
// explicit seams, exposed for the package's tests.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "tarvostorage/resolver.hpp"
#include "tarvostorage/session_context.hpp"

namespace sellbox::tarvostorage_internal {

using FetchFn = std::function<std::expected<tarvostorage::SessionStorageContext, errors::Error>(
    const ctx::Context&, std::string_view connect_id)>;
using TraceFn = std::function<std::optional<std::map<std::string, std::string>>()>;
using HomeFn = std::function<std::expected<std::string, errors::Error>()>;

[[nodiscard]] std::shared_ptr<const tarvostorage::Resolver> newSessionResolver(FetchFn fetch, TraceFn trace,
                                                                               HomeFn home, std::string leaf);

// Why a path step failed (a PathResolveError record, found with
// errors::As<PathResolveError>). Text "<op>: <cause> at \"<component>\"
// (path \"<path>\", kind <kind>)".
struct PathResolveError {
  std::string Op;
  std::string Path;
  std::string Component;
  std::string Kind;  // path_not_found, path_permission_denied, ...
};

[[nodiscard]] std::expected<void, errors::Error> validateStorageKey(std::string_view key);
[[nodiscard]] std::expected<void, errors::Error> validateDomainSegment(std::string_view domain);
[[nodiscard]] std::string parseZelID(std::string_view raw);
[[nodiscard]] std::expected<std::string, errors::Error> accountSegment(std::string_view zel_id,
                                                                       std::string_view account,
                                                                       std::string_view provider);
[[nodiscard]] std::expected<std::string, errors::Error> sanitizeConnectorAccountID(std::string_view account);
[[nodiscard]] std::string shortHash(std::string_view text);
[[nodiscard]] std::string withHashSuffix(std::string_view base, std::string_view source);
[[nodiscard]] std::string truncateWithHash(std::string_view text);
[[nodiscard]] errors::Error invalidSegment(std::string message);

// The root under `home`, after the lexical and link checks.
[[nodiscard]] std::expected<std::string, errors::Error> buildStorageRoot(const HomeFn& home,
                                                                         std::string_view storage_key,
                                                                         std::string_view domain,
                                                                         std::string_view segment,
                                                                         std::string_view leaf);
[[nodiscard]] std::expected<void, errors::Error> ensureNoSymlinkEscape(const std::string& accounts_root,
                                                                       const std::string& root);
[[nodiscard]] bool isUnder(const std::string& base, const std::string& target);
[[nodiscard]] std::expected<std::string, errors::Error> resolveRealPath(std::string_view op,
                                                                        const std::string& path);
[[nodiscard]] std::expected<std::string, errors::Error> deepestExisting(const std::string& path);
// "" when `err` is empty; else the failure kind.
[[nodiscard]] std::string classifyPathError(const errors::Error& err);
[[nodiscard]] std::string classifyPlatformPathError(int errnum);
[[nodiscard]] errors::Error storagePathError(const errors::Error& err);

}  // namespace sellbox::tarvostorage_internal
