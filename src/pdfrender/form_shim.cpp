// The form module: the C interface of form_abi.h over the form library's
// field helpers. Built as a shared library of its own, linked against the
// shared C++ runtime the library needs, so that rendering does not need the
// form library, nor form edits the renderer.
#include "pdfrender/form_abi.h"

// The form library's headers ask which of its old pointer forms a caller
// still uses: none.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/Constants.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pdfrender/shim_guard.hpp"

// Hidden in the module, as everything but its C interface.
namespace sellbox_formshim {

using sellbox_shim::guarded;
using sellbox_shim::setError;

// The field's qualified name: the partial names of it and its ancestors,
// each trimmed as readers show them, joined by dots.
std::string qualifiedFieldName(QPDFFormFieldObjectHelper field) {
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  std::string out;
  std::set<QPDFObjGen> seen;
  for (QPDFFormFieldObjectHelper f = field; !f.isNull(); f = f.getParent()) {
    // A cycle of parents ends the walk.
    if (!seen.insert(f.getObjectHandle().getObjGen()).second) break;
    if (!f.getObjectHandle().hasKey("/T")) continue;
    const std::string part = trim(f.getPartialName());
    out = out.empty() ? part : part + "." + out;
  }
  return out;
}

struct FormFailure {
  int kind;
  std::string text;
};

// The appearance states a widget can show: the names of its normal
// appearances.
std::vector<std::string> widgetStates(QPDFObjectHandle widget) {
  std::vector<std::string> out;
  QPDFObjectHandle ap = widget.getKey("/AP");
  if (!ap.isDictionary()) return out;
  QPDFObjectHandle n = ap.getKey("/N");
  if (!n.isDictionary()) return out;
  for (const std::string& k : n.getKeys()) out.push_back(k.substr(1));
  return out;
}

// One record of the update: "<key> <length>\n<bytes>\n".
void appendRecord(std::string& out, const std::string& key, const std::string& bytes) {
  out += key + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

// An object as the update writes it again: streams with their data decoded
// where it can be, so that filters set on the data apply, and its length
// given directly.
std::string objectBody(QPDFObjectHandle obj) {
  if (!obj.isStream()) return obj.unparseResolved();
  QPDFObjectHandle dict = obj.getDict().shallowCopy();
  std::string data;
  try {
    auto buf = obj.getStreamData(qpdf_dl_generalized);
    data.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
    dict.removeKey("/Filter");
    dict.removeKey("/DecodeParms");
  } catch (const std::exception&) {
    auto buf = obj.getRawStreamData();
    data.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  }
  dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
  return dict.unparseResolved() + "\nstream\n" + data + "\nendstream";
}

// --- Variable text appearances -----------------------------------------------
// A text or choice field's widgets are drawn as the field declares: its
// font and colour from /DA (Helvetica when it gives none), its alignment
// (/Q), one line per line of a multiline value wrapped to the box, and a
// font size of 0 fitted to the box.

// Helvetica's advance widths of ASCII 32 to 126, in thousandths of the size.
constexpr short kHelveticaWidths[95] = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667, 611, 778,
    722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278,
    278, 278, 469, 556, 333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};

// The code points WinAnsiEncoding places at 0x80 to 0x9F (0: none).
constexpr char32_t kWinAnsiHigh[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

std::vector<char32_t> codePoints(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      if (i + k >= s.size()) break;
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The text in the single-byte WinAnsi codes the drawing font takes; a
// character it has no code for shows as "?" and is added to `unshown`
// (UTF-8, each character once) when that is given.
std::string winAnsi(const std::string& utf8, std::string* unshown = nullptr) {
  std::string out;
  for (char32_t c : codePoints(utf8)) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    char code = '?';
    for (int k = 0; k < 32; ++k) {
      if (kWinAnsiHigh[k] == c) code = static_cast<char>(0x80 + k);
    }
    if (code == '?' && unshown != nullptr) {
      std::string one;
      appendUTF8(one, c);
      if (unshown->find(one) == std::string::npos) *unshown += one;
    }
    out += code;
  }
  return out;
}

struct DrawFont {
  std::string Resource;      // its name in the appearance's resources
  QPDFObjectHandle Object;   // the font dictionary
  double Size = 0;           // 0: fitted to the box
  std::string Colour = "0 g";
  int FirstChar = 0;
  std::vector<double> Widths;  // from the font's /Widths, when it has them
  bool Fixed = false;          // Courier: every glyph 600
};

double glyphWidth(const DrawFont& f, unsigned char c) {
  if (!f.Widths.empty() && c >= f.FirstChar && c - f.FirstChar < static_cast<int>(f.Widths.size())) {
    return f.Widths[static_cast<std::size_t>(c - f.FirstChar)];
  }
  if (f.Fixed) return 600;
  if (c >= 32 && c <= 126) return kHelveticaWidths[c - 32];
  return 556;
}

double textWidth(const DrawFont& f, const std::string& bytes, double size) {
  double units = 0;
  for (char c : bytes) units += glyphWidth(f, static_cast<unsigned char>(c));
  return units * size / 1000.0;
}

// The font /DA names, found in the form's /DR; the standard Helvetica
// when /DA names none or the resources lack it or hold a composite font
// that single-byte codes cannot address. Text beyond ASCII (`beyondASCII`)
// is coded in WinAnsi, so a font of another encoding is then drawn through
// a WinAnsi twin of the same standard font, or Helvetica when it embeds its
// own.
// The fonts an edit added, by their resource name: made once a document, so
// that widgets drawn again share them.
using MadeFonts = std::map<std::string, QPDFObjectHandle>;

QPDFObjectHandle madeFont(QPDF& q, MadeFonts& made, const std::string& resource, const std::string& base) {
  auto [it, fresh] = made.try_emplace(resource);
  if (fresh) {
    it->second = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont " + base + " /Encoding /WinAnsiEncoding >>"));
  }
  return it->second;
}

DrawFont drawFont(QPDF& q, MadeFonts& made, QPDFFormFieldObjectHelper& field, QPDFObjectHandle widget,
                  bool beyondASCII) {
  DrawFont f;
  std::string da = widget.getKey("/DA").isString() ? widget.getKey("/DA").getUTF8Value() : field.getDefaultAppearance();
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < da.size();) {
    while (i < da.size() && std::isspace(static_cast<unsigned char>(da[i]))) ++i;
    const std::size_t start = i;
    while (i < da.size() && !std::isspace(static_cast<unsigned char>(da[i]))) ++i;
    if (i > start) tokens.push_back(da.substr(start, i - start));
  }
  std::string colour;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k] == "Tf" && k >= 2 && tokens[k - 2].starts_with("/")) {
      f.Resource = tokens[k - 2].substr(1);
      f.Size = std::atof(tokens[k - 1].c_str());
      // "Tf" took the two operands already added.
      for (int drop = 0; drop < 2 && !colour.empty(); ++drop) {
        const std::size_t cut = colour.find_last_of(' ', colour.size() - 2);
        colour.resize(cut == std::string::npos ? 0 : cut + 1);
      }
      continue;
    }
    colour += tokens[k] + " ";
  }
  if (!colour.empty()) f.Colour = colour.substr(0, colour.size() - 1);
  if (f.Size < 0) f.Size = 0;
  QPDFObjectHandle dr = field.getDefaultResources();
  QPDFObjectHandle fonts = dr.isDictionary() ? dr.getKey("/Font") : QPDFObjectHandle::newNull();
  QPDFObjectHandle font =
      !f.Resource.empty() && fonts.isDictionary() ? fonts.getKey("/" + f.Resource) : QPDFObjectHandle::newNull();
  const std::string subtype = font.isDictionary() && font.getKey("/Subtype").isName() ? font.getKey("/Subtype").getName() : "";
  QPDFObjectHandle encoding = font.isDictionary() ? font.getKey("/Encoding") : QPDFObjectHandle::newNull();
  const bool winAnsiCoded = encoding.isName() && encoding.getName() == "/WinAnsiEncoding";
  const std::string base = font.isDictionary() && font.getKey("/BaseFont").isName() ? font.getKey("/BaseFont").getName() : "";
  if (font.isDictionary() && subtype == "/Type1" && beyondASCII && !winAnsiCoded && !font.hasKey("/FontDescriptor") &&
      !base.empty() && base.find("Symbol") == std::string::npos && base.find("Dingbats") == std::string::npos) {
    f.Resource = "Sb" + base.substr(1);
    f.Fixed = base.find("Courier") != std::string::npos;
    f.Object = madeFont(q, made, f.Resource, base);
    return f;
  }
  if (font.isDictionary() && subtype != "/Type0" && subtype != "/Type3" && (winAnsiCoded || !beyondASCII)) {
    f.Object = font;
    QPDFObjectHandle widths = font.getKey("/Widths");
    if (widths.isArray() && font.getKey("/FirstChar").isInteger()) {
      f.FirstChar = font.getKey("/FirstChar").getIntValueAsInt();
      for (auto& w : widths.getArrayAsVector()) f.Widths.push_back(w.isNumber() ? w.getNumericValue() : 0);
    }
    f.Fixed = base.find("Courier") != std::string::npos;
    return f;
  }
  f.Resource = "SbHelv";
  f.Object = madeFont(q, made, f.Resource, "/Helvetica");
  return f;
}

