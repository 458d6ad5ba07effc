// Name checks of the seller-reply work files: reply text files, reply scheme
// ids and reply artifact digests. The patterns are compiled once, on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kReplyFilePattern = R"(^reply_([A-Za-z0-9_-]+)\.txt$)";
inline constexpr std::string_view kReplySchemeIDPattern = R"(^[A-Za-z0-9_-]+$)";
inline constexpr std::string_view kReplyDigestPattern = R"(^(?:sha256:)?([a-f0-9]{64})$)";

// The scheme id of a reply file name "reply_<scheme>.txt"; nullopt otherwise.
[[nodiscard]] std::optional<std::string> replyFileSchemeID(std::string_view fileName);

// Whether the text is a valid reply scheme id (letters, digits, "_", "-").
[[nodiscard]] bool isReplySchemeID(std::string_view schemeID);

// The 64 lower-case hex digits of "sha256:<hex>" or bare "<hex>"; nullopt
// otherwise (upper-case digits included).
[[nodiscard]] std::optional<std::string> replyDigestHex(std::string_view digest);

}  // namespace sellbox::app::chatanalysis
