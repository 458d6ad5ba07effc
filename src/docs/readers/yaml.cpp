#include "docs/readers/yaml.hpp"

#include <yaml.h>

#include <map>
#include <mutex>
#include <optional>

#include "docs/budget.hpp"
#include "dynlib/dynlib.hpp"

namespace sellbox::docs {
namespace {

#define SELLBOX_YAML_FUNCTIONS(X) \
  X(yaml_parser_initialize)       \
  X(yaml_parser_set_input_string) \
  X(yaml_parser_parse)            \
  X(yaml_event_delete)            \
  X(yaml_parser_delete)

struct YAMLLib {
#define SELLBOX_YAML_MEMBER(name) decltype(&::name) name = nullptr;
  SELLBOX_YAML_FUNCTIONS(SELLBOX_YAML_MEMBER)
#undef SELLBOX_YAML_MEMBER
  std::string error;
};

const YAMLLib& yamlLib() {
  static YAMLLib lib;
  static std::once_flag once;
  std::call_once(once, [] {
#define SELLBOX_YAML_BIND(name) ::sellbox::dynlib::Bind(#name, lib.name),
    const ::sellbox::dynlib::Symbol symbols[] = {SELLBOX_YAML_FUNCTIONS(SELLBOX_YAML_BIND)};
#undef SELLBOX_YAML_BIND
    lib.error = ::sellbox::dynlib::Load("libyaml-0.so.2", symbols);
  });
  return lib;
}

std::string yamlText(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

int yamlLine(const yaml_mark_t& mark) { return static_cast<int>(mark.line) + 1; }

// One open collection of the document being read.
struct YAMLFrame {
  bool Mapping = false;
  bool ExpectKey = true;  // a mapping's next node is a key
  bool TopLevel = false;  // its keys are checked for repeats
  std::map<std::string, int> Keys;  // key to the line where it was first seen
};

// Walks the events of one stream; a fault ends the walk.
class YAMLReader {
 public:
  explicit YAMLReader(YAMLCheck& out) : out_(out) {}

  // False once the stream has ended or a fault was found.
  bool Event(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return false;
      case YAML_DOCUMENT_START_EVENT:
        // Anchors name nodes of their own document only.
        anchors_.clear();
        stack_.clear();
        return true;
      case YAML_ALIAS_EVENT: {
        const std::string anchor = yamlText(e.data.alias.anchor);
        const auto it = anchors_.find(anchor);
        if (it == anchors_.end()) return fault(e.start_mark, "found undefined alias \"" + anchor + "\"");
        node(e.start_mark, it->second.Scalar ? &*it->second.Scalar : nullptr);
        return true;
      }
      case YAML_SCALAR_EVENT: {
        std::string value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        if (!anchor(e.data.scalar.anchor, e.start_mark, &value)) return false;
        node(e.start_mark, &value);
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        if (!anchor(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor, e.start_mark, nullptr)) {
          return false;
        }
        node(e.start_mark, nullptr);
        // The parser's work per token grows with the depth it is in.
        if (stack_.size() >= kMaxYAMLDepth) {
          const std::string what = "YAML collections nest past " + std::to_string(kMaxYAMLDepth) + " levels";
          refuseDocumentDepth(what + " at line " + std::to_string(yamlLine(e.start_mark)));
          return fault(e.start_mark, what);
        }
        YAMLFrame f;
        f.Mapping = mapping;
        f.TopLevel = mapping && (stack_.empty() || (stack_.size() == 1 && !stack_.front().Mapping));
        stack_.push_back(std::move(f));
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!stack_.empty()) stack_.pop_back();
        return true;
      default:
        return true;
    }
  }

 private:
  struct Anchor {
    int Line = 0;
    std::optional<std::string> Scalar;  // what an alias of it stands for as a key
  };

  bool fault(const yaml_mark_t& mark, std::string problem) {
    out_.Fault = YAMLFault{yamlLine(mark), static_cast<int>(mark.column) + 1, std::move(problem)};
    return false;
  }

  // Records the anchor a node defines; as the YAML library's loader does, a
  // name defined twice in one document is a fault.
  bool anchor(const yaml_char_t* name, const yaml_mark_t& mark, const std::string* scalar) {
    if (name == nullptr) return true;
    const std::string n = yamlText(name);
    if (!chargeDocumentText(n.size() + (scalar ? scalar->size() : 0))) return false;
    const auto [it, fresh] = anchors_.emplace(n, Anchor{yamlLine(mark), {}});
    if (!fresh) {
      return fault(mark, "found duplicate anchor \"" + n + "\" (first occurrence on line " +
                             std::to_string(it->second.Line) + ")");
    }
    if (scalar) it->second.Scalar = *scalar;
    return true;
  }

  // A node takes the next place of the collection it is in: a key or a
  // value of a mapping, an item of a sequence. `scalar` is its text when it
  // is (or aliases) a scalar.
  void node(const yaml_mark_t& mark, const std::string* scalar) {
    if (stack_.empty() || !stack_.back().Mapping) return;
    YAMLFrame& f = stack_.back();
    const bool key = f.ExpectKey;
    f.ExpectKey = !f.ExpectKey;
    if (!key || !f.TopLevel || scalar == nullptr) return;
    const int line = yamlLine(mark);
    const auto [it, fresh] = f.Keys.emplace(*scalar, line);
    if (fresh) {
      (void)chargeDocumentText(scalar->size());
      return;
    }
    out_.Duplicates.push_back({*scalar, line, it->second});
  }

  YAMLCheck& out_;
  std::vector<YAMLFrame> stack_;
  std::map<std::string, Anchor> anchors_;
};

}  // namespace

YAMLCheck checkYAML(std::string_view text) {
  YAMLCheck out;
  const YAMLLib& lib = yamlLib();
  if (!lib.error.empty()) {
    out.Unavailable = lib.error;
    return out;
  }
  yaml_parser_t parser;
  if (lib.yaml_parser_initialize(&parser) == 0) {
    out.Unavailable = "the YAML parser could not start";
    return out;
  }
  lib.yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  YAMLReader reader(out);
  // A spent budget or an interrupt ends a stream of millions of events.
  for (std::size_t n = 0;; ++n) {
    if ((n & 0xFFF) == 0 && !chargeDocument(0)) break;
    yaml_event_t event;
    if (lib.yaml_parser_parse(&parser, &event) == 0) {
      YAMLFault f;
      const yaml_mark_t mark = parser.problem_mark;
      f.Line = static_cast<int>(mark.line) + 1;
      f.Column = static_cast<int>(mark.column) + 1;
      f.Problem = parser.problem != nullptr ? parser.problem : "malformed YAML";
      if (parser.context != nullptr) {
        f.Problem += std::string(" (") + parser.context + " started on line " +
                     std::to_string(parser.context_mark.line + 1) + ", column " +
                     std::to_string(parser.context_mark.column + 1) + ")";
      }
      out.Fault = std::move(f);
      break;
    }
    const bool more = reader.Event(event);
    lib.yaml_event_delete(&event);
    if (!more) break;
  }
  lib.yaml_parser_delete(&parser);
  return out;
}

}  // namespace sellbox::docs