// A PDF literal of single-byte codes.
std::string pdfLiteral(const std::string& bytes) {
  std::string out = "(";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 32 || c > 126) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + ")";
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// The value's lines: split at its line breaks and wrapped at spaces (a word
// wider than the box at its characters) to `width`.
std::vector<std::string> wrapLines(const DrawFont& f, const std::string& bytes, double size, double width) {
  std::vector<std::string> out;
  std::vector<std::string> paragraphs;
  std::string cur;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      paragraphs.push_back(cur);
      cur.clear();
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      cur += bytes[i];
    }
  }
  paragraphs.push_back(cur);
  for (const std::string& p : paragraphs) {
    std::string line;
    std::size_t i = 0;
    while (i <= p.size()) {
      std::size_t end = p.find(' ', i);
      if (end == std::string::npos) end = p.size();
      std::string word = p.substr(i, end - i);
      const std::string joined = line.empty() ? word : line + " " + word;
      if (textWidth(f, joined, size) <= width || line.empty()) {
        line = joined;
      } else {
        out.push_back(line);
        line = word;
      }
      // A word alone wider than the box breaks where it must.
      while (textWidth(f, line, size) > width && line.size() > 1) {
        std::size_t cut = line.size() - 1;
        while (cut > 1 && textWidth(f, line.substr(0, cut), size) > width) --cut;
        out.push_back(line.substr(0, cut));
        line = line.substr(cut);
      }
      i = end + 1;
    }
    out.push_back(line);
  }
  return out;
}

