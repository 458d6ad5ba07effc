// reply_context.md: the compact view of a prepared reply context that the
// drafting model reads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/chatanalysis/reply/reply_context_format.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// A pure function of the record: the same record renders to the same bytes.
[[nodiscard]] std::expected<std::string, errors::Error> renderReplyModelContext(
    const PreparedReplyContext& context);

// A key as a heading: "_" and "-" as blanks, single blanks, first ASCII
// letter upper-cased, "Value" when nothing is left.
[[nodiscard]] std::string replyModelLabel(std::string_view key);
// One line: white space runs collapsed, at most 500 code points then "…",
// back-quotes turned into apostrophes.
[[nodiscard]] std::string replyModelInline(std::string_view text);

}  // namespace sellbox::app::chatanalysis
