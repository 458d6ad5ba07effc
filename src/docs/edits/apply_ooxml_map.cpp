// Reading a part's shown text into paragraphs of segments, finding a text
// in them, and writing the pending edits into a copy of the part. Offsets
// are those of the part as read, which no edit changes until it is written.
#include "docs/edits/apply_ooxml_text.hpp"
#include "docs/package/xml.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs::ooxmledit {
namespace {

// What a mark element is called in a refusal; empty for any other element.
std::string ooxmlMarkName(std::string_view local, const std::vector<XMLAttr>& attrs) {
  const std::string id = xmlAttr(attrs, "id");
  const std::string numbered = id.empty() ? std::string() : " " + id;
  if (local == "footnoteReference") return "the reference to footnote" + numbered + " (w:footnoteReference)";
  if (local == "endnoteReference") return "the reference to endnote" + numbered + " (w:endnoteReference)";
  if (local == "drawing" || local == "pict" || local == "object") {
    return "a picture (w:" + std::string(local) + ")";
  }
  if (local == "commentRangeStart") return "the start of comment" + numbered + " (w:commentRangeStart)";
  if (local == "commentRangeEnd") return "the end of comment" + numbered + " (w:commentRangeEnd)";
  if (local == "commentReference") return "the mark of comment" + numbered + " (w:commentReference)";
  if (local == "del" || local == "moveFrom") {
    return "a tracked deletion (w:" + std::string(local) + "), whose words stay where they stand until a reviewer "
           "accepts or rejects it";
  }
  if ((local == "fldChar" && xmlAttr(attrs, "fldCharType") == "begin") || local == "fldSimple") {
    const std::string instr = strutil::Trim(xmlAttr(attrs, "instr"));
    return "a field (w:" + std::string(local) + (instr.empty() ? std::string() : " " + strutil::Quote(instr)) +
           ") that shows no text here, which a word processor fills in again";
  }
  return {};
}

}  // namespace

// The part with its pending edits written in; the map then no longer
// describes it.
std::string ooxmlWithEdits(const std::string& xml, const OOXMLTextMap& map) {
  std::size_t grows = 0;
  for (const auto& [start, edit] : map.Pending) grows += edit.second.size();
  std::string out;
  out.reserve(xml.size() + grows);
  std::size_t pos = 0;
  for (const auto& [start, edit] : map.Pending) {
    out.append(xml, pos, start - pos);
    out += edit.second;
    pos = edit.first;
  }
  out.append(xml, pos);
  return out;
}

