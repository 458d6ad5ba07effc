// Text replacement in the shown text of DOCX and PPTX parts, across their
// runs: each part's text is mapped to the runs that show it, a match is
// found in the text, and the edit is written back into the runs it spans.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "docs/docs.hpp"
#include "docs/edits/apply_ooxml_text.hpp"
#include "docs/package/xml.hpp"
#include "docs/readers/ooxml.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

using ooxmledit::OOXMLBinding;
using ooxmledit::OOXMLMark;
using ooxmledit::OOXMLMatch;
using ooxmledit::OOXMLParagraph;
using ooxmledit::OOXMLSegment;
using ooxmledit::OOXMLTextMap;
using ooxmledit::OOXMLContainer;
using ooxmledit::kFixedInsertion;
using ooxmledit::kOOXMLContainers;
using ooxmledit::ooxmlMatches;
using ooxmledit::ooxmlTextMap;
using ooxmledit::ooxmlWithEdits;

// The parts of a DOCX that carry its visible text: the body, headers and footers.
bool docxTextPart(std::string_view name) {
  return name == "word/document.xml" || name.starts_with("word/header") || name.starts_with("word/footer");
}

// The first character of `text` that XML cannot carry in character data
// (a control other than tab and line ends, U+FFFE, U+FFFF, a byte that is
// not UTF-8), described; empty when there is none. Writing a stand-in would
// leave the part holding other text than the edit reports.
std::string unwritableXMLCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    if (!r.valid) return fmt::format("the byte 0x{:02X}, which is not UTF-8", static_cast<unsigned char>(text[i]));
    const char32_t c = r.cp;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) {
      return fmt::format("U+{:04X}", static_cast<unsigned>(c));
    }
    i += r.size;
  }
  return {};
}

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// --- DOCX and PPTX text -----------------------------------------------------

// Why an edit cannot be made, when the segments it changes or writes into
// (`touched`) lie in or cross a field's result; empty when it can.
std::string ooxmlFieldRefusal(const std::vector<const OOXMLSegment*>& touched, std::size_t op, const std::string& old,
                              std::string_view part, OOXMLText kind) {
  const OOXMLSegment* field = nullptr;
  bool outside = false;
  for (const OOXMLSegment* seg : touched) {
    if (seg->Field == 0) {
      outside = true;
    } else if (field == nullptr) {
      field = seg;
    } else if (field->Field != seg->Field) {
      outside = true;
    }
  }
  if (field == nullptr) return {};
  if (kind == OOXMLText::Slide) {
    // A slide field's text is what its program fills in when it shows the
    // slide: the slide's number, today's date.
    const std::string type = strutil::Trim(field->Instruction).empty() ? std::string("unnamed")
                                                                       : strutil::Trim(field->Instruction);
    return fmt::format(
        "replace_text operation {}: the text {} in {} {} the {} field, whose text a presentation program fills in "
        "again when it shows the slide, so the edit would not stay; {}change what the field shows (the slide's "
        "number, the date, the header and footer settings) instead",
        op, strutil::Quote(old), part, outside ? "crosses" : "lies in", type,
        outside ? "replace the text before or after the field on its own, and " : "");
  }
  const std::string instruction = strutil::Trim(field->Instruction);
  const std::vector<std::string> words = strutil::Fields(instruction);
  const std::string keyword = words.empty() ? std::string("unnamed") : strutil::Upper(words.front());
  if (outside) {
    return fmt::format(
        "replace_text operation {}: the text {} in {} crosses the result of the {} field (instruction {}), which a "
        "word processor computes again from its instruction, so the edit would not stay; replace the text before or "
        "after the field's result on its own, and change what the field shows (the document property, bookmark or "
        "source it reads) instead",
        op, strutil::Quote(old), part, keyword, strutil::Quote(instruction));
  }
  return fmt::format(
      "replace_text operation {}: the text {} in {} lies in the result of the {} field (instruction {}), "
      "which a word processor computes again from its instruction, so the edit would not stay; change "
      "what the field shows (the document property, bookmark or source it reads) instead",
      op, strutil::Quote(old), part, keyword, strutil::Quote(instruction));
}

// How much of `old` and `text` is the same at their start and at their
// end, in whole characters, the two never overlapping.
std::pair<std::size_t, std::size_t> ooxmlCommonEnds(std::string_view old, std::string_view text) {
  const std::size_t most = std::min(old.size(), text.size());
  const auto inRune = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t prefix = 0;
  while (prefix < most && old[prefix] == text[prefix]) ++prefix;
  while (prefix > 0 && prefix < old.size() && inRune(old[prefix])) --prefix;
  std::size_t suffix = 0;
  while (suffix < most - prefix && old[old.size() - 1 - suffix] == text[text.size() - 1 - suffix]) ++suffix;
  while (suffix > 0 && inRune(old[old.size() - suffix])) --suffix;
  return {prefix, suffix};
}

// What an edit of `old` into `text` changes, laid over the old text: the
// characters both share at their start and at their end stay where they
// are, in their runs; only the middle between them changes. When both hold
// the same line breaks and tabs in the same order, each break stays and the
// stretches between them are laid over one by one. Each change is the old
// bytes [From, To) (in old's offsets) giving way to Text.
struct OOXMLLaidOver {
  std::size_t From, To;
  std::string Text;
};
std::vector<OOXMLLaidOver> ooxmlLayOver(std::string_view old, std::string_view text) {
  const auto breaks = [](std::string_view s) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' || s[i] == '\t') at.push_back(i);
    }
    return at;
  };
  const std::vector<std::size_t> ob = breaks(old), nb = breaks(text);
  bool aligned = !ob.empty() && ob.size() == nb.size();
  for (std::size_t k = 0; aligned && k < ob.size(); ++k) aligned = old[ob[k]] == text[nb[k]];
  // Stretches: [old from, old to) and [text from, text to).
  std::vector<std::array<std::size_t, 4>> stretches;
  if (aligned) {
    std::size_t o = 0, n = 0;
    for (std::size_t k = 0; k < ob.size(); ++k) {
      stretches.push_back({o, ob[k], n, nb[k]});
      o = ob[k] + 1;
      n = nb[k] + 1;
    }
    stretches.push_back({o, old.size(), n, text.size()});
  } else {
    stretches.push_back({0, old.size(), 0, text.size()});
  }
  std::vector<OOXMLLaidOver> out;
  for (const auto& [oFrom, oTo, nFrom, nTo] : stretches) {
    const std::string_view o = old.substr(oFrom, oTo - oFrom), n = text.substr(nFrom, nTo - nFrom);
    const auto [prefix, suffix] = ooxmlCommonEnds(o, n);
    OOXMLLaidOver c{oFrom + prefix, oTo - suffix, std::string(n.substr(prefix, n.size() - prefix - suffix))};
    if (c.From < c.To || !c.Text.empty()) out.push_back(std::move(c));
  }
  return out;
}

