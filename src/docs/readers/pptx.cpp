// The presentation reader: a PPTX deck's slides in the order the deck shows
// them (not the order of their part names), each slide's texts, chart titles
// and notes, and the counts inspection reports. A slide the deck lists but
// does not hold is named, not read.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "docs/budget.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/workbook/workbook.hpp"
#include "docs/package/xml.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

bool pptxIsSlidePart(const std::string& name) {
  return name.starts_with("ppt/slides/slide") && name.ends_with(".xml");
}

// The relationship id of a slide list entry: its r:id. The entry's own
// unprefixed id is a number, not a relationship.
std::string pptxRelationshipID(const std::vector<XMLAttr>& attrs) {
  for (const XMLAttr& a : attrs) {
    if (a.Local == "id" && !a.Prefix.empty()) return std::string(a.Value);
  }
  return {};
}

// The slides the presentation lists, in its order; nullopt when the package
// has no readable presentation part with relationships to resolve them.
std::optional<std::vector<std::string>> pptxListedSlides(const ZipArchive& zip,
                                                        std::vector<std::string>* missing = nullptr) {
  const auto presentation = readZipEntry(zip, "ppt/presentation.xml");
  const auto rels = readZipEntry(zip, "ppt/_rels/presentation.xml.rels");
  if (!presentation || !rels) return std::nullopt;
  std::vector<std::string> ids;
  bool inList = false;
  XMLHandlers list;
  list.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local == "sldIdLst") inList = true;
    if (inList && local == "sldId") ids.push_back(pptxRelationshipID(attrs));
    return true;
  };
  list.End = [&](std::string_view local) {
    if (local == "sldIdLst") inList = false;
    return true;
  };
  walkXML(*presentation, list);
  std::map<std::string, std::string> targets;
  XMLHandlers relations;
  relations.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local == "Relationship" && xmlAttr(attrs, "TargetMode") != "External") {
      targets.emplace(xmlAttr(attrs, "Id"), xmlAttr(attrs, "Target"));
    }
    return true;
  };
  walkXML(*rels, relations);
  // A slide is whatever part its relationship names, whatever it is called.
  const std::set<std::string_view> present(zip.Names().begin(), zip.Names().end());
  std::vector<std::string> slides;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    const auto t = targets.find(id);
    if (t == targets.end()) continue;
    std::string part = packagePartPath("ppt", t->second);
    if (!present.contains(part)) {
      if (missing) missing->push_back(part);
      continue;
    }
    if (!seen.insert(part).second) continue;
    slides.push_back(std::move(part));
  }
  return slides;
}

}  // namespace

std::vector<std::string> pptxMissingSlides(const ZipArchive& zip) {
  std::vector<std::string> missing;
  (void)pptxListedSlides(zip, &missing);
  return missing;
}

std::vector<std::string> pptxSlideParts(const ZipArchive& zip) {
  if (auto listed = pptxListedSlides(zip)) return std::move(*listed);
  std::vector<std::string> slides;
  for (const std::string& name : zip.Names()) {
    if (pptxIsSlidePart(name)) slides.push_back(name);
  }
  std::stable_sort(slides.begin(), slides.end(),
                   [](const std::string& a, const std::string& b) { return slideNumber(a) < slideNumber(b); });
  return slides;
}


int slideNumber(std::string_view partName) {
  const std::size_t slash = partName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? partName : partName.substr(slash + 1);
  if (base.starts_with("slide")) base.remove_prefix(5);
  if (base.ends_with(".xml")) base.remove_suffix(4);
  if (base.empty() || base.size() > 9) return 0;
  int n = 0;
  std::size_t i = 0;
  if (base[0] == '+' || base[0] == '-') i = 1;
  if (i == base.size()) return 0;
  for (; i < base.size(); ++i) {
    if (!strutil::IsASCIIDigit(base[i])) return 0;
    n = n * 10 + (base[i] - '0');
  }
  return base[0] == '-' ? -n : n;
}

