// The run-text editor's model of a part, internal to the document engine:
// each paragraph's shown text with the segments of markup that carry it, so
// that a match found in the text maps back to the bytes to rewrite. Edits
// wait in the map's Pending until the part is written (ooxmlWithEdits).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "docs/docs.hpp"
#include "docs/readers/ooxml.hpp"

namespace sellbox::docs::ooxmledit {

// A piece of a paragraph's shown text and the bytes that carry it: a text
// run's character data, or a whole break or tab element.
struct OOXMLSegment {
  std::size_t Start = 0, End = 0;
  std::size_t TagStart = 0;  // a text's start tag
  std::string Text;
  bool Markup = false;
  std::size_t Field = 0;  // the field whose result holds it (OOXMLShown::ResultFieldID)
  std::string Instruction;
  // Its bytes hold no element but itself (a text's, none inside it): an
  // edit of them leaves every other element, and so the map, as it was.
  bool Plain = false;
  // It lies in an alternative of a run (the branch shown), whose other
  // branches hold the same content in other markup.
  bool Inline = false;
  // What holds it when an edit cannot rewrite it (a symbol, a ruby's
  // guide, a tracked insertion), empty when one can.
  std::string_view Fixed;
  // The data binding of the content control that holds it (1-based into
  // the map's), 0 outside every bound control.
  std::size_t Binding = 0;
  // The containers that hold it (into the map's), in the order they opened.
  std::vector<std::size_t> Containers;
  // A text run's text whose run can take a break or tab element beside it
  // (a w:t or a:t of the paragraph's own vocabulary inside its run).
  bool Breakable = false;
  // A slide run's start tag and its properties (a:rPr, empty when none),
  // which a break written inside the run copies.
  std::size_t RunTag = 0, RunTagEnd = 0, PropsStart = 0, PropsEnd = 0;
};

// The elements that hold runs as one unit: a link, a bookmark's range, a
// content control, a field's result. An edit keeps every word on the side
// of each edge it stood on: one that would move words across an edge, or
// leave the element with no text, is refused by the element's name.
struct OOXMLContainerKind {
  enum class Holds {
    Wrapped,     // the runs are the element's children
    Range,       // the runs between the element and its end mark of the same id
    LinkedRuns,  // each run whose properties hold the element; neighbours with the same target are one
    Computed,    // a field's result, which is never edited (its own refusal names the field)
  };
  OOXMLText Part;
  std::string_view Element;
  std::string_view Name;
  Holds How;
};
inline constexpr OOXMLContainerKind kOOXMLContainers[] = {
    {OOXMLText::Document, "hyperlink", "a hyperlink (w:hyperlink)", OOXMLContainerKind::Holds::Wrapped},
    {OOXMLText::Document, "smartTag", "a smart tag (w:smartTag)", OOXMLContainerKind::Holds::Wrapped},
    {OOXMLText::Document, "customXml", "a custom XML element (w:customXml)", OOXMLContainerKind::Holds::Wrapped},
    {OOXMLText::Document, "sdt", "a content control (w:sdt)", OOXMLContainerKind::Holds::Wrapped},
    {OOXMLText::Document, "dir", "a text direction (w:dir)", OOXMLContainerKind::Holds::Wrapped},
    {OOXMLText::Document, "bdo", "a direction override (w:bdo)", OOXMLContainerKind::Holds::Wrapped},
    {OOXMLText::Document, "bookmarkStart", "a bookmark (w:bookmarkStart)", OOXMLContainerKind::Holds::Range},
    {OOXMLText::Document, "fldChar", "a field's result (w:fldChar)", OOXMLContainerKind::Holds::Computed},
    {OOXMLText::Document, "fldSimple", "a field's result (w:fldSimple)", OOXMLContainerKind::Holds::Computed},
    {OOXMLText::Slide, "hlinkClick", "a link (a:hlinkClick)", OOXMLContainerKind::Holds::LinkedRuns},
    {OOXMLText::Slide, "fld", "a slide field (a:fld)", OOXMLContainerKind::Holds::Computed},
};

// One container met in a part.
struct OOXMLContainer {
  std::size_t Kind = 0;  // into kOOXMLContainers
  std::string Detail;    // its name or tag, for a refusal
  std::string Key;       // what makes neighbouring linked runs one link (their target)
  std::size_t Binding = 0;  // a content control's data binding (1-based into the map's), 0 for none
  std::size_t Size = 0;     // the bytes of shown text it holds
};

// A content control's data binding (w:dataBinding): a word processor shows
// the control with the value the XPath selects in the store, not with the
// text written in the control.
struct OOXMLBinding {
  std::string XPath, Store, Prefixes;
};

// An element that stands at one place of a paragraph's shown text and
// shows none of it: a note's reference, an inline picture, a comment's
// bounds (each kept where it stands by an edit around it), or a tracked
// deletion or a field with no result (which an edit cannot pass over).
struct OOXMLMark {
  std::size_t At = 0;  // its place in the paragraph's text
  std::string What;
  bool Fixed = false;
  std::size_t Segment = 0;  // how many of the paragraph's segments come before it
  // Where it stands in the text and what it is; its segment count depends
  // on how the runs around it are cut.
  bool operator==(const OOXMLMark& o) const { return At == o.At && What == o.What && Fixed == o.Fixed; }
};

struct OOXMLParagraph {
  std::vector<OOXMLSegment> Segments;
  std::vector<OOXMLMark> Marks;
  std::vector<OOXMLShown::Alternative> Path;
  std::string Text;
  [[nodiscard]] bool Shown() const {
    return std::all_of(Path.begin(), Path.end(), [](const OOXMLShown::Alternative& a) { return a.Chosen; });
  }
};

// The shown text of a part: its paragraphs in the order they open (a text
// box's after the paragraph that anchors it), every alternative's included.
// Segment offsets are those of the part as read: edits wait in Pending
// (start -> end and the bytes that replace them, never overlapping) until
// the plan writes the part, so no edit copies the whole part.
// Which paragraphs hold each 4-byte piece of text, so that finding a text
// costs what the paragraphs holding its rarest piece cost, not a walk of
// every paragraph before its first occurrence. Pieces are hashed into
// buckets; a bucket's paragraphs are candidates, each searched in full.
// Paragraphs whose text an edit changed are listed again under the pieces
// of their new text (stale entries only cost a search).
class OOXMLTextIndex {
 public:
  static constexpr std::size_t kPiece = 4;