constexpr double kPadding = 2;
constexpr double kLeading = 1.15;
constexpr double kAscent = 0.85;
constexpr double kDescent = 0.22;

// Whether an appearance's dictionary draws in the widget's box unmoved:
// a /BBox of 0 0 w h and no /Matrix but the identity.
bool ownBox(QPDFObjectHandle dict, double w, double h) {
  QPDFObjectHandle bbox = dict.getKey("/BBox");
  if (!bbox.isRectangle()) return false;
  const QPDFObjectHandle::Rectangle b = bbox.getArrayAsRectangle();
  auto near = [](double x, double y) { return std::abs(x - y) < 0.5; };
  if (!near(b.llx, 0) || !near(b.lly, 0) || !near(b.urx, w) || !near(b.ury, h)) return false;
  QPDFObjectHandle m = dict.getKey("/Matrix");
  if (m.isNull()) return true;
  if (!m.isMatrix()) return false;
  const QPDFObjectHandle::Matrix x = m.getArrayAsMatrix();
  return near(x.a, 1) && near(x.b, 0) && near(x.c, 0) && near(x.d, 1) && near(x.e, 0) && near(x.f, 0);
}

// What a document's edits share: the fonts they added, and the number of
// objects it had when read (objects past it were made by these edits).
struct Drawing {
  MadeFonts Fonts;
  size_t Before = 0;
};