// Where a mark stands in its paragraph's text, for a refusal: after the
// word before it, or before the one after it.
std::string ooxmlMarkPlace(std::string_view text, std::size_t at) {
  std::string_view before = text.substr(0, at);
  while (!before.empty() && isXMLSpace(before.back())) before.remove_suffix(1);
  const std::size_t word = before.find_last_of(" \t\n\r");
  if (!before.empty()) return "after " + strutil::Quote(before.substr(word == std::string_view::npos ? 0 : word + 1));
  std::string_view after = text.substr(at);
  while (!after.empty() && isXMLSpace(after.front())) after.remove_prefix(1);
  return "before " + strutil::Quote(after.substr(0, after.find_first_of(" \t\n\r")));
}

// What a content control's binding reads: the property it names and, for
// a property of the core properties part, where an edit can write it.
struct OOXMLBoundProperty {
  std::string Described;      // for a refusal
  std::string Namespace, Local;  // the element holding it, when Storable
  bool Storable = false;
};

constexpr std::string_view kCoreStore = "{6C3C8BC8-F283-45AE-878A-BAB7291924A1}";
constexpr std::string_view kAppStore = "{6668398D-A668-4E3E-A5EB-62B293D839F1}";
constexpr std::string_view kCorePart = "docProps/core.xml";

OOXMLBoundProperty ooxmlBoundProperty(const OOXMLBinding& b) {
  // xmlns:ns0='uri' xmlns:ns1="uri" ...
  std::map<std::string, std::string, std::less<>> prefixes;
  for (const std::string& decl : strutil::Fields(b.Prefixes)) {
    const std::size_t eq = decl.find('=');
    if (!decl.starts_with("xmlns:") || eq == std::string::npos || decl.size() < eq + 3) continue;
    prefixes[decl.substr(6, eq - 6)] = decl.substr(eq + 2, decl.size() - eq - 3);
  }
  struct Step {
    std::string Prefix, Local;
    bool First = true;  // no predicate, or [1]
  };
  std::vector<Step> steps;
  for (const std::string& raw : strutil::Split(b.XPath, "/")) {
    std::string step = strutil::Trim(raw);
    if (step.empty()) continue;
    Step st;
    if (const std::size_t bracket = step.find('['); bracket != std::string::npos) {
      st.First = step.substr(bracket) == "[1]";
      step.resize(bracket);
    }
    const std::size_t colon = step.find(':');
    st.Prefix = colon == std::string::npos ? std::string() : step.substr(0, colon);
    st.Local = colon == std::string::npos ? step : step.substr(colon + 1);
    steps.push_back(std::move(st));
  }
  const std::string store = strutil::Upper(strutil::Trim(b.Store));
  OOXMLBoundProperty out;
  const std::string where = store == kCoreStore  ? std::string(kCorePart)
                            : store == kAppStore ? std::string("docProps/app.xml")
                                                 : "the custom XML part with store item ID " + strutil::Quote(b.Store);
  if (steps.empty()) {
    out.Described = "the value at " + strutil::Quote(b.XPath) + " in " + where;
    return out;
  }
  const Step& last = steps.back();
  const auto ns = prefixes.find(last.Prefix);
  const std::string uri = ns == prefixes.end() ? std::string() : ns->second;
  const std::string known = uri == "http://purl.org/dc/elements/1.1/"  ? "dc"
                            : uri == "http://purl.org/dc/terms/"       ? "dcterms"
                            : uri == "http://schemas.openxmlformats.org/package/2006/metadata/core-properties"
                                ? "cp"
                                : "";
  const std::string name = (known.empty() ? last.Prefix : known) + (last.Prefix.empty() && known.empty() ? "" : ":") +
                           last.Local;
  out.Described = (store == kCoreStore || store == kAppStore ? "the document property " : "the value ") + name +
                  " in " + where;
  // A text property of the core part (its dates are typed values).
  out.Storable = store == kCoreStore && steps.size() == 2 && steps[0].Local == "coreProperties" &&
                 steps[0].First && last.First && (known == "dc" || known == "cp");
  out.Namespace = uri;
  out.Local = last.Local;
  return out;
}

// The core properties part with the element `prop` names holding `value`,
// added where the part lacks it.
std::expected<std::string, std::string> ooxmlWithProperty(const std::string& xml, const OOXMLBoundProperty& prop,
                                                           std::string_view value) {
  std::string rootName, prefix;
  bool declared = false;
  XMLHandlers h;
  h.Start = [&](std::string_view, const std::vector<XMLAttr>& attrs) {
    const XMLSpan span = xmlCurrentSpan();
    const std::string_view tag = std::string_view(xml).substr(span.Offset, span.Length);
    rootName = std::string(tag.substr(1, tag.find_first_of(" \t\r\n/>") - 1));
    for (const XMLAttr& a : attrs) {
      if (a.Prefix == "xmlns" && a.Value == prop.Namespace) prefix = std::string(a.Local), declared = true;
    }
    return false;
  };
  (void)walkXML(xml, h);
  if (rootName.empty()) return std::unexpected("it does not parse");
  const std::string name = prefix + ":" + prop.Local;
  const std::string text = escapeXMLText(value);
  if (declared) {
    for (std::size_t at = xml.find("<" + name); at != std::string::npos; at = xml.find("<" + name, at + 1)) {
      const std::size_t after = at + 1 + name.size();
      if (after >= xml.size() || !(xml[after] == '>' || xml[after] == '/' || isXMLSpace(xml[after]))) continue;
      const std::size_t close = xml.find('>', after);
      if (close == std::string::npos) break;
      if (xml[close - 1] == '/') {
        return xml.substr(0, at) + "<" + name + ">" + text + "</" + name + ">" + xml.substr(close + 1);
      }
      const std::size_t end = xml.find("</" + name + ">", close);
      if (end == std::string::npos) break;
      return xml.substr(0, close + 1) + text + xml.substr(end);
    }
  }
  const std::size_t rootEnd = xml.rfind("</" + rootName);
  if (rootEnd == std::string::npos) return std::unexpected("it has no end tag");
  const std::string element = declared ? "<" + name + ">" + text + "</" + name + ">"
                                       : "<" + prop.Local + " xmlns=\"" + prop.Namespace + "\">" + text + "</" +
                                             prop.Local + ">";
  return xml.substr(0, rootEnd) + element + xml.substr(rootEnd);
}