OOXMLTextMap ooxmlTextMap(std::string_view xml, OOXMLText kind) {
  std::vector<OOXMLParagraph> out;
  std::vector<std::size_t> open;
  OOXMLShown shown(kind, OOXMLShown::Branches::Every);
  std::optional<OOXMLSegment> text;  // a text run being read
  std::optional<std::size_t> breakAt;  // the break just met, in the innermost paragraph
  std::size_t depth = 0, breakDepth = 0;
  bool breakDeclares = false, breakHolds = false, stray = false;
  // A ruby's guide segments, shown after its base as a reader shows them.
  std::optional<std::size_t> guideFrom;
  std::vector<OOXMLSegment> guide;
  // The content controls open: each one's depth and binding (0 for none).
  std::vector<OOXMLBinding> bindings;
  std::vector<std::pair<std::size_t, std::size_t>> controls;
  // The containers open: wrapping elements by depth, bookmarks by id. Each
  // holds the text of the paragraphs at the nesting it opened in (a text
  // box's paragraphs inside a link are not the link's words).
  std::vector<OOXMLContainer> containers;
  struct Open {
    std::size_t Depth, ID, Level;
  };
  std::vector<Open> wrapped;
  std::map<std::string, Open, std::less<>> bookmarks;
  // The runs open: where each starts, its properties, a slide run's link.
  struct Run {
    std::size_t Depth = 0, Tag = 0, TagEnd = 0, PropsStart = 0, PropsTagEnd = 0, PropsEnd = 0;
    std::string_view Prefix;
    std::string Link;
    std::optional<std::size_t> LinkContainer;
    bool Field = false;  // a slide field, whose text is no run's
  };
  std::vector<Run> runs;
  std::vector<std::string_view> paraPrefix;  // each open paragraph's element prefix
  std::vector<std::size_t> moves;  // the tracked moves' new places open, by depth
  const auto kindOf = [&](std::string_view local) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < std::size(kOOXMLContainers); ++k) {
      if (kOOXMLContainers[k].Part == kind && kOOXMLContainers[k].Element == local) return k;
    }
    return std::nullopt;
  };
  // The prefix of the element whose tag starts at `at`.
  const auto prefixAt = [&](std::size_t at) -> std::string_view {
    const std::string_view tag = xml.substr(at + 1, 64);
    const std::size_t colon = tag.find(':');
    const std::size_t end = tag.find_first_of(" \t\r\n/>");
    return colon == std::string_view::npos || colon > end ? std::string_view() : tag.substr(0, colon);
  };
  // The containers holding a segment of the innermost paragraph now.
  const auto holding = [&] {
    std::vector<std::size_t> ids;
    const std::size_t level = open.size();
    for (const Open& w : wrapped) {
      if (std::max<std::size_t>(w.Level, 1) == level) ids.push_back(w.ID);
    }
    for (const auto& [name, b] : bookmarks) {
      if (std::max<std::size_t>(b.Level, 1) == level) ids.push_back(b.ID);
    }
    if (!runs.empty() && !runs.back().Link.empty() && !open.empty()) {
      Run& r = runs.back();
      if (!r.LinkContainer) {
        // A run linking where the run before it links continues its link.
        const auto& segs = out[open.back()].Segments;
        if (!segs.empty()) {
          for (const std::size_t c : segs.back().Containers) {
            if (kOOXMLContainers[containers[c].Kind].How == OOXMLContainerKind::Holds::LinkedRuns &&
                containers[c].Key == r.Link) {
              r.LinkContainer = c;
            }
          }
        }
        if (!r.LinkContainer) {
          r.LinkContainer = containers.size();
          containers.push_back({*kindOf("hlinkClick"), {}, r.Link, 0, 0});
        }
      }
      ids.push_back(*r.LinkContainer);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const auto binding = [&]() -> std::size_t {
    for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
      if (it->second != 0) return it->second;
    }
    return 0;
  };
  const auto fixed = [&]() -> std::string_view {
    if (shown.InRubyGuide()) return kFixedRuby;
    if (shown.InInsertion()) return moves.empty() ? kFixedInsertion : kFixedMove;
    return {};
  };
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    ++depth;
    if (text) text->Plain = false;
    std::string_view stands;
    // A slide's break carries its run properties inside it: they go with
    // it, and nothing in them is text.
    if (breakAt && kind == OOXMLText::Slide && depth > breakDepth) {
      breakHolds = true;
      shown.Start(local, attrs, &stands);
      return true;
    }
    breakAt.reset();
    if (!shown.Start(local, attrs, &stands)) return true;
    const XMLSpan span = xmlCurrentSpan();
    if (kind == OOXMLText::Document && local == "sdt") {
      controls.emplace_back(depth, 0);
    } else if (kind == OOXMLText::Document && local == "dataBinding" && !controls.empty() &&
               controls.back().second == 0) {
      bindings.push_back({xmlAttr(attrs, "xpath"), xmlAttr(attrs, "storeItemID"), xmlAttr(attrs, "prefixMappings")});
      controls.back().second = bindings.size();
      for (auto w = wrapped.rbegin(); w != wrapped.rend(); ++w) {
        if (w->Depth + 2 != depth || kOOXMLContainers[containers[w->ID].Kind].Element != "sdt") continue;
        containers[w->ID].Binding = bindings.size();
        break;
      }
    } else if (kind == OOXMLText::Document && (local == "alias" || local == "tag") && !wrapped.empty() &&
               wrapped.back().Depth + 2 == depth &&
               kOOXMLContainers[containers[wrapped.back().ID].Kind].Element == "sdt") {
      // A control is named by its title, else by its tag.
      std::string& detail = containers[wrapped.back().ID].Detail;
      if (const std::string val = xmlAttr(attrs, "val"); !val.empty() && (local == "alias" || detail.empty())) {
        detail = val;
      }
    } else if (kind == OOXMLText::Document && local == "moveTo") {
      moves.push_back(depth);
    }
    if (const auto k = kindOf(local); k && kOOXMLContainers[*k].How == OOXMLContainerKind::Holds::Wrapped) {
      std::string detail = local == "smartTag" || local == "customXml" ? xmlAttr(attrs, "element") : std::string();
      wrapped.push_back({depth, containers.size(), open.size()});
      containers.push_back({*k, std::move(detail), {}, 0, 0});
    } else if (k && kOOXMLContainers[*k].How == OOXMLContainerKind::Holds::Range) {
      bookmarks[xmlAttr(attrs, "id")] = {depth, containers.size(), open.size()};
      containers.push_back({*k, xmlAttr(attrs, "name"), {}, 0, 0});
    } else if (kind == OOXMLText::Document && local == "bookmarkEnd") {
      if (const auto it = bookmarks.find(xmlAttr(attrs, "id")); it != bookmarks.end()) bookmarks.erase(it);
    } else if ((local == "r" || (kind == OOXMLText::Slide && local == "fld")) && !open.empty()) {
      runs.push_back({depth, span.Offset, span.Offset + span.Length, 0, 0, 0, prefixAt(span.Offset), {}, {},
                      local == "fld"});
    } else if (local == "rPr" && !runs.empty() && runs.back().Depth + 1 == depth) {
      runs.back().PropsStart = span.Offset;
      runs.back().PropsTagEnd = span.Offset + span.Length;
    } else if (kind == OOXMLText::Slide && local == "hlinkClick" && !runs.empty() && runs.back().Depth + 2 == depth) {
      runs.back().Link = xmlAttr(attrs, "id");
      if (runs.back().Link.empty()) runs.back().Link = "(no target)";
    }
    // A branch a reader passes over inside a paragraph (an alternative of
    // a run) holds none of the text it shows: never found, never edited.
    const auto& path = shown.Alternatives();
    const std::size_t own = open.empty() ? path.size() : std::min(out[open.back()].Path.size(), path.size());
    const bool inRunAlternative = path.size() > own;
    const auto passedOver = [&] {
      return std::any_of(path.begin() + static_cast<std::ptrdiff_t>(own), path.end(),
                         [](const OOXMLShown::Alternative& a) { return !a.Chosen; });
    };
    if (local == "p") {
      open.push_back(out.size());
      paraPrefix.push_back(prefixAt(span.Offset));
      out.push_back({{}, {}, shown.Alternatives(), {}});
    } else if (open.empty() && !(kind == OOXMLText::Slide && local == "t" && shown.InText())) {
      return true;
    } else if (passedOver()) {
      return true;
    } else if (std::string what = kind == OOXMLText::Document ? ooxmlMarkName(local, attrs) : std::string();
               !what.empty()) {
      OOXMLParagraph& p = out[open.back()];
      std::size_t at = 0;
      for (const OOXMLSegment& seg : p.Segments) at += seg.Text.size();
      const bool fixedMark = local == "del" || local == "moveFrom" || local == "fldChar" || local == "fldSimple";
      p.Marks.push_back({at, std::move(what), fixedMark, p.Segments.size()});
    } else if (local == "rt" && kind == OOXMLText::Document) {
      guideFrom = out[open.back()].Segments.size();
    } else if (!stands.empty() || shown.LastDrawn() == OOXMLShown::Drawn::SoftHyphen) {
      OOXMLSegment seg{span.Offset, span.Offset + span.Length, span.Offset, std::string(stands), true,
                      shown.ResultFieldID(), shown.ResultField() ? *shown.ResultField() : std::string()};
      seg.Inline = inRunAlternative;
      seg.Binding = binding();
      seg.Fixed = shown.LastDrawn() == OOXMLShown::Drawn::Symbol && fixed().empty() ? kFixedSymbol : fixed();
      seg.Containers = holding();
      out[open.back()].Segments.push_back(std::move(seg));
      breakAt = out[open.back()].Segments.size() - 1;
      breakDepth = depth;
      breakHolds = false;
      // A namespace it declares stays known to the rest of the walk.
      breakDeclares = std::any_of(attrs.begin(), attrs.end(), [](const XMLAttr& a) { return a.Prefix == "xmlns"; });
    } else if (local == "t" && shown.InText()) {
      if (open.empty()) {
        // A slide's text outside any paragraph is read as one of its own.
        stray = true;
        open.push_back(out.size());
        out.push_back({{}, {}, shown.Alternatives(), {}});
      }
      text = OOXMLSegment{span.Offset + span.Length, 0, span.Offset, {}, false, shown.ResultFieldID(),
                         shown.ResultField() ? *shown.ResultField() : std::string(), true};
      text->Inline = inRunAlternative;
      text->Binding = binding();
      text->Fixed = fixed();
      text->Containers = holding();
      if (!runs.empty() && runs.back().Depth + 1 == depth && !stray && !paraPrefix.empty()) {
        const Run& r = runs.back();
        text->Breakable = r.Prefix == paraPrefix.back() && prefixAt(span.Offset) == r.Prefix && !r.Field;
        text->RunTag = r.Tag;
        text->RunTagEnd = r.TagEnd;
        text->PropsStart = r.PropsStart;
        text->PropsEnd = r.PropsEnd;
      }
    }
    return true;
  };
  h.Text = [&](std::string_view t) {
    shown.Text(t);
    if (text) text->Text.append(t);
    return true;
  };
  h.End = [&](std::string_view local) {
    const XMLSpan span = xmlCurrentSpan();
    // A break written with an end tag of its own loses both tags.
    if (breakAt && breakDepth == depth && !open.empty()) {
      OOXMLSegment& seg = out[open.back()].Segments[*breakAt];
      seg.End = std::max(seg.End, span.Offset + span.Length);
      seg.Plain = !breakDeclares && !breakHolds;
      breakAt.reset();
    } else if (!(breakAt && kind == OOXMLText::Slide && depth > breakDepth)) {
      breakAt.reset();
    }
    if (!controls.empty() && controls.back().first == depth && local == "sdt") controls.pop_back();
    if (!wrapped.empty() && wrapped.back().Depth == depth &&
        kOOXMLContainers[containers[wrapped.back().ID].Kind].Element == local) {
      wrapped.pop_back();
    }
    if (!moves.empty() && moves.back() == depth) moves.pop_back();
    if (!runs.empty() && runs.back().Depth == depth) {
      runs.pop_back();
    } else if (!runs.empty() && runs.back().Depth + 1 == depth && local == "rPr" && runs.back().PropsStart != 0) {
      // An empty element ends where its tag does.
      runs.back().PropsEnd = span.Length == 0 ? runs.back().PropsTagEnd : span.Offset + span.Length;
    }
    --depth;
    shown.End(local);
    if (local == "t" && text) {
      text->End = span.Offset;
      if (!open.empty() && !text->Text.empty() && text->End >= text->Start) {
        out[open.back()].Segments.push_back(std::move(*text));
      }
      text.reset();
      if (stray) open.pop_back();
      stray = false;
    } else if (local == "p" && !open.empty()) {
      open.pop_back();
      paraPrefix.pop_back();
    } else if (local == "rt" && guideFrom && !open.empty()) {
      auto& segs = out[open.back()].Segments;
      const auto from = segs.begin() + static_cast<std::ptrdiff_t>(std::min(*guideFrom, segs.size()));
      guide.assign(std::make_move_iterator(from), std::make_move_iterator(segs.end()));
      segs.erase(from, segs.end());
      guideFrom.reset();
    } else if (local == "ruby" && !open.empty()) {
      // "(guide)" after the base; the brackets are no bytes of the part.
      std::size_t size = 0;
      for (const OOXMLSegment& g : guide) size += g.Text.size();
      if (size > 0) {
        auto& segs = out[open.back()].Segments;
        OOXMLSegment bracket{span.Offset, span.Offset, span.Offset, "(", true};
        bracket.Fixed = kFixedRuby;
        segs.push_back(bracket);
        for (OOXMLSegment& g : guide) segs.push_back(std::move(g));
        bracket.Text = ")";
        segs.push_back(std::move(bracket));
      }
      guide.clear();
    }
    return true;
  };
  const bool whole = walkXML(xml, h);
  std::size_t bytes = 0;
  for (OOXMLParagraph& p : out) {
    for (const OOXMLSegment& seg : p.Segments) p.Text += seg.Text;
    bytes += p.Text.size() + 1;
  }
  for (const OOXMLParagraph& p : out) {
    for (const OOXMLSegment& seg : p.Segments) {
      for (const std::size_t c : seg.Containers) containers[c].Size += seg.Text.size();
    }
  }
  OOXMLTextMap map{std::move(out), std::move(bindings), std::move(containers), {}, true, whole};
  map.TextBytes = bytes;
  return map;
}