std::vector<std::string> parsePPTXSlideTexts(std::string_view slide) {
  // Paragraphs open in the walk (a slide nests none; one that would is a
  // block of its own after the paragraph holding it): the text of each, and
  // the blocks of those closed inside it.
  struct OpenPara {
    std::string Text;
    std::vector<std::string> After;
  };
  std::vector<OpenPara> paras;
  std::vector<std::string> out;
  OOXMLShown shown(OOXMLText::Slide);
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    std::string_view stands;
    if (!shown.Start(local, attrs, &stands)) return true;
    if (local == "p") {
      // Only what is kept is charged: the open paragraphs are as many as
      // the part's nesting allows.
      paras.emplace_back();
    } else if (!stands.empty() && !paras.empty()) {
      paras.back().Text.append(stands);
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    shown.Text(text);
    if (!shown.InText()) return true;
    if (!paras.empty()) {
      paras.back().Text.append(text);
      return true;
    }
    // A text written outside any paragraph stands on its own line.
    std::string t = trimSpace(text);
    if (t.empty()) return true;
    if (!chargeDocumentText(t.size())) return false;
    out.push_back(std::move(t));
    return true;
  };
  h.End = [&](std::string_view local) {
    if (!shown.End(local) || local != "p" || paras.empty()) return true;
    OpenPara p = std::move(paras.back());
    paras.pop_back();
    std::vector<std::string> blocks;
    blocks.push_back(trimSpace(p.Text));
    for (auto& b : p.After) blocks.push_back(std::move(b));
    for (auto& b : blocks) {
      if (b.empty()) continue;
      if (!paras.empty()) {
        paras.back().After.push_back(std::move(b));
        continue;
      }
      if (!chargeDocumentText(b.size())) return false;
      out.push_back(std::move(b));
    }
    return true;
  };
  walkXML(slide, h);
  return out;
}

namespace {

struct PPTXRelationship {
  std::string Type, Target;  // the target as a package entry name
};

// The internal relationships of `part` (from its _rels part), by id.
std::map<std::string, PPTXRelationship, std::less<>> pptxPartRelationships(const ZipArchive& zip,
                                                                           std::string_view part) {
  std::map<std::string, PPTXRelationship, std::less<>> out;
  const std::size_t slash = part.rfind('/');
  const std::string folder(slash == std::string_view::npos ? std::string_view{} : part.substr(0, slash));
  const std::string base(slash == std::string_view::npos ? part : part.substr(slash + 1));
  const auto rels = readZipEntry(zip, (folder.empty() ? "" : folder + "/") + "_rels/" + base + ".rels");
  if (!rels) return out;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local != "Relationship" || xmlAttr(attrs, "TargetMode") == "External") return true;
    const std::string target = xmlAttr(attrs, "Target");
    out.emplace(xmlAttr(attrs, "Id"),
                PPTXRelationship{xmlAttr(attrs, "Type"),
                                 packagePartPath("", target.starts_with('/') ? target : folder + "/" + target)});
    return true;
  };
  walkXML(*rels, h);
  return out;
}

// What a slide draws besides its own shapes' text: its diagrams (by the
// relationship of their data part) and charts, in the slide's order, and
// whether the deck hides it.
struct PPTXSlideFrames {
  std::vector<std::string> Diagrams, Charts;
  bool Hidden = false;
};

PPTXSlideFrames pptxSlideFrames(std::string_view slide) {
  PPTXSlideFrames out;
  std::set<std::string> seen;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local == "sld") {
      const std::string show = xmlAttr(attrs, "show");
      out.Hidden = show == "0" || show == "false";
    } else if (local == "relIds") {
      // A diagram's data part, named by its r:dm.
      if (std::string id = xmlAttr(attrs, "dm"); !id.empty() && seen.insert(id).second) {
        out.Diagrams.push_back(std::move(id));
      }
    } else if (local == "chart") {
      if (std::string id = pptxRelationshipID(attrs); !id.empty() && seen.insert(id).second) {
        out.Charts.push_back(std::move(id));
      }
    }
    return true;
  };
  walkXML(slide, h);
  return out;
}