// Why text stored in several alternatives (`what` holds it) is not edited.
std::string ooxmlAlternativesRefusal(std::size_t op, const std::string& old, std::string_view part, OOXMLText kind,
                                     std::string_view what, std::string_view why) {
  return fmt::format(
      "replace_text operation {}: the text {} in {} lies in {} stored in several alternatives (for {} of different "
      "abilities) {}",
      op, strutil::Quote(old), part, what, kind == OOXMLText::Slide ? "presentation programs" : "word processors", why);
}

// Replaces `old` in the shown text of a DOCX or PPTX part's paragraphs,
// across runs, breaks and tabs: the new text goes where the first run of the
// match was, the rest of the match leaves its runs. An occurrence inside an
// mc:AlternateContent changes in every alternative, or the edit is refused.
// Returns the number of occurrences replaced (0 when none is shown), or why
// the edit is refused. `map` is the part's text map, read at the first
// operation that searches the part and kept up to date with every edit, so
// a plan reads each part once.
std::expected<int, std::string> replaceInOOXMLPart(std::string& xml, OOXMLTextMap& map, const ApplyOperation& op,
                                                   std::size_t opNumber, std::string_view part, OOXMLText kind) {
  if (!map.Read) map = ooxmlTextMap(xml, kind);
  const std::vector<OOXMLParagraph>& paras = map.Paragraphs;
  const std::vector<OOXMLMatch> matches = ooxmlMatches(map, op.Old, !op.ReplaceAll);
  std::vector<OOXMLMatch> targets;
  std::size_t shownCount = 0;
  for (const OOXMLMatch& m : matches) {
    if (!paras[m.Paragraph].Shown()) continue;
    ++shownCount;
    if (!op.ReplaceAll) {
      targets.push_back(m);
      break;
    }
  }
  if (shownCount == 0) return 0;
  if (op.ReplaceAll) {
    // Every alternative changes with the one shown.
    targets = matches;
  } else if (const auto& path = paras[targets.front().Paragraph].Path; !path.empty()) {
    const std::size_t group = path.front().Group;
    std::map<int, std::vector<OOXMLMatch>> byBranch;
    bool nested = false;
    for (const OOXMLMatch& m : matches) {
      const auto& pp = paras[m.Paragraph].Path;
      if (pp.empty() || pp.front().Group != group) continue;
      byBranch[pp.front().Branch].push_back(m);
      nested = nested || pp.size() > 1;
    }
    const auto& mine = byBranch[path.front().Branch];
    const OOXMLMatch& first = targets.front();
    const auto k = static_cast<std::size_t>(
        std::find_if(mine.begin(), mine.end(),
                     [&](const OOXMLMatch& m) { return m.Paragraph == first.Paragraph && m.At == first.At; }) -
        mine.begin());
    bool agree = !nested;
    for (const auto& [branch, list] : byBranch) agree = agree && list.size() == mine.size();
    if (!agree) {
      return std::unexpected(ooxmlAlternativesRefusal(
          opNumber, op.Old, part, kind, "content",
          "that do not hold it alike, so changing the first would leave them disagreeing; set replace_all to change "
          "it in every alternative"));
    }
    targets.clear();
    for (const auto& [branch, list] : byBranch) targets.push_back(list[k]);
  }
  // Each match laid over the runs it spans: the characters old and new
  // share at their start and end stay in their runs and containers, and
  // each changed middle goes to the run it starts in. A middle that only
  // inserts goes to the run of the character before it (as typing there
  // would), or, at the match's start, to the run of the character after
  // it, so that a word's ending written on stays in the word's run and its
  // formatting ("bold" to "bolder" keeps "er" bold). A run the edit cannot
  // write into (a field's result, a symbol, a tracked insertion) is passed
  // for the other side.
  struct Change {
    std::size_t Match, From, To;  // the paragraph's old bytes [From, To)
    std::string Text;
    std::size_t Receiver;  // the segment the new text goes to
  };
  std::map<std::size_t, std::vector<std::size_t>> byParagraph;  // paragraph -> match starts
  for (const OOXMLMatch& m : targets) byParagraph[m.Paragraph].push_back(m.At);
  std::map<std::size_t, std::vector<Change>> changes;  // by paragraph
  std::map<std::size_t, std::vector<std::size_t>> offsets;  // by paragraph: each segment's start, then the end
  const std::vector<OOXMLLaidOver> laid = ooxmlLayOver(op.Old, op.Text);
  for (auto& [pi, starts] : byParagraph) {
    std::sort(starts.begin(), starts.end());
    const OOXMLParagraph& p = paras[pi];
    const std::size_t n = p.Segments.size();
    std::vector<std::size_t>& from = offsets[pi];
    from.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) from[i + 1] = from[i] + p.Segments[i].Text.size();
    // The segment showing the character at g.
    const auto segAt = [&](std::size_t g) {
      return static_cast<std::size_t>(std::upper_bound(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n), g) -
                                      from.begin()) - 1;
    };
    const auto holds = [&](std::size_t si) {
      const OOXMLSegment& s = p.Segments[si];
      return !s.Markup && s.Fixed.empty() && !s.Inline && s.Field == 0;
    };
    for (std::size_t mi = 0; mi < starts.size(); ++mi) {
      const std::size_t m0 = starts[mi], m1 = m0 + op.Old.size();
      for (const OOXMLLaidOver& l : laid) {
        const std::size_t a = m0 + l.From, b = m0 + l.To;
        std::vector<std::size_t> candidates;
        if (a < b && !p.Segments[segAt(a)].Markup) candidates.push_back(segAt(a));
        if (a > m0) candidates.push_back(segAt(a - 1));
        if (a == b && a < m1) candidates.push_back(segAt(a));
        for (std::size_t si = a < b ? segAt(a) : n; si < n && from[si] < b; ++si) {
          if (!p.Segments[si].Markup) candidates.push_back(si);
        }
        if (a < b && b < m1) candidates.push_back(segAt(b));
        auto pick = std::find_if(candidates.begin(), candidates.end(), holds);
        if (pick == candidates.end()) {
          pick = std::find_if(candidates.begin(), candidates.end(),
                              [&](std::size_t si) { return !p.Segments[si].Markup; });
        }
        const std::size_t receiver = pick == candidates.end() || l.Text.empty() ? n : *pick;
        if (receiver == n && !l.Text.empty()) {
          return std::unexpected(fmt::format(
              "replace_text operation {}: the text {} in {} is only line breaks, tabs or hyphens, with no text of a "
              "run to hold the new text; include a word next to them in old",
              opNumber, strutil::Quote(op.Old), part));
        }
        changes[pi].push_back({mi, a, b, l.Text, receiver});
      }
    }
  }
  // What each change rewrites: the segments whose text it removes, and the
  // one it writes into.
  const auto touchedBy = [&](std::size_t pi, const Change& c) {
    const OOXMLParagraph& p = paras[pi];
    const std::vector<std::size_t>& from = offsets[pi];
    std::vector<const OOXMLSegment*> out;
    for (std::size_t si = 0; si < p.Segments.size(); ++si) {
      const bool inside = from[si] == from[si + 1] ? from[si] > c.From && from[si] < c.To
                                                   : from[si + 1] > c.From && from[si] < c.To;
      if (inside || si == c.Receiver) out.push_back(&p.Segments[si]);
    }
    return out;
  };
  // How a refusal names a container: its kind, its name or tag, and the
  // words it holds in the paragraph.
  const auto containerName = [&](std::size_t c, const OOXMLParagraph& p) {
    const OOXMLContainer& k = map.Containers[c];
    std::string name = k.Binding != 0 ? "a content control bound to " + ooxmlBoundProperty(map.Bindings[k.Binding - 1]).Described
                                      : std::string(kOOXMLContainers[k.Kind].Name);
    if (!k.Detail.empty()) name += " " + strutil::Quote(k.Detail);
    std::string words;
    for (const OOXMLSegment& seg : p.Segments) {
      if (std::find(seg.Containers.begin(), seg.Containers.end(), c) != seg.Containers.end()) words += seg.Text;
    }
    return name + ", which holds " + strutil::Quote(words) + ",";
  };
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> resized;  // container -> bytes removed, added
  for (const auto& [pi, list] : changes) {
    const OOXMLParagraph& p = paras[pi];
    const std::vector<std::size_t>& from = offsets[pi];
    for (const Change& c : list) {
      const std::vector<const OOXMLSegment*> touched = touchedBy(pi, c);
      std::string why = ooxmlFieldRefusal(touched, opNumber, op.Old, part, kind);
      if (!why.empty()) return std::unexpected(std::move(why));
      // A run's alternatives hold its content in markup of their own (a
      // glyph, an equation): only the one shown could change.
      if (std::any_of(touched.begin(), touched.end(), [](const OOXMLSegment* s) { return s->Inline; })) {
        return std::unexpected(ooxmlAlternativesRefusal(
            opNumber, op.Old, part, kind, "a run",
            "in markup of their own, of which an edit could change only the one shown; replace the text beside it on "
            "its own"));
      }
      // What an edit cannot rewrite: a symbol's glyph, a ruby's guide (its
      // base is text of its own), a tracked insertion or move, whose words
      // would leave the revision.
      const std::size_t m0 = byParagraph[pi][c.Match], m1 = m0 + op.Old.size();
      for (std::size_t si = 0; si < p.Segments.size(); ++si) {
        const OOXMLSegment& seg = p.Segments[si];
        if (seg.Fixed.empty() || std::find(touched.begin(), touched.end(), &seg) == touched.end()) continue;
        return std::unexpected(fmt::format(
            "replace_text operation {}: the text {} in {} {} {}, which the edit cannot rewrite; {}", opNumber,
            strutil::Quote(op.Old), part, from[si] >= m0 && from[si + 1] <= m1 ? "holds" : "reaches into", seg.Fixed,
            seg.Fixed == kFixedInsertion || seg.Fixed == ooxmledit::kFixedMove
                ? "accept or reject the revision in a word processor first, or replace the text beside it on its own"
                : "replace the text beside it on its own"));
      }
      // The new words go into the containers of the run they start in: a
      // change whose old words lie in other containers would move words
      // across a container's edge.
      if (c.Receiver < p.Segments.size()) {
        const std::vector<std::size_t>& into = p.Segments[c.Receiver].Containers;
        for (const OOXMLSegment* seg : touched) {
          if (seg->Containers == into) continue;
          std::vector<std::size_t> apart;
          std::set_symmetric_difference(into.begin(), into.end(), seg->Containers.begin(), seg->Containers.end(),
                                        std::back_inserter(apart));
          return std::unexpected(fmt::format(
              "replace_text operation {}: the text {} in {} crosses the edge of {} so the edit would move words "
              "into or out of it; replace the words inside it and those outside it on their own",
              opNumber, strutil::Quote(op.Old), part, containerName(apart.front(), p)));
        }
      }
      for (std::size_t si = 0; si < p.Segments.size(); ++si) {
        const std::size_t lo = std::max(from[si], c.From), hi = std::min(from[si + 1], c.To);
        for (const std::size_t k : p.Segments[si].Containers) {
          if (hi > lo) resized[k].first += hi - lo;
          if (si == c.Receiver) resized[k].second += c.Text.size();
        }
      }
      // A bound control shows its store's value: the edit goes there too,
      // or is refused naming what the control shows.
      for (const OOXMLSegment* seg : touched) {
        if (seg->Binding == 0) continue;
        const OOXMLBoundProperty prop = ooxmlBoundProperty(map.Bindings[seg->Binding - 1]);
        if (!prop.Storable) {
          return std::unexpected(fmt::format(
              "replace_text operation {}: the text {} in {} lies in a content control bound to {}, from which a word "
              "processor fills the control again, so the edit would not show; change {} instead",
              opNumber, strutil::Quote(op.Old), part, prop.Described, prop.Described));
        }
      }
      // A mark keeps its place only outside what the edit changes.
      for (const OOXMLMark& mark : p.Marks) {
        if (mark.At <= c.From || mark.At >= c.To) continue;
        if (mark.Fixed) {
          return std::unexpected(fmt::format(
              "replace_text operation {}: the text {} in {} passes over {}, so the edit would leave it among the new "
              "words; replace the text on either side of it on its own",
              opNumber, strutil::Quote(op.Old), part, mark.What));
        }
        return std::unexpected(fmt::format(
            "replace_text operation {}: the text {} in {} changes the words on both sides of {}, which stands {}; "
            "the edit would move it off the word it marks, so it is not made; keep the words on one side of it as "
            "they are in text, or replace the text on either side of it on its own",
            opNumber, strutil::Quote(op.Old), part, mark.What, ooxmlMarkPlace(p.Text, mark.At)));
      }
    }
  }
  for (const auto& [k, sizes] : resized) {
    if (map.Containers[k].Size == 0 || map.Containers[k].Size - sizes.first + sizes.second != 0) continue;
    const auto in = std::find_if(changes.begin(), changes.end(), [&](const auto& pc) {
      return std::any_of(paras[pc.first].Segments.begin(), paras[pc.first].Segments.end(), [&](const OOXMLSegment& s) {
        return std::find(s.Containers.begin(), s.Containers.end(), k) != s.Containers.end();
      });
    });
    return std::unexpected(fmt::format(
        "replace_text operation {}: replacing {} in {} would leave {} with no text, so it is not made; keep a word "
        "of it in text, or remove it in a word processor",
        opNumber, strutil::Quote(op.Old), part, containerName(k, paras[in->first])));
  }
  for (const auto& [pi, list] : changes) {
    for (const Change& c : list) {
      for (const OOXMLSegment* seg : touchedBy(pi, c)) {
        if (seg->Binding != 0) map.EditedBindings.insert(seg->Binding);
      }
    }
  }
  // The new bytes of every segment a change touches, paragraph by paragraph.
  struct Edit {
    std::size_t Start, End;
    std::string Bytes;
  };
  std::vector<Edit> edits;
  // The segments each edited paragraph keeps.
  struct Rewritten {
    std::size_t Paragraph;
    std::vector<OOXMLSegment> Segments;
    std::vector<OOXMLMark> Marks;  // in the edited text's places
  };
  std::vector<Rewritten> rewritten;
  // Whether the map can follow the edits without reading the part again:
  // it parsed whole, and every edit replaces an element that holds no other.
  bool followed = map.WellFormed;
  for (const auto& [pi, list] : changes) {
    const OOXMLParagraph& p = paras[pi];
    const std::vector<std::size_t>& from = offsets[pi];
    Rewritten& kept = rewritten.emplace_back(Rewritten{pi, {}, p.Marks});
    // Per segment: the new text shown before it, and the segments kept before it.
    std::vector<std::size_t> shownBefore(p.Segments.size() + 1, 0), keptBefore(p.Segments.size() + 1, 0);
    for (std::size_t si = 0; si < p.Segments.size(); ++si) {
      const OOXMLSegment& seg = p.Segments[si];
      keptBefore[si] = kept.Segments.size();
      const auto emit = [&](std::size_t length) { shownBefore[si + 1] = shownBefore[si] + length; };
      bool touched = false;
      if (seg.Markup) {
        const bool gone = std::any_of(list.begin(), list.end(), [&](const Change& c) {
          return seg.Text.empty() ? from[si] > c.From && from[si] < c.To : from[si + 1] > c.From && from[si] < c.To;
        });
        if (!gone) {
          kept.Segments.push_back(seg);
          emit(seg.Text.size());
          continue;
        }
        // A break or tab inside what changes goes with it; a soft hyphen too.
        followed = followed && seg.Plain;
        edits.push_back({seg.Start, seg.End, {}});
        emit(0);
        continue;
      }
      // The text shown, cut at the breaks and tabs the new words bring, each
      // written as an element.
      std::vector<std::string> texts(1);
      std::string breaks;
      const auto insert = [&](std::size_t at) {
        for (const Change& c : list) {
          if (c.Receiver != si || std::clamp(c.From, from[si], from[si + 1]) - from[si] != at) continue;
          touched = true;
          for (const char ch : c.Text) {
            if (ch == '\n' || (ch == '\t' && kind == OOXMLText::Document)) {
              breaks += ch;
              texts.emplace_back();
            } else {
              texts.back() += ch;
            }
          }
        }
      };
      for (std::size_t i = 0; i <= seg.Text.size(); ++i) {
        insert(i);
        if (i == seg.Text.size()) break;
        const std::size_t g = from[si] + i;
        if (std::any_of(list.begin(), list.end(), [&](const Change& c) { return g >= c.From && g < c.To; })) {
          touched = true;
        } else {
          texts.back() += seg.Text[i];
        }
      }
      std::string newText;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        newText += texts[i];
        if (i < breaks.size()) newText += breaks[i];
      }
      emit(touched ? newText.size() : seg.Text.size());
      if (!touched) {
        kept.Segments.push_back(seg);
        continue;
      }
      followed = followed && seg.Plain && breaks.empty();
      const std::string_view tag = std::string_view(xml).substr(seg.TagStart, seg.Start - seg.TagStart);
      const std::string_view name = tag.substr(1, tag.find_first_of(" \t\r\n/>") - 1);
      const std::string pfx(name.substr(0, name.find(':') == std::string_view::npos ? 0 : name.find(':') + 1));
      if (!breaks.empty() && !seg.Breakable) {
        return std::unexpected(fmt::format(
            "replace_text operation {}: the text {} in {} would take a line break or tab into text whose run "
            "cannot hold one ({}); replace text of an ordinary run, or leave the break out of text",
            opNumber, strutil::Quote(op.Old), part, name));
      }
      // A word processor drops a run's edge white space unless the run says
      // to keep it; a slide's text keeps it as written.
      const auto startTag = [&](std::string_view text) {
        const bool keepSpace =
            kind == OOXMLText::Document &&
            (text.find_first_of("\n\r\t") != std::string::npos ||
             (!text.empty() && (isXMLSpace(text.front()) || isXMLSpace(text.back()))));
        if (!keepSpace || tag.find("xml:space") != std::string_view::npos) return std::string(tag);
        const std::size_t nameEnd = 1 + name.size();
        return std::string(tag.substr(0, nameEnd)) + " xml:space=\"preserve\"" + std::string(tag.substr(nameEnd));
      };
      std::string bytes;
      const std::string props = seg.PropsEnd > seg.PropsStart
                                    ? std::string(std::string_view(xml).substr(seg.PropsStart, seg.PropsEnd - seg.PropsStart))
                                    : std::string();
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const bool last = i + 1 == texts.size();
        if (last || !texts[i].empty() || kind == OOXMLText::Slide) bytes += startTag(texts[i]) + escapeXMLText(texts[i]);
        if (last) break;
        if (kind == OOXMLText::Document) {
          if (!texts[i].empty()) bytes += "</" + std::string(name) + ">";
          bytes += "<" + pfx + (breaks[i] == '\n' ? "br" : "tab") + "/>";
        } else {
          // A slide's break stands between runs, with the run's properties.
          bytes += "</" + std::string(name) + "></" + pfx + "r>";
          bytes += props.empty() ? "<" + pfx + "br/>" : "<" + pfx + "br>" + props + "</" + pfx + "br>";
          bytes += std::string(std::string_view(xml).substr(seg.RunTag, seg.RunTagEnd - seg.RunTag)) + props;
        }
      }
      // A text read back other than written (a character XML cannot carry,
      // written as a stand-in) is left to a fresh reading.
      followed = followed && unwritableXMLCharacter(newText).empty();
      if (!newText.empty()) {
        OOXMLSegment& fresh = kept.Segments.emplace_back(seg);
        fresh.Text = std::move(newText);
      }
      edits.push_back({seg.TagStart, seg.End, std::move(bytes)});
    }
    keptBefore[p.Segments.size()] = kept.Segments.size();
    for (OOXMLMark& mark : kept.Marks) {
      const std::size_t at = std::min(mark.Segment, p.Segments.size());
      mark.At = shownBefore[at];
      mark.Segment = keptBefore[at];
    }
  }
  // The text each edited paragraph then shows is the old text with the
  // plan's words in place of each match, or nothing is edited.
  for (const Rewritten& r : rewritten) {
    const std::string& before = paras[r.Paragraph].Text;
    std::string expected;
    std::size_t pos = 0;
    for (const std::size_t s0 : byParagraph[r.Paragraph]) {
      expected.append(before, pos, s0 - pos);
      expected += op.Text;
      pos = s0 + op.Old.size();
    }
    expected.append(before, pos);
    std::string shows;
    for (const OOXMLSegment& seg : r.Segments) shows += seg.Text;
    if (shows != expected) {
      return std::unexpected(fmt::format(
          "replace_text operation {}: replacing {} in {} would leave a paragraph showing {} instead of {}, so it "
          "is not made; replace a shorter text that lies in the paragraph's runs",
          opNumber, strutil::Quote(op.Old), part, strutil::Quote(shows), strutil::Quote(expected)));
    }
  }
  const int replaced = static_cast<int>(op.ReplaceAll ? shownCount : 1);
  for (Edit& e : edits) map.Pending[e.Start] = {e.End, std::move(e.Bytes)};
  if (!followed) {
    // A part that no longer parses is never written; one whose map cannot
    // follow the edit is read again.
    std::string out = ooxmlWithEdits(xml, map);
    std::string fault;
    if (!walkXML(out, {}, &fault)) {
      return std::unexpected("replace_text would leave malformed XML in " + std::string(part) + ": " + fault);
    }
    const std::size_t count = paras.size();
    std::set<std::size_t> bound = std::move(map.EditedBindings);
    xml = std::move(out);
    map = ooxmlTextMap(xml, kind);
    map.EditedBindings = std::move(bound);
    for (const Rewritten& r : rewritten) {
      if (map.Paragraphs.size() == count && map.Paragraphs[r.Paragraph].Marks == r.Marks) continue;
      return std::unexpected(fmt::format(
          "replace_text operation {}: replacing {} in {} would move a mark of the paragraph (a note's reference, a "
          "picture, a comment) off its word, so it is not made; replace a shorter text that lies in the paragraph's "
          "runs",
          opNumber, strutil::Quote(op.Old), part));
    }
    return replaced;
  }
  // Elements replaced whole in a part that parsed leave it parsing, and the
  // map as a fresh reading of the edited part would give it, in the
  // offsets of the part as read.
  for (const auto& [k, sizes] : resized) map.Containers[k].Size = map.Containers[k].Size - sizes.first + sizes.second;
  for (Rewritten& r : rewritten) {
    OOXMLParagraph& p = map.Paragraphs[r.Paragraph];
    p.Segments = std::move(r.Segments);
    p.Marks = std::move(r.Marks);
    p.Text.clear();
    for (const OOXMLSegment& seg : p.Segments) p.Text += seg.Text;
    if (!map.Index.Built()) continue;
    std::size_t moved = 0;  // how far the edits before a match moved it
    for (const std::size_t s0 : byParagraph[r.Paragraph]) {
      map.Index.Changed(r.Paragraph, p.Text, s0 + moved, op.Text.size());
      moved += op.Text.size();
      moved -= op.Old.size();
    }
  }
  return replaced;
}
}  // namespace

