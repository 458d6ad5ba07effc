// What the writer's program shows of a part's text, element by element:
// the one walk the OOXML readers and the text edit share.
#include <algorithm>

#include "docs/ooxml.hpp"
#include "docs/xml.hpp"
#include "strutil/strutil.hpp"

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

}  // namespace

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
      fields_.push_back({xmlAttr(attrs, "type"), true, true, ++fieldCount_});
    } else if (local == "br" && stands) {
      *stands = "\n";
    }
  } else if (local == "instrText") {
    inInstruction_ = true;
  } else if (local == "fldChar") {
    const std::string type = xmlAttr(attrs, "fldCharType");
    if (type == "begin") {
      fields_.push_back({{}, false, false, ++fieldCount_});
    } else if (type == "separate" && !fields_.empty() && !fields_.back().Simple) {
      fields_.back().InResult = true;
    } else if (type == "end" && !fields_.empty() && !fields_.back().Simple) {
      fields_.pop_back();
    }
  } else if (local == "fldSimple") {
    fields_.push_back({xmlAttr(attrs, "instr"), true, true, ++fieldCount_});
  } else if (local == "del" || local == "moveFrom") {
    ++deleted_;
  } else if (local == "tabs") {
    ++tabStops_;
  } else if (stands && deleted_ == 0 && !instructionPhase()) {
    if (local == "br" || local == "cr") {
      *stands = "\n";
    } else if ((local == "tab" && tabStops_ == 0) || local == "ptab") {
      *stands = "\t";
    }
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