// The appearance stream of one widget showing `lines` (single-byte codes),
// `highlight` the index of a list box's chosen line (-1 none); `comb` the
// cells of a comb field (0 none), one character drawn centred in each.
void drawWidget(QPDF& q, Drawing& drawing, QPDFFormFieldObjectHelper& field, QPDFObjectHandle widget,
                std::vector<std::string> lines, bool multiline, int highlight, int comb) {
  QPDFObjectHandle::Rectangle r = QPDFAnnotationObjectHelper(widget).getRect();
  const double w = std::abs(r.urx - r.llx), h = std::abs(r.ury - r.lly);
  const bool beyondASCII = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return std::any_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  });
  DrawFont font = drawFont(q, drawing.Fonts, field, widget, beyondASCII);
  const double boxW = std::max(1.0, w - 2 * kPadding), boxH = std::max(1.0, h - 2 * kPadding);
  double size = font.Size;
  if (!multiline) {
    const std::string one = lines.empty() ? std::string() : lines.front();
    lines = {one};
    if (size == 0 && comb > 0) {
      // The widest character fits its cell.
      double widest = 0;
      for (char c : one) widest = std::max(widest, glyphWidth(font, static_cast<unsigned char>(c)));
      size = std::min(12.0, boxH / (kAscent + kDescent));
      const double cell = w / comb - 1;
      if (widest > 0 && widest * size / 1000 > cell) size = std::max(cell, 1.0) * 1000 / widest;
      size = std::max(std::floor(size * 100) / 100, 2.0);
    } else if (size == 0) {
      size = std::min(12.0, boxH / (kAscent + kDescent));
      const double tw = textWidth(font, one, size);
      if (tw > boxW) size *= boxW / tw;
      // Written with two decimals: rounded down, so it still fits.
      size = std::max(std::floor(size * 100) / 100, 2.0);
    }
  } else {
    std::string joined;
    for (std::size_t k = 0; k < lines.size(); ++k) joined += (k ? "\n" : "") + lines[k];
    auto fits = [&](double s) {
      const auto n = static_cast<double>(wrapLines(font, joined, s, boxW).size());
      return s * (kAscent + kDescent) + (n - 1) * s * kLeading <= boxH;
    };
    if (size == 0) {
      size = 12;
      while (size > 4 && !fits(size)) size -= 0.5;
    }
    if (highlight < 0) lines = wrapLines(font, joined, size, boxW);
  }
  const int q2 = field.getQuadding();
  std::string body = "/Tx BMC\nq\n" + number(kPadding) + " " + number(kPadding) + " " + number(boxW) + " " +
                     number(boxH) + " re W n\n";
  std::vector<double> baselines;
  if (!multiline) {
    baselines.push_back((h - size) / 2 + kDescent * size);
  } else {
    // A list box keeps its chosen line in view.
    const int visible = std::max(1, static_cast<int>((boxH - size * (kAscent + kDescent)) / (size * kLeading)) + 1);
    if (highlight >= visible) lines.erase(lines.begin(), lines.begin() + (highlight - visible + 1)), highlight = visible - 1;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      baselines.push_back(h - kPadding - kAscent * size - static_cast<double>(k) * size * kLeading);
    }
  }
  if (highlight >= 0 && highlight < static_cast<int>(baselines.size())) {
    const double y = baselines[static_cast<std::size_t>(highlight)] - kDescent * size;
    body += "0.6 0.75 0.85 rg " + number(kPadding) + " " + number(y) + " " + number(boxW) + " " +
            number(size * kLeading) + " re f\n";
  }
  body += "BT\n/" + font.Resource + " " + number(size) + " Tf " + font.Colour + "\n";
  if (comb > 0 && !multiline) {
    // A comb field spreads its value over the cells the box is divided in,
    // from the first, the middle or the last cell as it is aligned.
    const std::string& one = lines.front();
    const double cell = w / comb;
    const int n = static_cast<int>(one.size());
    const int start = q2 == 1 ? std::max(0, (comb - n) / 2) : q2 == 2 ? std::max(0, comb - n) : 0;
    for (int k = 0; k < n; ++k) {
      const double gw = glyphWidth(font, static_cast<unsigned char>(one[static_cast<std::size_t>(k)])) * size / 1000;
      const double x = (start + k) * cell + (cell - gw) / 2;
      body += "1 0 0 1 " + number(x) + " " + number(baselines[0]) + " Tm " +
              pdfLiteral(one.substr(static_cast<std::size_t>(k), 1)) + " Tj\n";
    }
    lines.clear();
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const double tw = textWidth(font, lines[k], size);
    double x = kPadding;
    if (q2 == 1) x = (w - tw) / 2;
    if (q2 == 2) x = w - kPadding - tw;
    body += "1 0 0 1 " + number(x) + " " + number(baselines[k]) + " Tm " + pdfLiteral(lines[k]) + " Tj\n";
  }
  body += "ET\nQ\nEMC";
  // An appearance already drawn in the widget's own box keeps what it draws
  // around the value (a background, a border): only its marked text is
  // replaced.
  std::string content = body + "\n";
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  QPDFObjectHandle ap = widget.getKey("/AP");
  QPDFObjectHandle old = ap.isDictionary() ? ap.getKey("/N") : QPDFObjectHandle::newNull();
  if (old.isStream() && ownBox(old.getDict(), w, h)) {
    std::string data;
    try {
      auto buf = old.getStreamData(qpdf_dl_generalized);
      data.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
    } catch (const std::exception&) {
      data.clear();
    }
    const std::size_t start = data.find("/Tx BMC");
    const std::size_t end = start == std::string::npos ? start : data.find("EMC", start);
    if (end != std::string::npos) {
      content = data.substr(0, start) + body + data.substr(end + 3);
      QPDFObjectHandle had = old.getDict().getKey("/Resources");
      if (had.isDictionary()) resources = had.shallowCopy();
    }
  }
  // A widget drawn before by these edits keeps its stream, drawn anew, so a
  // field set twice leaves no stream that nothing shows.
  QPDFObjectHandle stream;
  if (old.isStream() && old.isIndirect() && static_cast<size_t>(old.getObjectID()) > drawing.Before) {
    stream = old;
    stream.replaceStreamData(content, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  } else {
    stream = QPDFObjectHandle::newStream(&q, content);
  }
  QPDFObjectHandle dict = stream.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  dict.replaceKey("/BBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, w, h)));
  QPDFObjectHandle fonts =
      resources.getKey("/Font").isDictionary() ? resources.getKey("/Font").shallowCopy() : QPDFObjectHandle::newDictionary();
  fonts.replaceKey("/" + font.Resource, font.Object);
  resources.replaceKey("/Font", fonts);
  dict.replaceKey("/Resources", resources);
  QPDFObjectHandle drawn = QPDFObjectHandle::newDictionary();
  drawn.replaceKey("/N", stream);
  widget.replaceKey("/AP", drawn);
}

// A choice field's option: the string its value takes (the export value,
// in the bytes the file holds), that string as UTF-8, and the name shown.
struct ChoiceOption {
  QPDFObjectHandle Export;
  std::string Value;
  std::string Shown;
};

std::vector<ChoiceOption> choiceOptions(QPDFFormFieldObjectHelper& field) {
  std::vector<ChoiceOption> out;
  QPDFObjectHandle opt = field.getInheritableFieldValue("/Opt");
  if (!opt.isArray()) return out;
  for (auto& item : opt.getArrayAsVector()) {
    if (item.isString()) {
      out.push_back({item, item.getUTF8Value(), item.getUTF8Value()});
    } else if (item.isArray() && item.getArrayNItems() >= 2 && item.getArrayItem(0).isString() &&
               item.getArrayItem(1).isString()) {
      out.push_back({item.getArrayItem(0), item.getArrayItem(0).getUTF8Value(), item.getArrayItem(1).getUTF8Value()});
    }
  }
  return out;
}

}  // namespace sellbox_formshim

