// `sellbox workflow product-publish`: local helpers an agent runs on product
// JSON before publishing. `merge-patch` applies a simple patch (dotted paths
// with list indexes mapped to new values) to one product object;
// `validate-patch` checks a "v2" merge-patch document against its base
// products. Neither calls a remote tool or keeps state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::productpublish {

using Json = nlohmann::ordered_json;

// The group as the workflow group attaches it (slot `product-publish`).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductPublishWorkflowCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductPublishMergePatchCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductPublishValidatePatchCommand();

// Inline JSON (first character "{" or "[") or the path of a file holding it,
// checked as the input path of flag "--<name>"; numbers keep their written
// text, and text after the first value is not read. Blank fails with
// "<name> must not be empty" (invalid_parameter_value); path-check, read and
// decode errors come back unchanged.
[[nodiscard]] std::expected<Json, errors::Error> readProductPublishJSONArg(std::string_view value,
                                                                           std::string_view name);

// The product object merge-patch works on: an object itself, or an element
// of a list (the only one when `index` is negative). Failures are
// invalid_parameter_value.
[[nodiscard]] std::expected<Json, errors::Error> selectProductPublishBaseObject(const Json& value, std::int64_t index);

// One segment of a simple path: a key name or a list index.
using LegacyPathSegment = std::variant<std::string, std::size_t>;

// "a.b[2][0].c" -> a, b, 2, 0, c. Errors: "invalid path %q",
// "invalid path %q: empty segment", "invalid path %q: malformed bracket".
[[nodiscard]] std::expected<std::vector<LegacyPathSegment>, errors::Error> parseProductPublishLegacyPath(
    std::string_view path);

// Sets (or with a null value deletes) what `segments` name below `current`
// and gives the new value; missing objects on the way are created unless an
// index follows.
[[nodiscard]] std::expected<Json, errors::Error> setProductPublishLegacyValue(Json current,
                                                                             std::span<const LegacyPathSegment> segments,
                                                                             const Json& value);
[[nodiscard]] std::expected<void, errors::Error> setProductPublishLegacyPath(Json& root,
                                                                            const std::vector<LegacyPathSegment>& segments,
                                                                            const Json& value);

// A copy of `base` with every key of `patch` applied; the first failure ends it.
[[nodiscard]] std::expected<Json, errors::Error> applyProductPublishSimplePatch(const Json& base, const Json& patch);

// The merged object to --output-file: keys sorted, two-space indentation,
// a final newline, <, > and & escaped, mode 0600 for a new file.
[[nodiscard]] std::expected<void, errors::Error> writeProductPublishJSON(const std::string& path, const Json& value);

// validate-patch on its two raw arguments: the verdict object, or the
// reading error.
[[nodiscard]] std::expected<Json, errors::Error> validateProductPublishPatch(std::string_view base,
                                                                             std::string_view patch);

}  // namespace sellbox::app::productpublish