// The diagram part a data part's extension names as its drawing (the
// relationship id of the slide that holds both), empty when it names none.
std::string pptxDiagramDrawingID(std::string_view data) {
  std::string id;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local != "dataModelExt") return true;
    id = xmlAttr(attrs, "relId");
    return id.empty();
  };
  walkXML(data, h);
  return id;
}

}  // namespace

std::vector<std::string> pptxChartTitles(std::string_view chart) {
  std::vector<std::string> out;
  int inTitle = 0;
  bool inValue = false, inPara = false;
  std::string para, value;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>&) {
    if (local == "title") ++inTitle;
    if (inTitle == 0) return true;
    if (local == "p") {
      inPara = true;
      para.clear();
    } else if (local == "v") {
      inValue = true;
      value.clear();
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    if (inTitle == 0) return true;
    if (inValue) {
      value.append(text);
    } else if (inPara) {
      para.append(text);
    }
    return true;
  };
  auto keep = [&](std::string& text) {
    std::string t = trimSpace(text);
    text.clear();
    if (t.empty()) return true;
    if (!chargeDocumentText(t.size())) return false;
    out.push_back(std::move(t));
    return true;
  };
  h.End = [&](std::string_view local) {
    if (inTitle == 0) return true;
    if (local == "title") {
      --inTitle;
    } else if (local == "p" && inPara) {
      inPara = false;
      return keep(para);
    } else if (local == "v" && inValue) {
      inValue = false;
      return keep(value);
    }
    return true;
  };
  walkXML(chart, h);
  return out;
}

namespace {
// The paragraphs of a notes page's body placeholder: the speaker notes,
// without the slide picture, number, header or footer the page also holds.
std::vector<std::string> pptxNotesTexts(std::string_view notes) {
  std::vector<std::string> out, shape;
  std::string para;
  int inShape = 0;
  bool body = false, inPara = false;
  OOXMLShown shown(OOXMLText::Slide);
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    std::string_view stands;
    if (!shown.Start(local, attrs, &stands)) return true;
    if (local == "sp") {
      if (inShape++ == 0) {
        body = false;
        shape.clear();
      }
    } else if (local == "ph" && inShape > 0) {
      body = body || xmlAttr(attrs, "type") == "body";
    } else if (local == "p" && inShape > 0) {
      inPara = true;
      para.clear();
    } else if (inPara && !stands.empty()) {
      para.append(stands);
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    shown.Text(text);
    if (inPara && shown.InText()) para.append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (!shown.End(local)) return true;
    if (local == "p" && inPara) {
      inPara = false;
      if (std::string t = trimSpace(para); !t.empty()) shape.push_back(std::move(t));
    } else if (local == "sp" && inShape > 0 && --inShape == 0 && body) {
      for (auto& t : shape) {
        if (!chargeDocumentText(t.size())) return false;
        out.push_back(std::move(t));
      }
    }
    return true;
  };
  walkXML(notes, h);
  return out;
}

}  // namespace