// One document read for edits: every edit of a plan is made on it, and one
// update then carries them all.
struct sellbox_form_doc {
  std::string Bytes;  // the reader reads from them in place
  QPDF Q;
  sellbox_formshim::Drawing Draw;
  std::unique_ptr<QPDFAcroFormDocumentHelper> Form;
  // The terminal fields and their qualified names, in the form's order, and
  // where each name stands in that list.
  std::vector<std::pair<std::string, QPDFFormFieldObjectHelper>> Fields;
  std::map<std::string, std::vector<size_t>> ByName;
  // Every object the edits changed, existing ones and new.
  std::map<QPDFObjGen, QPDFObjectHandle> Touched;

  void touch(QPDFObjectHandle h) {
    if (h.isIndirect()) Touched.emplace(h.getObjGen(), h);
  }
};

namespace sellbox_formshim {

void openForm(sellbox_form_doc& d, const char* data, size_t size) {
  d.Bytes.assign(data, size);
  d.Q.setSuppressWarnings(true);
  try {
    d.Q.processMemoryFile("pdf", d.Bytes.data(), d.Bytes.size());
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) throw FormFailure{SELLBOX_FORM_ENCRYPTED, e.what()};
    throw FormFailure{SELLBOX_FORM_DAMAGED, e.getMessageDetail()};
  }
  // An update would have to be encrypted with the file's key.
  if (d.Q.isEncrypted()) throw FormFailure{SELLBOX_FORM_ENCRYPTED, "encrypted"};
  // A file the reader had to repair has no cross-reference an update could
  // chain onto.
  if (d.Q.anyWarnings()) throw FormFailure{SELLBOX_FORM_DAMAGED, d.Q.getWarnings().front().getMessageDetail()};
  d.Draw.Before = d.Q.getObjectCount();
  d.Form = std::make_unique<QPDFAcroFormDocumentHelper>(d.Q);
  for (QPDFFormFieldObjectHelper& f : d.Form->getFormFields()) {
    std::string qualified = qualifiedFieldName(f);
    d.ByName[qualified].push_back(d.Fields.size());
    d.Fields.emplace_back(std::move(qualified), f);
  }
}

