// What the writer's program shows of a part's text, element by element:
// the one walk the OOXML readers and the text edit share.
#include <algorithm>

#include <fmt/format.h>

#include <cstdint>

#include "docs/readers/ooxml.hpp"
#include "docs/package/xml.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {

namespace {

// Namespaces whose markup a reader follows to the text it holds. In a
// document: shapes, groups and canvases with text boxes, and the later
// word-processing and drawing extensions that only add formatting. In a
// slide: the later presentation and drawing extensions (transitions, media
// and equations in shapes that keep their text). A Choice that requires any
// other (a symbol font's glyph, an ink drawing, a chart, a 3-D model) is
// passed over for its Fallback, which carries the text as text.
bool ooxmlUnderstoodNamespace(OOXMLText kind, std::string_view uri) {
  static constexpr std::string_view kDocument[] = {
      "http://schemas.microsoft.com/office/word/2010/wordprocessingShape",
      "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup",
      "http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas",
      "http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing",
      "http://schemas.microsoft.com/office/word/2010/wordml",
      "http://schemas.microsoft.com/office/word/2012/wordml",
      "http://schemas.microsoft.com/office/drawing/2010/main",
      "urn:schemas-microsoft-com:vml",
  };
  static constexpr std::string_view kSlide[] = {
      "http://schemas.microsoft.com/office/powerpoint/2010/main",
      "http://schemas.microsoft.com/office/powerpoint/2012/main",
      "http://schemas.microsoft.com/office/drawing/2010/main",
  };
  if (kind == OOXMLText::Slide) return std::find(std::begin(kSlide), std::end(kSlide), uri) != std::end(kSlide);
  return std::find(std::begin(kDocument), std::end(kDocument), uri) != std::end(kDocument);
}

// The Unicode characters of the Symbol font's codes 0x20..0xFE (0 where
// the font draws a piece of a larger glyph no character stands for).
constexpr char32_t kSymbolFont[0xFF - 0x20] = {
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B, 0x002C, 0x2212,
    0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x2245, 0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399,
    0x03D1, 0x039A, 0x039B, 0x039C, 0x039D, 0x039F, 0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9,
    0x039E, 0x03A8, 0x0396, 0x005B, 0x2234, 0x005D, 0x22A5, 0x005F, 0, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5,
    0x03C6, 0x03B3, 0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1, 0x03C3,
    0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B, 0x007C, 0x007D, 0x223C, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0x20AC, 0x03D2, 0x2032, 0x2264, 0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194,
    0x2190, 0x2191, 0x2192, 0x2193, 0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260,
    0x2261, 0x2248, 0x2026, 0, 0, 0x21B5, 0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229,
    0x222A, 0x2283, 0x2287, 0x2284, 0x2282, 0x2286, 0x2208, 0x2209, 0x2220, 0x2207, 0x00AE, 0x00A9, 0x2122, 0x220F,
    0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3, 0x25CA, 0x2329, 0x00AE, 0x00A9,
    0x2122, 0x2211, 0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3, 0x23A7, 0x23A8, 0x23A9, 0x23AA, 0, 0x232A,
    0x222B, 0x2320, 0x23AE, 0x2321, 0x239E, 0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6, 0x23AB, 0x23AC, 0x23AD,
};
static_assert(sizeof(kSymbolFont) / sizeof(kSymbolFont[0]) == 0xDF);

}  // namespace

std::string docxSymbolText(std::string_view font, std::string_view code) {
  const std::string hex = strutil::Trim(code);
  std::uint32_t c = 0;
  bool ok = !hex.empty() && hex.size() <= 6;
  for (char ch : hex) {
    const int d = strutil::IsASCIIDigit(ch)          ? ch - '0'
                  : (ch >= 'a' && ch <= 'f')         ? ch - 'a' + 10
                  : (ch >= 'A' && ch <= 'F')         ? ch - 'A' + 10
                                                     : -1;
    if (d < 0) ok = false;
    c = c * 16 + static_cast<std::uint32_t>(std::max(d, 0));
  }
  const std::string f = strutil::Trim(font);
  // A symbol font's codes are written as themselves or moved into the
  // private use area (0xF0xx).
  const std::uint32_t low = c >= 0xF000 && c <= 0xF0FF ? c - 0xF000 : c;
  if (ok && strutil::Lower(f) == "symbol" && low >= 0x20 && low <= 0xFE && kSymbolFont[low - 0x20] != 0) {
    std::string out;
    strutil::AppendRune(out, kSymbolFont[low - 0x20]);
    return out;
  }
  // Any other font's code below the private use area is the character.
  if (ok && c >= 0x20 && c < 0xE000 && !(c >= 0x7F && c < 0xA0) && !(c >= 0xD800 && c < 0xE000)) {
    std::string out;
    strutil::AppendRune(out, static_cast<char32_t>(c));
    return out;
  }
  return fmt::format("[symbol {} of font {}]", ok ? fmt::format("{:04X}", c) : strutil::Quote(hex),
                     f.empty() ? std::string("unnamed") : strutil::Quote(f));
}

bool OOXMLShown::instructionPhase() const {
  return std::any_of(fields_.begin(), fields_.end(), [](const Field& f) { return !f.InResult; });
}

bool OOXMLShown::understood(std::string_view required) const {
  const std::vector<std::string> prefixes = strutil::Fields(required);
  if (prefixes.empty()) return false;
  return std::all_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
    const auto it = namespaces_.find(p);
    return it != namespaces_.end() && ooxmlUnderstoodNamespace(kind_, it->second);
  });
}