std::vector<PPTXSlide> readPPTXSlides(const ZipArchive& zip) {
  std::vector<PPTXSlide> out;
  for (const std::string& name : pptxSlideParts(zip)) {
    PPTXSlide slide;
    slide.Part = name;
    auto part = readZipEntry(zip, name);
    if (!part) {
      out.push_back(std::move(slide));
      continue;
    }
    slide.Texts = parsePPTXSlideTexts(*part);
    const PPTXSlideFrames frames = pptxSlideFrames(*part);
    slide.Hidden = frames.Hidden;
    slide.DiagramCount = static_cast<int>(frames.Diagrams.size());
    slide.ChartCount = static_cast<int>(frames.Charts.size());
    const auto rels = pptxPartRelationships(zip, name);
    for (const auto& [id, rel] : rels) {
      if (!rel.Type.ends_with("/notesSlide")) continue;
      if (const auto notes = readZipEntry(zip, rel.Target)) {
        slide.Notes = pptxNotesTexts(*notes);
      } else {
        slide.PassedOver.push_back("speaker notes " + rel.Target + " (its part is not in the package)");
      }
      break;
    }
    if (!frames.Diagrams.empty() || !frames.Charts.empty()) {
      auto target = [&](const std::string& id) -> std::string {
        const auto it = rels.find(id);
        return it == rels.end() ? std::string() : it->second.Target;
      };
      auto append = [&](std::vector<std::string>&& texts) {
        for (auto& t : texts) slide.Texts.push_back(std::move(t));
      };
      // A diagram shows what its drawing part draws; a deck saved without
      // one keeps the text in the diagram's data.
      for (const std::string& id : frames.Diagrams) {
        const std::string dataPart = target(id);
        const auto data = readZipEntry(zip, dataPart);
        if (data) {
          const std::string drawingPart = target(pptxDiagramDrawingID(*data));
          if (const auto drawing = readZipEntry(zip, drawingPart)) {
            std::vector<std::string> drawn = parsePPTXSlideTexts(*drawing);
            if (!drawn.empty()) {
              append(std::move(drawn));
              continue;
            }
          }
          append(parsePPTXSlideTexts(*data));
          continue;
        }
        slide.PassedOver.push_back("diagram " + (dataPart.empty() ? "relationship " + id : dataPart) +
                                   " (its part is not in the package)");
      }
      for (const std::string& id : frames.Charts) {
        const std::string chartPart = target(id);
        if (const auto chart = readZipEntry(zip, chartPart)) {
          append(pptxChartTitles(*chart));
          continue;
        }
        slide.PassedOver.push_back("chart " + (chartPart.empty() ? "relationship " + id : chartPart) +
                                   " (its part is not in the package)");
      }
    }
    // What a spent budget left is refused anyway: no copies of it.
    if (documentBudgetSpent()) return {};
    out.push_back(std::move(slide));
  }
  return out;
}

ParsedDocument parsePPTX(std::string_view bytes) {
  ParsedDocument doc;
  auto zip = ZipArchive::Open(bytes);
  if (!zip) return doc;
  int number = 0;
  for (PPTXSlide& slide : readPPTXSlides(*zip)) {
    ++number;
    if (slide.Texts.empty() && slide.Notes.empty()) continue;
    // Named by the deck's number, as inspect counts the slides; a slide
    // whose only text is its notes is titled by them.
    const std::string& title = slide.Texts.empty() ? slide.Notes.front() : slide.Texts.front();
    doc.Headings.push_back({"h" + std::to_string(number), 1, title, static_cast<int>(doc.Lines.size()) + 1});
    doc.SlideNumbers.push_back(number);
    if (slide.Hidden) doc.HiddenSlides.push_back(number);
    for (auto& t : slide.Texts) doc.Lines.push_back(std::move(t));
    if (!slide.Notes.empty()) {
      doc.Lines.push_back(std::string(kPPTXNotesLabel));
      for (auto& t : slide.Notes) doc.Lines.push_back(std::move(t));
    }
  }
  doc.Text = joinLines(doc.Lines);
  return doc;
}

PPTXInfo inspectPPTXPackage(std::string_view bytes) {
  PPTXInfo info;
  auto zip = ZipArchive::Open(bytes);
  if (!zip) return info;
  for (const std::string& name : zip->Names()) {
    if (!pptxIsSlidePart(name) && name.starts_with("ppt/media/")) ++info.ImageCount;
  }
  const std::vector<PPTXSlide> slides = readPPTXSlides(*zip);
  info.SlideCount = static_cast<int>(slides.size());
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const PPTXSlide& slide = slides[i];
    const int count = static_cast<int>(slide.Texts.size());
    info.TextLineCount += count;
    if (count > 0) ++info.TextSlideCount;
    info.DiagramCount += slide.DiagramCount;
    info.ChartCount += slide.ChartCount;
    const int number = static_cast<int>(i) + 1;
    if (slide.Hidden) info.HiddenSlides.push_back(number);
    for (const std::string& what : slide.PassedOver) {
      info.PassedOver.push_back("slide " + std::to_string(number) + ": " + what);
    }
  }
  info.HasText = info.TextLineCount > 0;
  // Content passed over is not read, whatever else is.
  info.NeedsOCR =
      (info.SlideCount > 0 && info.TextLineCount == 0 && info.ImageCount > 0) || !info.PassedOver.empty();
  return info;
}

}  // namespace sellbox::docs
