// YAML through libyaml's parse events, loaded on the first check so that no
// other command maps it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::docs {

// The first fault of a YAML stream (every document in it): a syntax fault
// the parser meets, or an alias or anchor the documents cannot resolve.
struct YAMLFault {
  int Line = 0;    // 1-based
  int Column = 0;  // 1-based, in bytes
  std::string Problem;  // the parser's words, with what it was reading
};

// A key met twice in one top-level mapping: a document's root mapping, or a
// record (a mapping item) of a document's root sequence.
struct YAMLDuplicateKey {
  std::string Key;
  int Line = 0;       // where it repeats
  int FirstLine = 0;  // where that mapping first had it
};

struct YAMLCheck {
  std::optional<YAMLFault> Fault;
  // In the order met, up to the fault.
  std::vector<YAMLDuplicateKey> Duplicates;
  // Without the library, the loader's reason; nothing else is then known.
  std::string Unavailable;
};

// Reads every document of `text` as the YAML library does: the syntax,
// each mapping's keys, and every alias against the anchors defined before
// it in its document.
[[nodiscard]] YAMLCheck checkYAML(std::string_view text);

}  // namespace sellbox::docs