// Sets one field; the records "field" (its qualified name), "type" (/Tx,
// /Ch or /Btn), "value" (what /V now holds, as UTF-8) and, when its
// appearance could not draw some characters of the value, "unshown" (those
// characters, each once).
std::string setFormField(sellbox_form_doc& d, const std::string& name, const std::string& value) {
  QPDF& q = d.Q;
  QPDFAcroFormDocumentHelper& form = *d.Form;
  std::vector<QPDFFormFieldObjectHelper> chosen;
  if (auto it = d.ByName.find(name); it != d.ByName.end()) {
    for (size_t k : it->second) chosen.push_back(d.Fields[k].second);
  } else {
    for (auto& [qualified, f] : d.Fields) {
      if (qualified.size() > name.size() && qualified.ends_with(name) &&
          qualified[qualified.size() - name.size() - 1] == '.') {
        chosen.push_back(f);
      }
    }
  }
  // Terminal fields of one qualified name are one field to every reader.
  std::set<std::string> names;
  for (auto& f : chosen) names.insert(qualifiedFieldName(f));
  if (names.empty()) throw FormFailure{SELLBOX_FORM_NOT_FOUND, ""};
  if (names.size() > 1) {
    std::string list;
    for (const std::string& n : names) list += n + "\n";
    throw FormFailure{SELLBOX_FORM_AMBIGUOUS, list};
  }
  auto touch = [&](QPDFObjectHandle h) { d.touch(h); };
  // The library takes the unnamed kids of a radio group for fields of their
  // own; the value lives on the nearest named one, with all their widgets.
  std::map<QPDFObjGen, std::pair<QPDFFormFieldObjectHelper, std::vector<QPDFAnnotationObjectHelper>>> holders;
  for (QPDFFormFieldObjectHelper& f : chosen) {
    QPDFFormFieldObjectHelper h = f;
    for (int depth = 0; depth < 64 && !h.getObjectHandle().hasKey("/T") && !h.getParent().isNull(); ++depth) {
      h = h.getParent();
    }
    auto& slot = holders.try_emplace(h.getObjectHandle().getObjGen(), h, std::vector<QPDFAnnotationObjectHelper>())
                     .first->second;
    for (auto& w : form.getAnnotationsForField(f)) slot.second.push_back(w);
  }
  std::string type, stored = value, unshown;
  for (auto& [og, held] : holders) {
    auto& [f, widgets] = held;
    QPDFObjectHandle oh = f.getObjectHandle();
    if (!oh.isIndirect()) throw FormFailure{1, "the field is not an indirect object"};
    type = f.getFieldType();
    if ((f.getFlags() & ff_all_read_only) != 0) throw FormFailure{SELLBOX_FORM_BAD_VALUE, "the field is read-only"};
    if (type == "/Sig") throw FormFailure{SELLBOX_FORM_BAD_VALUE, "a signature field takes no value"};
    if (type == "/Btn" && f.isPushbutton()) throw FormFailure{SELLBOX_FORM_BAD_VALUE, "a push button holds no value"};
    touch(oh);
    if (type == "/Btn") {
      std::set<std::string> states{"Off"};
      for (auto& w : widgets) {
        for (const std::string& s : widgetStates(w.getObjectHandle())) states.insert(s);
      }
      const std::string state = value.starts_with("/") ? value.substr(1) : value;
      if (!states.contains(state)) {
        std::string list;
        for (const std::string& s : states) list += s + "\n";
        throw FormFailure{SELLBOX_FORM_BAD_VALUE, list};
      }
      stored = state;
      oh.replaceKey("/V", QPDFObjectHandle::newName("/" + state));
      for (auto& w : widgets) {
        QPDFObjectHandle wh = w.getObjectHandle();
        const std::vector<std::string> own = widgetStates(wh);
        const bool shows = std::find(own.begin(), own.end(), state) != own.end();
        wh.replaceKey("/AS", QPDFObjectHandle::newName(shows ? "/" + state : std::string("/Off")));
        touch(wh);
      }
      continue;
    }
    const int flags = f.getFlags();
    std::string shown = value;
    std::vector<std::string> lines;
    bool multiline = false;
    int highlight = -1, comb = 0;
    // The value as /V holds it: an option's own string, else a text string.
    QPDFObjectHandle v = QPDFObjectHandle::newUnicodeString(value);
    if (f.isChoice()) {
      const auto options = choiceOptions(f);
      const bool combo = (flags & ff_ch_combo) != 0;
      // A value names an option by its export value or by the name shown.
      int pick = -1;
      for (std::size_t k = 0; k < options.size() && pick < 0; ++k) {
        if (options[k].Value == value) pick = static_cast<int>(k);
      }
      for (std::size_t k = 0; k < options.size() && pick < 0; ++k) {
        if (options[k].Shown == value) pick = static_cast<int>(k);
      }
      if (pick < 0 && !(combo && (flags & ff_ch_edit) != 0)) {
        std::string names;
        for (const auto& o : options) names += (names.empty() ? "" : ", ") + o.Shown;
        throw FormFailure{SELLBOX_FORM_BAD_VALUE, "the value \"" + value + "\" is none of its options (" + names + ")"};
      }
      if (pick >= 0) {
        ChoiceOption o = options[static_cast<std::size_t>(pick)];
        // Viewers match /V against the options byte for byte: it is written
        // in the bytes of the option, whatever encoding that uses.
        v = QPDFObjectHandle::newString(o.Export.getStringValue());
        stored = o.Value;
        shown = o.Shown;
      }
      if (combo) {
        lines = {winAnsi(shown, &unshown)};
      } else {
        multiline = true;
        for (const auto& o : options) lines.push_back(winAnsi(o.Shown, &unshown));
        highlight = pick;
        oh.replaceKey("/I", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{QPDFObjectHandle::newInteger(pick)}));
      }
    } else {
      const std::size_t length = codePoints(value).size();
      QPDFObjectHandle maxLen = f.getInheritableFieldValue("/MaxLen");
      const bool limited = maxLen.isInteger() && maxLen.getIntValueAsInt() >= 0;
      if (limited && length > static_cast<std::size_t>(maxLen.getIntValueAsInt())) {
        throw FormFailure{SELLBOX_FORM_BAD_VALUE, "the value is " + std::to_string(length) +
                                                      " characters long, past the field's /MaxLen of " +
                                                      std::to_string(maxLen.getIntValueAsInt())};
      }
      multiline = (flags & ff_tx_multiline) != 0;
      if ((flags & ff_tx_password) != 0) {
        shown = std::string(length, '*');
      } else if (limited && maxLen.getIntValueAsInt() > 0 && (flags & ff_tx_comb) != 0 &&
                 (flags & (ff_tx_multiline | ff_tx_file_select)) == 0) {
        comb = maxLen.getIntValueAsInt();
      }
      // A one-line field shows its line breaks as spaces.
      if (!multiline) std::replace_if(shown.begin(), shown.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      lines = {winAnsi(shown, &unshown)};
    }
    // Set directly: the library's setter writes every string anew as a text string.
    oh.replaceKey("/V", v);
    for (auto& w : widgets) {
      QPDFObjectHandle wh = w.getObjectHandle();
      drawWidget(q, d.Draw, f, wh, lines, multiline, highlight, comb);
      touch(wh);
    }
  }
  std::string out;
  appendRecord(out, "field", *names.begin());
  appendRecord(out, "type", type);
  appendRecord(out, "value", stored);
  if (!unshown.empty()) appendRecord(out, "unshown", unshown);
  return out;
}