  [[nodiscard]] bool Built() const { return !offsets_.empty(); }

  void Build(const std::vector<OOXMLParagraph>& paras) {
    std::vector<std::uint32_t> count(kBuckets + 1, 0), last(kBuckets, kNone);
    eachBucket(paras, [&](std::uint32_t b, std::uint32_t) { ++count[b + 1]; }, last);
    for (std::size_t b = 0; b < kBuckets; ++b) count[b + 1] += count[b];
    entries_.resize(count[kBuckets]);
    std::fill(last.begin(), last.end(), kNone);
    std::vector<std::uint32_t> fill(count.begin(), count.end() - 1);
    eachBucket(paras, [&](std::uint32_t b, std::uint32_t p) { entries_[fill[b]++] = p; }, last);
    offsets_ = std::move(count);
    added_.clear();
  }

  // The paragraph's text is now `text`, whose bytes [at, at + length) an
  // edit wrote: the pieces new to it are those reaching into them or
  // across where old bytes left.
  void Changed(std::size_t paragraph, std::string_view text, std::size_t at, std::size_t length) {
    const auto p = static_cast<std::uint32_t>(paragraph);
    const std::size_t end = std::min(at + length, text.size() < kPiece ? 0 : text.size() - kPiece + 1);
    for (std::size_t i = at < kPiece - 1 ? 0 : at - (kPiece - 1); i < end; ++i) {
      std::vector<std::uint32_t>& list = added_[bucket(text.substr(i))];
      const auto at = std::lower_bound(list.begin(), list.end(), p);
      if (at == list.end() || *at != p) list.insert(at, p);
    }
  }

