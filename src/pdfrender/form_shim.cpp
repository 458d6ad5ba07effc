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
#include <qpdf/QPDFFormFieldObjectHelper.hh>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pdfrender/shim_guard.hpp"

namespace {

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

std::string setFormField(const char* data, size_t size, const std::string& name, const std::string& value) {
  QPDF q;
  q.setSuppressWarnings(true);
  try {
    q.processMemoryFile("pdf", data, size);
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) throw FormFailure{SELLBOX_FORM_ENCRYPTED, e.what()};
    throw FormFailure{SELLBOX_FORM_DAMAGED, e.getMessageDetail()};
  }
  // An update would have to be encrypted with the file's key.
  if (q.isEncrypted()) throw FormFailure{SELLBOX_FORM_ENCRYPTED, "encrypted"};
  // A file the reader had to repair has no cross-reference an update could
  // chain onto.
  if (q.anyWarnings()) throw FormFailure{SELLBOX_FORM_DAMAGED, q.getWarnings().front().getMessageDetail()};
  const size_t before = q.getObjectCount();
  QPDFAcroFormDocumentHelper form(q);
  std::vector<QPDFFormFieldObjectHelper> exact, partial;
  for (QPDFFormFieldObjectHelper& f : form.getFormFields()) {
    const std::string qualified = qualifiedFieldName(f);
    if (qualified == name) {
      exact.push_back(f);
    } else if (qualified.size() > name.size() && qualified.ends_with(name) &&
               qualified[qualified.size() - name.size() - 1] == '.') {
      partial.push_back(f);
    }
  }
  // Terminal fields of one qualified name are one field to every reader.
  std::vector<QPDFFormFieldObjectHelper>& chosen = exact.empty() ? partial : exact;
  std::set<std::string> names;
  for (auto& f : chosen) names.insert(qualifiedFieldName(f));
  if (names.empty()) throw FormFailure{SELLBOX_FORM_NOT_FOUND, ""};
  if (names.size() > 1) {
    std::string list;
    for (const std::string& n : names) list += n + "\n";
    throw FormFailure{SELLBOX_FORM_AMBIGUOUS, list};
  }
  std::map<QPDFObjGen, QPDFObjectHandle> touched;
  auto touch = [&](QPDFObjectHandle h) {
    if (h.isIndirect()) touched.emplace(h.getObjGen(), h);
  };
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
  for (auto& [og, held] : holders) {
    auto& [f, widgets] = held;
    QPDFObjectHandle oh = f.getObjectHandle();
    if (!oh.isIndirect()) throw FormFailure{1, "the field is not an indirect object"};
    const std::string type = f.getFieldType();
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
    f.setV(value, false);
    if (f.getDefaultAppearance().empty()) {
      // Without a default appearance there is no font to draw the value
      // with: viewers are asked to draw it themselves.
      QPDFObjectHandle root = q.getRoot();
      QPDFObjectHandle acro = root.getKey("/AcroForm");
      if (acro.isDictionary()) {
        acro.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
        touch(acro.isIndirect() ? acro : root);
      }
      continue;
    }
    for (auto& w : widgets) {
      f.generateAppearance(w);
      QPDFObjectHandle wh = w.getObjectHandle();
      touch(wh);
      QPDFObjectHandle ap = wh.getKey("/AP");
      touch(ap);
      if (ap.isDictionary()) touch(ap.getKey("/N"));
    }
  }
  // Objects the appearances added take the next free numbers.
  for (size_t id = before + 1; id <= q.getObjectCount(); ++id) touch(q.getObjectByID(static_cast<int>(id), 0));
  std::string out;
  appendRecord(out, "field", *names.begin());
  QPDFObjectHandle trailer = q.getTrailer();
  appendRecord(out, "size", trailer.getKey("/Size").unparse());
  appendRecord(out, "root", trailer.getKey("/Root").unparse());
  if (trailer.hasKey("/Info")) appendRecord(out, "info", trailer.getKey("/Info").unparse());
  if (trailer.hasKey("/ID")) appendRecord(out, "id", trailer.getKey("/ID").unparse());
  for (auto& [og, h] : touched) {
    if (h.isNull()) continue;
    appendRecord(out, "obj " + std::to_string(og.getObj()) + " " + std::to_string(og.getGen()), objectBody(h));
  }
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int sellbox_pdf_form_set(const char* data, size_t size, const char* name,
                                                                 const char* value, char** update,
                                                                 size_t* update_size, char* err, size_t cap) {
  return guarded(err, cap, 1, [&] {
    std::string out;
    try {
      out = setFormField(data, size, name, value);
    } catch (const FormFailure& f) {
      setError(err, cap, f.text.c_str());
      return f.kind;
    }
    char* buf = static_cast<char*>(std::malloc(out.size() + 1));
    if (buf == nullptr) {
      setError(err, cap, "out of memory");
      return 1;
    }
    std::memcpy(buf, out.data(), out.size());
    buf[out.size()] = '\0';
    *update = buf;
    *update_size = out.size();
    return 0;
  });
}

__attribute__((visibility("default"))) void sellbox_form_free(char* data) { std::free(data); }

}  // extern "C"