// The form's /XFA: a stream holding the whole form, or an array of packet
// names and streams.
QPDFObjectHandle xfaOf(sellbox_form_doc& d) {
  QPDFObjectHandle acro = d.Q.getRoot().getKey("/AcroForm");
  return acro.isDictionary() ? acro.getKey("/XFA") : QPDFObjectHandle::newNull();
}

// The stream that holds the form's data: the "datasets" packet, or the one
// stream of the whole form; null when there is none.
QPDFObjectHandle xfaDataStream(sellbox_form_doc& d) {
  QPDFObjectHandle xfa = xfaOf(d);
  if (xfa.isStream()) return xfa;
  if (!xfa.isArray()) return QPDFObjectHandle::newNull();
  const int n = xfa.getArrayNItems();
  for (int k = 0; k + 1 < n; k += 2) {
    QPDFObjectHandle packet = xfa.getArrayItem(k);
    if (packet.isString() && packet.getUTF8Value() == "datasets" && xfa.getArrayItem(k + 1).isStream()) {
      return xfa.getArrayItem(k + 1);
    }
  }
  return QPDFObjectHandle::newNull();
}

std::string streamText(QPDFObjectHandle stream) {
  auto buf = stream.getStreamData(qpdf_dl_generalized);
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// The records of the update: the trailer's entries, then every object the
// edits changed or added.
std::string formUpdate(sellbox_form_doc& d) {
  // Objects the edits added take the next free numbers.
  for (size_t id = d.Draw.Before + 1; id <= d.Q.getObjectCount(); ++id) {
    d.touch(d.Q.getObjectByID(static_cast<int>(id), 0));
  }
  std::string out;
  QPDFObjectHandle trailer = d.Q.getTrailer();
  appendRecord(out, "size", trailer.getKey("/Size").unparse());
  appendRecord(out, "root", trailer.getKey("/Root").unparse());
  if (trailer.hasKey("/Info")) appendRecord(out, "info", trailer.getKey("/Info").unparse());
  if (trailer.hasKey("/ID")) appendRecord(out, "id", trailer.getKey("/ID").unparse());
  for (auto& [og, h] : d.Touched) {
    if (h.isNull()) continue;
    appendRecord(out, "obj " + std::to_string(og.getObj()) + " " + std::to_string(og.getGen()), objectBody(h));
  }
  return out;
}

// Hands `bytes` to the caller as a buffer it frees with sellbox_form_free.
int giveBuffer(const std::string& bytes, char** out, size_t* out_size, char* err, size_t cap) {
  char* buf = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (buf == nullptr) {
    setError(err, cap, "out of memory");
    return 1;
  }
  std::memcpy(buf, bytes.data(), bytes.size());
  buf[bytes.size()] = '\0';
  *out = buf;
  *out_size = bytes.size();
  return 0;
}

// Runs `body` at the C interface: a form failure gives its kind and text.
template <class F>
int formCall(char* err, size_t cap, F&& body) {
  return guarded(err, cap, 1, [&] {
    try {
      return body();
    } catch (const FormFailure& f) {
      setError(err, cap, f.text.c_str());
      return f.kind;
    }
  });
}

}  // namespace sellbox_formshim