// Where `old`, found in no paragraph the edit rewrites, is shown all the
// same: across a paragraph's (or a cell's) end, in a part apply does not
// edit (notes, comments, diagrams, charts' titles), or in deleted
// text. Empty when it is shown nowhere.
std::string ooxmlShownElsewhere(const std::vector<ZipEntry>& entries, const std::vector<std::size_t>& textParts,
                                std::vector<OOXMLTextMap>& maps, OOXMLText kind, const std::string& old) {
  const auto joinedHolds = [&](const std::vector<OOXMLParagraph>& paras) {
    for (const std::string_view gap : {"\n", "\n\n", " "}) {
      std::string joined;
      for (const OOXMLParagraph& p : paras) {
        if (p.Text.empty() || !p.Shown()) continue;
        if (!joined.empty()) joined.append(gap);
        joined += p.Text;
      }
      if (joined.find(old) != std::string::npos) return true;
    }
    return false;
  };
  for (std::size_t k = 0; k < textParts.size(); ++k) {
    OOXMLTextMap& map = maps[k];
    const std::string& xml = entries[textParts[k]].second;
    if (!map.Read) map = ooxmlTextMap(xml, kind);
    if (joinedHolds(map.Paragraphs)) {
      return fmt::format("replace_text: the text {} in {} runs across the end of a paragraph{}, and an edit "
                         "replaces text within one; replace the text of each on its own",
                         strutil::Quote(old), entries[textParts[k]].first,
                         kind == OOXMLText::Slide ? " or of a table's cell" : "");
    }
    if (kind == OOXMLText::Document) {
      // The words of tracked deletions, which a reader shows as struck out.
      std::string deleted;
      bool inDeleted = false;
      XMLHandlers h;
      h.Start = [&](std::string_view local, const std::vector<XMLAttr>&) {
        inDeleted = inDeleted || local == "delText";
        return true;
      };
      h.Text = [&](std::string_view t) {
        if (inDeleted) deleted.append(t);
        return true;
      };
      h.End = [&](std::string_view local) {
        if (local == "delText") inDeleted = false;
        if (local == "p") deleted += '\n';
        return true;
      };
      (void)walkXML(xml, h);
      if (deleted.find(old) != std::string::npos) {
        return fmt::format("replace_text: the text {} in {} lies in a tracked deletion (w:delText), words a reviewer "
                           "removed that stay until the revision is accepted or rejected; accept or reject it in a "
                           "word processor first",
                           strutil::Quote(old), entries[textParts[k]].first);
      }
    }
  }
  struct Other {
    std::string_view Prefix, What;
    OOXMLText Kind;
  };
  static constexpr Other kDocument[] = {{"word/footnotes", "the footnotes", OOXMLText::Document},
                                        {"word/endnotes", "the endnotes", OOXMLText::Document},
                                        {"word/comments", "the comments", OOXMLText::Document}};
  static constexpr Other kDeck[] = {{"ppt/diagrams/", "a diagram (SmartArt)", OOXMLText::Slide},
                                    {"ppt/charts/", "a chart", OOXMLText::Slide},
                                    {"ppt/notesSlides/", "a slide's speaker notes", OOXMLText::Slide}};
  for (const ZipEntry& e : entries) {
    for (const Other& o : kind == OOXMLText::Document ? std::span<const Other>(kDocument) : std::span<const Other>(kDeck)) {
      if (!e.first.starts_with(o.Prefix) || !e.first.ends_with(".xml")) continue;
      OOXMLTextMap map;
      if (o.Prefix == "ppt/charts/") {
        for (std::string& title : pptxChartTitles(e.second)) map.Paragraphs.push_back({{}, {}, {}, std::move(title)});
      } else {
        map = ooxmlTextMap(e.second, o.Kind);
      }
      const bool within = std::any_of(map.Paragraphs.begin(), map.Paragraphs.end(), [&](const OOXMLParagraph& p) {
        return p.Text.find(old) != std::string::npos;
      });
      if (!within && !joinedHolds(map.Paragraphs)) continue;
      return fmt::format("replace_text: the text {} lies in {} ({}), which read shows but apply does not edit; "
                         "change it in {} instead",
                         strutil::Quote(old), o.What, e.first,
                         kind == OOXMLText::Document ? "a word processor" : "a presentation program");
    }
  }
  return {};
}

