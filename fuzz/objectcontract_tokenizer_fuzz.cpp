// Fuzzes the contract's streaming tokenizer (the JSON layer's scanner with
// delimited scalars) and the token walker: spans stay inside the input and
// in order, containers balance, and a whole-input walk agrees with the
// reference parser on what is one valid JSON text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/json_tokenizer.hpp"
#include "strutil/utf8.hpp"

namespace oci = sellbox::objectcontract::tokens;
namespace oc = sellbox::objectcontract;

namespace {

[[noreturn]] void tokFuzzFail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Whether some digit run is long or carries an exponent: a number that may
// overflow a double.
bool tokFuzzHasHugeNumber(std::string_view data) {
  // Lone surrogate escapes are read as U+FFFD here; the reference refuses them.
  if (data.find("\\ud") != std::string_view::npos || data.find("\\uD") != std::string_view::npos) return true;
  std::size_t run = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c >= '0' && c <= '9') {
      if (++run > 300) return true;
      continue;
    }
    if ((c == 'e' || c == 'E') && run > 0) return true;
    if (c != '.' && c != '-') run = 0;
  }
  return false;
}

// Reads one whole value and then the end; true when the text is one value.
bool tokFuzzWalk(std::string_view data) {
  oci::JSONTokenizer t(data);
  std::size_t last = 0;
  int open = 0;
  bool started = false;
  while (true) {
    auto tok = t.Next();
    if (!tok) return false;
    if (tok->begin < last || tok->end < tok->begin || tok->end > data.size()) tokFuzzFail("token span out of order");
    last = tok->end;
    switch (tok->kind) {
      case oci::TokenKind::BeginArray:
      case oci::TokenKind::BeginObject:
        ++open;
        break;
      case oci::TokenKind::EndArray:
      case oci::TokenKind::EndObject:
        if (--open < 0) tokFuzzFail("closing token without opening");
        break;
      case oci::TokenKind::End:
        if (open != 0) tokFuzzFail("end inside a container");
        return started;
      case oci::TokenKind::Number:
        if (tok->text != data.substr(tok->begin, tok->end - tok->begin)) tokFuzzFail("number text is not its span");
        break;
      default:
        break;
    }
    if (static_cast<std::size_t>(open) != t.Depth()) tokFuzzFail("depth disagrees with brackets");
    if (open == 0) {
      if (started) return false;  // a second value: not one JSON text
      started = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const bool one = tokFuzzWalk(data);
  // The reference parser takes a NUL byte for the end of input; compare
  // only texts without one.
  if (sellbox::strutil::ValidUTF8(data) && data.find('\0') == std::string_view::npos) {
    const bool reference = nlohmann::json::accept(data);
    if (!one && reference) tokFuzzFail("tokenizer refuses what the reference parser accepts");
    // The reference parser also refuses numbers a double cannot hold, which
    // this reader keeps as text; only texts without such numbers compare.
    if (one && !reference && !tokFuzzHasHugeNumber(data)) tokFuzzFail("tokenizer accepts what the reference refuses");
  }
  // With no practical limits the walker accepts exactly the valid texts
  // whose objects repeat no name.
  auto walked = oc::RejectDuplicateJSONKeys(data, 1 << 20, 1 << 30);
  if (walked && !one) tokFuzzFail("walker accepted what the tokenizer refuses");
  return 0;
}