bool OOXMLShown::Start(std::string_view local, const std::vector<XMLAttr>& attrs, std::string_view* stands) {
  if (stands) *stands = {};
  drawn_ = Drawn::None;
  ++depth_;
  if (hidden_ > 0) {
    ++hidden_;
    return false;
  }
  for (const XMLAttr& a : attrs) {
    if (a.Prefix == "xmlns") namespaces_[std::string(a.Local)] = std::string(a.Value);
  }
  if (local == "AlternateContent") {
    open_.push_back({groups_++, depth_, 0, false});
  } else if ((local == "Choice" || local == "Fallback") && !open_.empty() && open_.back().Depth + 1 == depth_) {
    Group& g = open_.back();
    const bool chosen = !g.Taken && (local == "Fallback" || understood(xmlAttr(attrs, "Requires")));
    g.Taken = g.Taken || chosen;
    if (!chosen && !every_) {
      hidden_ = 1;
      return false;
    }
    path_.push_back({g.ID, g.Branches++, chosen});
    pathDepth_.push_back(depth_);
  } else if (local == "t") {
    inText_ = true;
  } else if (kind_ == OOXMLText::Slide) {
    // A slide field (slide number, date) shows the text its program fills
    // in; a slide's tab stops (a:tabLst) are no tabs of the text.
    if (local == "fld") {
      fields_.push_back({.Instruction = xmlAttr(attrs, "type"), .InResult = true, .Simple = true, .ID = ++fieldCount_});
    } else if (local == "br" && stands) {
      *stands = "\n";
    }
  } else if (local == "instrText") {
    inInstruction_ = true;
  } else if (local == "fldChar") {
    const std::string type = xmlAttr(attrs, "fldCharType");
    if (type == "begin") {
      fields_.push_back({.ID = ++fieldCount_});
    } else if (type == "separate" && !fields_.empty() && !fields_.back().Simple) {
      fields_.back().InResult = true;
    } else if (type == "end" && !fields_.empty() && !fields_.back().Simple) {
      fields_.pop_back();
    }
  } else if (local == "fldSimple") {
    fields_.push_back({.Instruction = xmlAttr(attrs, "instr"), .InResult = true, .Simple = true, .ID = ++fieldCount_});
  } else if (local == "del" || local == "moveFrom") {
    ++deleted_;
  } else if (local == "ins" || local == "moveTo") {
    ++inserted_;
  } else if (local == "rt") {
    ++rubyGuide_;
  } else if (local == "tabs") {
    ++tabStops_;
  } else if (deleted_ == 0 && !instructionPhase()) {
    std::string_view drawn;
    if (local == "br" || local == "cr") {
      drawn_ = Drawn::Break;
      drawn = "\n";
    } else if ((local == "tab" && tabStops_ == 0) || local == "ptab") {
      drawn_ = Drawn::Tab;
      drawn = "\t";
    } else if (local == "noBreakHyphen") {
      drawn_ = Drawn::NoBreakHyphen;
      drawn = "\u2011";
    } else if (local == "softHyphen") {
      drawn_ = Drawn::SoftHyphen;
    } else if (local == "sym") {
      drawn_ = Drawn::Symbol;
      symbol_ = docxSymbolText(xmlAttr(attrs, "font"), xmlAttr(attrs, "char"));
      drawn = symbol_;
    }
    if (stands) *stands = drawn;
  }
  return true;
}

bool OOXMLShown::End(std::string_view local) {
  const std::size_t depth = depth_--;
  if (hidden_ > 0) {
    --hidden_;
    return false;
  }
  if (!pathDepth_.empty() && pathDepth_.back() == depth) {
    path_.pop_back();
    pathDepth_.pop_back();
  } else if (local == "AlternateContent" && !open_.empty() && open_.back().Depth == depth) {
    open_.pop_back();
  } else if (local == "t") {
    inText_ = false;
  } else if (kind_ == OOXMLText::Slide) {
    if (local == "fld" && !fields_.empty()) fields_.pop_back();
  } else if (local == "instrText") {
    inInstruction_ = false;
  } else if (local == "fldSimple") {
    // The simple field closes with every complex field left open inside it.
    while (!fields_.empty() && !fields_.back().Simple) fields_.pop_back();
    if (!fields_.empty()) fields_.pop_back();
  } else if (local == "del" || local == "moveFrom") {
    --deleted_;
  } else if (local == "ins" || local == "moveTo") {
    inserted_ = std::max(inserted_ - 1, 0);
  } else if (local == "rt") {
    rubyGuide_ = std::max(rubyGuide_ - 1, 0);
  } else if (local == "tabs") {
    --tabStops_;
  }
  return true;
}

bool OOXMLShown::InText() const { return inText_ && hidden_ == 0 && deleted_ == 0 && !instructionPhase(); }

void OOXMLShown::Text(std::string_view text) {
  if (inInstruction_ && hidden_ == 0 && !fields_.empty() && !fields_.back().InResult) {
    fields_.back().Instruction.append(text);
  }
}

std::size_t OOXMLShown::ResultFieldID() const {
  return fields_.empty() || !fields_.back().InResult ? 0 : fields_.back().ID;
}

const std::string* OOXMLShown::ResultField() const {
  return fields_.empty() || !fields_.back().InResult ? nullptr : &fields_.back().Instruction;
}

}  // namespace sellbox::docs