namespace {

// The first mark of a picture, a note's reference or a comment ("[picture]",
// "[footnote 1]") that `text` holds and `old` does not.
std::string docxMarkAdded(std::string_view old, std::string_view text) {
  for (const std::string_view marker : {"[picture]", "[footnote ", "[endnote ", "[comment "}) {
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
      std::size_t end = at + marker.size();
      if (!marker.ends_with(']')) {
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == at + marker.size() || end >= text.size() || text[end] != ']') continue;
        ++end;
      }
      const std::string_view mark = text.substr(at, end - at);
      if (old.find(mark) == std::string_view::npos) return std::string(mark);
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, EditRefusal> applyOOXMLText(std::string_view type, std::string_view bytes,
                                                       const std::vector<ApplyOperation>& ops) {
  const std::string t(type);
  const auto zip = ZipArchive::Open(bytes);
  if (!zip) return std::unexpected("read " + t + " package: zip: not a valid zip file");
  // Only the parts the edit reads are inflated, each when first needed; every
  // other entry is written back as it is stored.
  std::vector<ZipEntry> held;
  for (const std::string& name : zip->Names()) held.emplace_back(name, std::string());
  std::vector<bool> inflated(held.size(), false);
  std::vector<std::size_t> changed;
  const auto read = [&](std::size_t i) -> std::optional<std::string> {
    if (inflated[i]) return std::nullopt;
    auto part = readZipEntryAt(*zip, i);
    if (!part) return "zip: " + part.error().Message;
    held[i].second = std::move(*part);
    inflated[i] = true;
    return std::nullopt;
  };
  std::vector<ZipEntry>* const entries = &held;
  // The parts searched, in the order a reader meets them: a document's in
  // the package's order, a deck's slides in the order it shows them.
  std::vector<std::size_t> textParts;
  if (type == "pptx") {
    std::map<std::string_view, std::size_t> at;  // the first entry of each name
    for (std::size_t i = 0; i < entries->size(); ++i) at.emplace((*entries)[i].first, i);
    for (const std::string& slide : pptxSlideParts(*zip)) {
      if (const auto it = at.find(slide); it != at.end()) textParts.push_back(it->second);
    }
  } else {
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (docxTextPart((*entries)[i].first)) textParts.push_back(i);
    }
  }
  const OOXMLText kind = type == "pptx" ? OOXMLText::Slide : OOXMLText::Document;
  std::vector<OOXMLTextMap> maps(textParts.size());  // each part's, read when first searched
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const ApplyOperation& op = ops[i];
    if (op.Op != "replace_text") {
      return std::unexpected(
          EditRefusal(EditFault::Unsupported, "unsupported " + t + " operation " + strutil::Quote(op.Op)));
    }
    if (op.Old.empty()) return std::unexpected("replace_text requires old");
    if (const std::string bad = unwritableXMLCharacter(op.Text); !bad.empty()) {
      return std::unexpected("replace_text text holds " + bad + ", which a " + t + " part cannot hold");
    }
    // A mark read shows where a note's reference, a picture or a comment
    // stands would be written as letters, never as what it marks.
    if (kind == OOXMLText::Document) {
      if (const std::string mark = docxMarkAdded(op.Old, op.Text); !mark.empty()) {
        return std::unexpected(EditRefusal(
            EditFault::Refused, "replace_text text holds " + strutil::Quote(mark) +
                                    ", the mark read shows where a picture, a note's reference or a comment stands; "
                                    "an edit writes it as plain text, not as what it marks, so leave it out of text"));
      }
    }
    bool found = false;
    for (std::size_t k = 0; k < textParts.size(); ++k) {
      if (auto fault = read(textParts[k])) return std::unexpected(std::move(*fault));
      auto& [name, xml] = (*entries)[textParts[k]];
      auto done = replaceInOOXMLPart(xml, maps[k], op, i + 1, name, kind);
      if (!done) return std::unexpected(done.error());
      if (*done == 0) continue;
      changed.push_back(textParts[k]);  // an edit may rewrite the part at once, not only through Pending
      found = true;
      if (!op.ReplaceAll) break;
    }
    if (!found) {
      // read marks where a note's reference, a picture or a comment stands;
      // the mark is no text an edit can find.
      for (std::size_t e = 0; e < held.size(); ++e) {
        if (auto fault = read(e)) return std::unexpected(std::move(*fault));
      }
      if (std::string elsewhere = ooxmlShownElsewhere(*entries, textParts, maps, kind, op.Old); !elsewhere.empty()) {
        return std::unexpected(EditRefusal(EditFault::Refused, std::move(elsewhere)));
      }
      std::string why = "replace_text target text not found";
      for (const std::string_view marker : {"[picture]", "[footnote ", "[endnote ", "[comment "}) {
        const std::size_t at = kind == OOXMLText::Document ? op.Old.find(marker) : std::string::npos;
        if (at == std::string::npos) continue;
        const std::size_t end = op.Old.find(']', at);
        why += ": " + strutil::Quote(op.Old.substr(at, end == std::string::npos ? marker.size() : end + 1 - at)) +
               " is the mark read shows where a picture, a note's reference or a comment stands, not text; leave it "
               "out of old (an edit keeps the mark on its word)";
        break;
      }
      return std::unexpected(EditRefusal(EditFault::TargetText, std::move(why)));
    }
  }
  // Each edited part written once, and read again: an edit is reported
  // only when the part then shows what the plan asked.
  std::vector<std::optional<OOXMLTextMap>> written(textParts.size());
  for (std::size_t k = 0; k < textParts.size(); ++k) {
    OOXMLTextMap& map = maps[k];
    if (map.Pending.empty() && map.EditedBindings.empty()) continue;
    auto& [name, xml] = (*entries)[textParts[k]];
    xml = ooxmlWithEdits(xml, map);
    changed.push_back(textParts[k]);
    const OOXMLTextMap& fresh = written[k].emplace(ooxmlTextMap(xml, kind));
    bool same = fresh.Paragraphs.size() == map.Paragraphs.size();
    for (std::size_t i = 0; same && i < fresh.Paragraphs.size(); ++i) {
      same = fresh.Paragraphs[i].Text == map.Paragraphs[i].Text && fresh.Paragraphs[i].Marks == map.Paragraphs[i].Marks;
    }
    if (!same) {
      return std::unexpected("replace_text: " + name +
                             " would not show the text the plan asks once written, so nothing is written");
    }
  }
  // A bound control's new text goes to the property it shows. A word
  // processor shows that value in every control bound to it, so each of
  // them must show the same text, or nothing is written.
  struct Control {
    std::size_t Part;
    std::string Text;
    bool Edited;
  };
  const auto text = [](const OOXMLTextMap& m, std::size_t b) {
    std::vector<std::string> lines;
    for (const OOXMLParagraph& p : m.Paragraphs) {
      std::string line;
      bool held = false;
      for (const OOXMLSegment& seg : p.Segments) {
        if (seg.Binding != b) continue;
        held = true;
        line += seg.Text;
      }
      if (held) lines.push_back(std::move(line));
    }
    return strutil::Join(lines, "\n");
  };
  const auto key = [](const OOXMLBoundProperty& prop) { return prop.Namespace + "\n" + prop.Local; };
  std::map<std::string, std::pair<OOXMLBoundProperty, std::vector<Control>>> values;
  for (std::size_t k = 0; k < textParts.size(); ++k) {
    for (const std::size_t b : maps[k].EditedBindings) {
      const OOXMLBoundProperty prop = ooxmlBoundProperty(written[k]->Bindings[b - 1]);
      values.emplace(key(prop), std::pair{prop, std::vector<Control>{}});
    }
  }
  if (!values.empty()) {
    for (std::size_t k = 0; k < textParts.size(); ++k) {
      if (auto fault = read(textParts[k])) return std::unexpected(std::move(*fault));
      if (!written[k] && !maps[k].Read) maps[k] = ooxmlTextMap((*entries)[textParts[k]].second, kind);
      const OOXMLTextMap& m = written[k] ? *written[k] : maps[k];
      for (std::size_t b = 1; b <= m.Bindings.size(); ++b) {
        const OOXMLBoundProperty prop = ooxmlBoundProperty(m.Bindings[b - 1]);
        const auto it = values.find(key(prop));
        if (!prop.Storable || it == values.end()) continue;
        it->second.second.push_back({k, text(m, b), maps[k].EditedBindings.contains(b)});
      }
    }
  }
  for (const auto& [_, value] : values) {
    const auto& [prop, controls] = value;
    const auto edited = std::find_if(controls.begin(), controls.end(), [](const Control& c) { return c.Edited; });
    std::vector<std::string> others;
    for (const Control& c : controls) {
      if (c.Text == edited->Text) continue;
      others.push_back("the one in " + (*entries)[textParts[c.Part]].first + " showing " + strutil::Quote(c.Text));
    }
    if (!others.empty()) {
      return std::unexpected(EditRefusal(
          EditFault::Refused,
          fmt::format("replace_text: the edit changes the content control bound to {} in {} to {}, but other "
                      "controls bound to the same value show other text ({}); a word processor shows the value in "
                      "every one of them, so nothing is written; replace the text in each of them (replace_all "
                      "changes every occurrence)",
                      prop.Described, (*entries)[textParts[edited->Part]].first, strutil::Quote(edited->Text),
                      strutil::Join(others, "; "))));
    }
    const auto core = std::find_if(entries->begin(), entries->end(),
                                   [](const ZipEntry& e) { return e.first == kCorePart; });
    if (core != entries->end()) {
      if (auto fault = read(static_cast<std::size_t>(core - entries->begin()))) return std::unexpected(std::move(*fault));
    }
    auto stored = core == entries->end() ? std::expected<std::string, std::string>(std::unexpected(
                                               "the package has no " + std::string(kCorePart)))
                                         : ooxmlWithProperty(core->second, prop, edited->Text);
    if (!stored) {
      return std::unexpected("replace_text: the edited text lies in a content control bound to " + prop.Described +
                             ", which cannot be written (" + stored.error() + "), so nothing is written");
    }
    core->second = std::move(*stored);
    changed.push_back(static_cast<std::size_t>(core - entries->begin()));
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  std::vector<ZipReplacement> replaced;
  for (const std::size_t i : changed) replaced.emplace_back(i, held[i].second);
  auto packed = rewriteZipArchive(*zip, replaced);
  if (!packed) return std::unexpected(packed.error().Text());
  return std::move(*packed);
}

}  // namespace sellbox::docs
