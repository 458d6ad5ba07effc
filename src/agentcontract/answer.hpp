// The shape of the successful answer an agent reads, and the selectors that
// address it. In agent mode an object payload is lifted: its keys stand at
// the top level beside `success` and the short `meta`. Everything that prints
// a selector for an answer builds it here, so the selector and the printed
// document, and what --jq and --fields read, are one shape.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::agentcontract {

// Whether a success payload may be lifted beside `meta` (the short meta
// that will be merged into it): never when one of its keys would stand for
// an envelope key with another meaning, so that no payload key replaces the
// verdict. Such a payload is printed under `data` instead. Lifted: an object
// whose `success`, if any, is true and whose `meta`, if any, is null or an
// object that holds no key of `meta` with another value. A payload's own
// `error` (a status answer's record of a failed run) lifts: `success` beside
// it stays the verdict, and an answer keeps one shape whatever it reports.
[[nodiscard]] bool PayloadLiftable(const nlohmann::ordered_json& payload, const nlohmann::ordered_json& meta);

// The same test for a payload known only by what it declares, as in a
// command's schema: the declared type of `success` and of `meta` (nullopt
// when not declared). A declared `success` lifts only as a boolean (it is
// true on success), a declared `meta` only as an object (merged with the
// short meta).
[[nodiscard]] bool DeclaredPayloadLiftable(std::optional<std::string_view> successType,
                                           std::optional<std::string_view> metaType);

// A selector of the payload, written as it addresses the payload itself
// (".markdown", ".items[]", "." for the whole payload), turned into the
// selector of the printed answer: as it is when the payload is lifted, else
// under ".data". A selector holding "//" alternatives has each turned.
[[nodiscard]] std::string PayloadSelector(std::string_view selector, bool lifted);

// A selector written against the full envelope (".data.items[]",
// "[.data.list[].id]"), as providers declare their output views, turned into
// the selector of the answer: as it is unless the payload is lifted, then
// with each path that starts at ".data" starting at the top instead.
[[nodiscard]] std::string EnvelopeSelectorInAnswer(std::string_view selector, bool lifted);

// Copies into `out` the members of a full envelope meta that the short meta
// of an agent's answer keeps: pagination and completeness, warnings, a
// skipped call's reason and replacement, and the v2 contract marker while
// that contract is on.
void CopyShortMeta(const nlohmann::ordered_json& meta, nlohmann::ordered_json& out);

// The root command's annotation holding this invocation's warnings (a JSON
// array of texts, such as the unknown flags that were dropped), which the
// printed answer carries in meta.warnings besides standard error.
inline constexpr std::string_view kAnswerWarningsAnnotation = "sellbox.answer_warnings";

// Appends the warnings of the annotation's text to the envelope's
// meta.warnings (meta made an object when it is not one); nothing when the
// text holds no warning or the envelope is not an object.
void ApplyWarnings(nlohmann::ordered_json* envelope, std::string_view annotation);

// The annotation's text with `warnings` appended, each once.
[[nodiscard]] std::string AppendWarnings(std::string_view annotation, const std::vector<std::string>& warnings);

}  // namespace sellbox::agentcontract