using namespace sellbox_formshim;

extern "C" {

__attribute__((visibility("default"))) int sellbox_form_open(const char* data, size_t size, sellbox_form_doc** doc,
                                                              char* err, size_t cap) {
  return formCall(err, cap, [&] {
    auto d = std::make_unique<sellbox_form_doc>();
    openForm(*d, data, size);
    *doc = d.release();
    return 0;
  });
}

__attribute__((visibility("default"))) int sellbox_form_set(sellbox_form_doc* doc, const char* name,
                                                             const char* value, char** result, size_t* result_size,
                                                             char* err, size_t cap) {
  return formCall(err, cap, [&] { return giveBuffer(setFormField(*doc, name, value), result, result_size, err, cap); });
}

__attribute__((visibility("default"))) int sellbox_form_xfa(sellbox_form_doc* doc, int* kind, char** xml,
                                                             size_t* xml_size, char* err, size_t cap) {
  return formCall(err, cap, [&] {
    *xml = nullptr;
    *xml_size = 0;
    if (xfaOf(*doc).isNull()) {
      *kind = SELLBOX_FORM_XFA_NONE;
      return 0;
    }
    QPDFObjectHandle data = xfaDataStream(*doc);
    if (data.isNull()) {
      *kind = SELLBOX_FORM_XFA_NO_DATA;
      return 0;
    }
    *kind = SELLBOX_FORM_XFA_DATA;
    return giveBuffer(streamText(data), xml, xml_size, err, cap);
  });
}

__attribute__((visibility("default"))) int sellbox_form_set_xfa(sellbox_form_doc* doc, const char* xml,
                                                                 size_t xml_size, char* err, size_t cap) {
  return formCall(err, cap, [&] {
    QPDFObjectHandle data = xfaDataStream(*doc);
    if (data.isNull()) throw FormFailure{1, "the form has no XFA data"};
    data.replaceStreamData(std::string(xml, xml_size), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    doc->touch(data);
    return 0;
  });
}

__attribute__((visibility("default"))) int sellbox_form_drop_xfa(sellbox_form_doc* doc, char* err, size_t cap) {
  return formCall(err, cap, [&] {
    QPDFObjectHandle root = doc->Q.getRoot();
    QPDFObjectHandle acro = root.getKey("/AcroForm");
    if (acro.isDictionary() && acro.hasKey("/XFA")) {
      acro.removeKey("/XFA");
      doc->touch(acro.isIndirect() ? acro : root);
    }
    // A catalog that asks for the form to be laid out from its XFA.
    if (root.hasKey("/NeedsRendering")) {
      root.removeKey("/NeedsRendering");
      doc->touch(root);
    }
    return 0;
  });
}

__attribute__((visibility("default"))) int sellbox_form_update(sellbox_form_doc* doc, char** update,
                                                                size_t* update_size, char* err, size_t cap) {
  return formCall(err, cap, [&] { return giveBuffer(formUpdate(*doc), update, update_size, err, cap); });
}

__attribute__((visibility("default"))) void sellbox_form_close(sellbox_form_doc* doc) { delete doc; }

__attribute__((visibility("default"))) void sellbox_form_free(char* data) { std::free(data); }

}  // extern "C"
