// Fuzzes the program's JSON scanner and decoder (src/jsonstrict): the
// scanner's token spans, depth and faults, the limits, the error positions,
// the writer's round trip, the raw member spans, the direct reader against
// the checked way, and agreement with nlohmann's own parser on plain input.
//
// The first byte picks the options; the rest is the text.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jsonstrict/decode_ways.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "jsonstrict/scanner.hpp"
#include "jsonstrict/strict.hpp"

namespace js = sellbox::jsonstrict;

namespace {

[[noreturn]] void fuzzFail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Text both parsers must judge alike: valid UTF-8 without NUL, no \u
// surrogate escapes (read here as U+FFFD, refused there) and no number a
// double cannot hold (kept here as its literal, refused there).
bool plainText(std::string_view data) {
  if (!js::ValidUTF8(data) || data.find('\0') != std::string_view::npos) return false;
  if (data.find("\\ud") != std::string_view::npos || data.find("\\uD") != std::string_view::npos) return false;
  std::size_t run = 0;
  for (const char c : data) {
    if (c >= '0' && c <= '9') {
      if (++run > 300) return false;
      continue;
    }
    if ((c == 'e' || c == 'E') && run > 0) return false;
    if (c != '.' && c != '-') run = 0;
  }
  return true;
}

void checkPosition(const js::DecodeError& e, std::string_view data) {
  if (e.offset < 0 || static_cast<std::size_t>(e.offset) > data.size())
    fuzzFail("error offset out of range", e.message);
  if (e.line < 1 || e.column < 1) fuzzFail("error line or column below 1", e.message);
  if (e.message.empty()) fuzzFail("error without a message", data);
}

// Walks the scanner over the whole text: spans lie inside it and in order,
// the depth follows the brackets, a fault lies inside the text, and every
// string's unescaped text is what the decoder makes of its span. True when
// the text is exactly one value.
bool scanWalk(std::string_view data, bool delimited) {
  js::Scanner sc(data, js::ScanOptions{0, 0, delimited});
  std::size_t last = 0, values = 0;
  std::int64_t open = 0;
  js::Token tok;
  for (;;) {
    if (!sc.Next(tok)) {
      const js::Fault& f = sc.fault();
      if (f.offset > data.size() || f.start > f.offset) fuzzFail("scanner fault outside the text", data);
      if ((f.kind == js::FaultKind::End) != (f.offset == data.size() && f.byte == 0)) {
        fuzzFail("scanner fault at the end without End", data);
      }
      if (js::DescribeFault(f, [](unsigned char c) { return std::string(1, static_cast<char>(c)); }).empty()) {
        fuzzFail("scanner fault without a text", data);
      }
      return false;
    }
    if (tok.begin < last || tok.end < tok.begin || tok.end > data.size()) fuzzFail("token span out of order", data);
    last = tok.end;
    switch (tok.kind) {
      case js::TokenKind::BeginObject:
      case js::TokenKind::BeginArray: ++open; break;
      case js::TokenKind::EndObject:
      case js::TokenKind::EndArray: --open; break;
      case js::TokenKind::End:
        if (open != 0) fuzzFail("end inside a container", data);
        return values == 1;
      case js::TokenKind::Key:
      case js::TokenKind::String: {
        const std::string_view raw = data.substr(tok.begin, tok.end - tok.begin);
        js::DecodeOptions plain;
        plain.max_depth = 0;
        const auto decoded = js::Decode(raw, plain);
        if (!decoded || !decoded->is_string() || decoded->get_ref<const std::string&>() != js::UnescapeString(raw)) {
          fuzzFail("string token unescapes unlike the decoder", raw);
        }
        break;
      }
      default: break;
    }
    if (open < 0 || static_cast<std::size_t>(open) != sc.Depth()) fuzzFail("depth disagrees with brackets", data);
    if (open == 0) ++values;
  }
}

// Equal in every respect nlohmann's == overlooks: number kinds (1, 1u and
// 1.0 compare equal there), the bits of doubles and the order of keys.
bool identical(const js::Value& a, const js::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.items().begin();
    auto ib = b.items().begin();
    for (; ia != a.items().end(); ++ia, ++ib) {
      if ((a.is_object() && ia.key() != ib.key()) || !identical(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

bool sameError(const js::DecodeError& a, const js::DecodeError& b) {
  return a.kind == b.kind && a.message == b.message && a.offset == b.offset && a.line == b.line &&
         a.column == b.column;
}

// Decode and DecodeFirst answer as the checked way alone does, errors
// included, and the direct reader takes nothing the checked way refuses.
void checkDirect(std::string_view data, const js::DecodeOptions& options) {
  for (const bool single : {true, false}) {
    const auto checked = sellbox::jsonstrict_internal::CheckedDecode(data, options, single);
    const auto got = single ? js::Decode(data, options) : js::DecodeFirst(data, options);
    if (got.has_value() != checked.has_value()) fuzzFail("decoder and checked way disagree on acceptance", data);
    if (got ? !identical(*got, *checked) : !sameError(got.error(), checked.error())) {
      fuzzFail("decoder answers unlike the checked way", data);
    }
    if (options.max_bytes == 0 && !checked && sellbox::jsonstrict_internal::DirectDecode(data, options, single)) {
      fuzzFail("direct reader takes what the checked way refuses", data);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = bytes[0];
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  js::DecodeOptions limited;
  limited.reject_duplicate_keys = (mode & 1) != 0;
  limited.max_depth = (mode & 2) != 0 ? 1 + (mode >> 4) : 0;
  limited.max_tokens = (mode & 4) != 0 ? 1 + (mode >> 3) : 0;
  limited.max_bytes = (mode & 8) != 0 ? data.size() / 2 : 0;

  // No limits: the reference every limited decode is measured against.
  js::DecodeOptions open;
  open.max_depth = 0;
  const auto whole = js::Decode(data, open);
  if (!whole) {
    checkPosition(whole.error(), data);
    const auto kind = whole.error().kind;
    if (kind != js::DecodeErrorKind::Syntax && kind != js::DecodeErrorKind::Trailing &&
        kind != js::DecodeErrorKind::MultipleValues) {
      fuzzFail("an unlimited decode failed on a limit", whole.error().message);
    }
  }

  checkDirect(data, open);
  checkDirect(data, limited);
  js::DecodeOptions native = limited;
  native.numbers = js::NumberMode::Native;
  checkDirect(data, native);

  // The scanner alone accepts exactly the texts the decoder takes; with
  // delimited scalars it accepts no more.
  const bool scanned = scanWalk(data, false);
  if (scanned != whole.has_value()) fuzzFail("scanner and decoder disagree on one value", data);
  if (scanWalk(data, true) && !scanned) fuzzFail("delimited scan accepts more", data);

  const auto got = js::Decode(data, limited);
  if (!got) {
    checkPosition(got.error(), data);
    // A limit or a duplicate key can only refuse what decodes without them.
    if (got.error().kind == js::DecodeErrorKind::DuplicateKey && !limited.reject_duplicate_keys) {
      fuzzFail("duplicate key refused without being asked", got.error().message);
    }
  } else if (!whole || *got != *whole) {
    fuzzFail("limits changed an accepted value", data);
  }

  // The strict files' duplicate check and the decoder's agree.
  js::DecodeOptions unique = open;
  unique.reject_duplicate_keys = true;
  if (js::RejectDuplicateKeys(data).has_value() != js::Decode(data, unique).has_value()) {
    fuzzFail("duplicate-key check and decoder disagree", data);
  }

  const auto first = js::DecodeFirst(data, open);
  if (whole && (!first || *first != *whole)) fuzzFail("DecodeFirst differs from Decode on one value", data);
  if (!first) checkPosition(first.error(), data);

  if (whole) {
    // The writer's bytes decode to the same value and are stable.
    for (const int indent : {-1, 2}) {
      js::EncodeOptions eo;
      eo.indent = indent;
      eo.ensure_ascii = (mode & 0x10) != 0;
      eo.escape_html = (mode & 0x20) != 0;
      const std::string text = js::Encode(*whole, eo);
      if (js::EncodedSize(*whole, eo) != text.size()) fuzzFail("EncodedSize differs from the text", text);
      const auto again = js::Decode(text, open);
      if (!again) fuzzFail("encoded text does not decode", text);
      if (js::Encode(*again, eo) != text) fuzzFail("encoding is not stable", text);
    }

    // Raw members and elements are the spans of the decoded values.
    if (whole->is_object()) {
      const auto members = js::RawMembers(data);
      if (members.size() < whole->size()) fuzzFail("raw members fewer than decoded members", data);
      for (const auto& [key, raw] : members) {
        if (!whole->contains(key)) fuzzFail("raw member key not decoded", key);
        if (!js::Decode(raw, open)) fuzzFail("raw member span is no JSON value", raw);
      }
      // With no key twice at the top, the spans follow the decoded order.
      if (members.size() == whole->size()) {
        std::size_t i = 0;
        for (const auto& [key, value] : whole->items()) {
          if (members[i].first != key) fuzzFail("raw member order differs", key);
          if (*js::Decode(members[i].second, open) != value) fuzzFail("raw member value differs", key);
          ++i;
        }
      }
    } else if (whole->is_array()) {
      const auto elements = js::RawElements(data);
      if (elements.size() != whole->size()) fuzzFail("raw elements differ in count", data);
      for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto element = js::Decode(elements[i], open);
        if (!element || *element != (*whole)[i]) fuzzFail("raw element differs", elements[i]);
      }
    }
  }

  // On plain text the scanner and nlohmann's parser agree on what is JSON.
  if (plainText(data) && nlohmann::json::accept(data) != whole.has_value()) {
    fuzzFail(whole ? "accepted text nlohmann refuses" : "refused text nlohmann accepts", data);
  }
  return 0;
}
