// The one XML reader of the document engine: a strict streaming tokenizer
// (expat) that reports elements and attributes by local name. Reading stops at
// the first well-formedness error (mismatched tags, an undefined entity, bad
// UTF-8, a declared encoding other than UTF-8 or a version other than 1.0);
// what was reported before it stands. Several top-level elements and text
// around them are accepted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::docs {

// Views into the tokenizer's buffers, valid during the Start call only.
struct XMLAttr {
  std::string_view Prefix;  // empty when unprefixed
  std::string_view Local;
  std::string_view Value;
};

// Handlers return false to stop reading. Text is the character data between
// two pieces of markup (CDATA sections included), references decoded.
struct XMLHandlers {
  std::function<bool(std::string_view local, const std::vector<XMLAttr>& attrs)> Start;
  std::function<bool(std::string_view local)> End;
  std::function<bool(std::string_view text)> Text;
};

// Walks the tokens of `content`; returns true when it reached the end
// without an error or a stop. With `error`, a well-formedness fault is
// described there ("XML syntax error on line N: ..." for syntax faults).
bool walkXML(std::string_view content, const XMLHandlers& handlers, std::string* error = nullptr);

// Whether a document type declaration opens `content` (after the XML
// declaration, comments, processing instructions and white space).
[[nodiscard]] bool xmlDeclaresDoctype(std::string_view content);

// Where the markup being reported lies in the `content` walkXML was given:
// its byte offset and length, valid during a Start or End call (an empty
// element's End has length 0). Edits of a part find their bytes by it.
struct XMLSpan {
  std::size_t Offset = 0, Length = 0;
};
[[nodiscard]] XMLSpan xmlCurrentSpan();

// The value of the first attribute with that local name; empty when none.
[[nodiscard]] std::string xmlAttr(const std::vector<XMLAttr>& attrs, std::string_view local);

// `text` with what XML cannot carry (bytes that are not UTF-8, control
// characters, U+FFFE, U+FFFF) as U+FFFD; markup is the writer's.
[[nodiscard]] std::string xmlChars(std::string_view text);

}  // namespace sellbox::docs