  // Calls `visit` with every paragraph that may hold `text` (at least
  // kPiece bytes), in order and each once, until it returns false.
  template <class Visit>
  void Candidates(std::string_view text, Visit visit) const {
    std::uint32_t best = 0;
    std::size_t fewest = SIZE_MAX;
    for (std::size_t i = 0; i + kPiece <= text.size(); ++i) {
      const std::uint32_t b = bucket(text.substr(i));
      const auto more = added_.find(b);
      const std::size_t n = offsets_[b + 1] - offsets_[b] + (more == added_.end() ? 0 : more->second.size());
      if (n < fewest) fewest = n, best = b;
    }
    const std::uint32_t* a = entries_.data() + offsets_[best];
    const std::uint32_t* const aEnd = entries_.data() + offsets_[best + 1];
    static const std::vector<std::uint32_t> none;
    const auto more = added_.find(best);
    const std::vector<std::uint32_t>& extra = more == added_.end() ? none : more->second;
    auto e = extra.begin();
    while (a != aEnd || e != extra.end()) {
      std::uint32_t p = 0;
      if (e == extra.end() || (a != aEnd && *a < *e)) {
        p = *a++;
      } else {
        p = *e++;
        if (a != aEnd && *a == p) ++a;
      }
      if (!visit(p)) return;
    }
  }

 private:
  static constexpr unsigned kBits = 17;
  static constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  static std::uint32_t bucket(std::string_view at) {
    std::uint32_t piece = 0;
    std::memcpy(&piece, at.data(), kPiece);
    return (piece * 2654435761U) >> (32 - kBits);
  }

  // Each paragraph once per bucket its pieces fall in.
  template <class Emit>
  static void eachBucket(const std::vector<OOXMLParagraph>& paras, Emit emit, std::vector<std::uint32_t>& last) {
    for (std::size_t pi = 0; pi < paras.size(); ++pi) {
      const std::string& t = paras[pi].Text;
      const auto p = static_cast<std::uint32_t>(pi);
      for (std::size_t i = 0; i + kPiece <= t.size(); ++i) {
        const std::uint32_t b = bucket(std::string_view(t).substr(i));
        if (last[b] == p) continue;
        last[b] = p;
        emit(b, p);
      }
    }
  }

  std::vector<std::uint32_t> offsets_;  // bucket -> its first entry; empty until built
  std::vector<std::uint32_t> entries_;  // paragraphs, bucket by bucket, each bucket's in order
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> added_;  // bucket -> edited paragraphs, in order
};

struct OOXMLTextMap {
  std::vector<OOXMLParagraph> Paragraphs;
  std::vector<OOXMLBinding> Bindings;
  std::vector<OOXMLContainer> Containers;
  std::set<std::size_t> EditedBindings;  // those an edit changed the text of
  bool Read = false;
  bool WellFormed = false;  // the whole part parsed
  std::map<std::size_t, std::pair<std::size_t, std::string>> Pending;
  // Built once searches have walked the text 8 times over, about what
  // building it costs, so a plan of a few operations never pays for it.
  OOXMLTextIndex Index;
  std::size_t Walked = 0, TextBytes = 0;
};

// Why a shown piece of a document cannot be rewritten.
constexpr std::string_view kFixedSymbol = "a symbol (w:sym), whose character is drawn from a symbol font";
constexpr std::string_view kFixedRuby = "a ruby's guide (w:rt), the reading printed over its base";
constexpr std::string_view kFixedInsertion = "a tracked insertion (w:ins), which a reviewer accepts or rejects";
constexpr std::string_view kFixedMove =
    "the new place of a tracked move (w:moveTo), which a reviewer accepts or rejects";

// One occurrence of the old text: its paragraph and where it starts in the
// paragraph's text.
struct OOXMLMatch {
  std::size_t Paragraph = 0, At = 0;
};

// The part with its pending edits written in; the map then no longer
// describes it.
[[nodiscard]] std::string ooxmlWithEdits(const std::string& xml, const OOXMLTextMap& map);
// The shown text of a part of `kind`, read once; Read is set, WellFormed
// when the whole part parsed.
[[nodiscard]] OOXMLTextMap ooxmlTextMap(std::string_view xml, OOXMLText kind);
// Every occurrence, or with `firstPlain` only those up to the first in a
// shown paragraph outside every alternative, which alone is then edited.
[[nodiscard]] std::vector<OOXMLMatch> ooxmlMatches(OOXMLTextMap& map, const std::string& old, bool firstPlain);

}  // namespace sellbox::docs::ooxmledit