// Every occurrence, or with `firstPlain` only those up to the first in a
// shown paragraph outside every alternative, which alone is then edited.
std::vector<OOXMLMatch> ooxmlMatches(OOXMLTextMap& map, const std::string& old, bool firstPlain) {
  const std::vector<OOXMLParagraph>& paras = map.Paragraphs;
  std::vector<OOXMLMatch> out;
  // Whether to go on after paragraph i.
  const auto search = [&](std::size_t i) {
    const std::size_t first = paras[i].Text.find(old);
    if (first == std::string::npos) return true;
    for (std::size_t at = first; at != std::string::npos; at = paras[i].Text.find(old, at + old.size())) {
      out.push_back({i, at});
    }
    return !(firstPlain && paras[i].Path.empty());
  };
  if (old.size() >= OOXMLTextIndex::kPiece && !map.Index.Built() && map.Walked >= 8 * map.TextBytes) {
    map.Index.Build(paras);
  }
  if (old.size() >= OOXMLTextIndex::kPiece && map.Index.Built()) {
    map.Index.Candidates(old, search);
    return out;
  }
  for (std::size_t i = 0; i < paras.size(); ++i) {
    map.Walked += paras[i].Text.size() + 1;
    if (!search(i)) break;
  }
  return out;
}

}  // namespace sellbox::docs::ooxmledit
