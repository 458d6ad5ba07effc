/*
 * Checks YAML text by pulling libyaml events until the stream ends or the parser reports an error.
 * The library's functions are bound at run time on the first check and shared by later ones
 * through yamlLib. A failed load is reported through `unavailable` instead of as a fault.
 */
#include "docs/yaml.hpp"

#include <yaml.h>

#include <mutex>

#include "docs/budget.hpp"
#include "dynlib/dynlib.hpp"

namespace sellbox::docs {
namespace {

// One list yields both the struct members and the symbol table, so a function added here is
// declared and bound together.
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

// Loading is tried once per process; a failure stays in `error` and is not retried.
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

}  // namespace

std::optional<YAMLFault> yamlSyntaxFault(std::string_view text, std::string* unavailable) {
  const YAMLLib& lib = yamlLib();
  if (!lib.error.empty()) {
    if (unavailable) *unavailable = lib.error;
    return std::nullopt;
  }
  yaml_parser_t parser;
  if (lib.yaml_parser_initialize(&parser) == 0) {
    if (unavailable) *unavailable = "the YAML parser could not start";
    return std::nullopt;
  }
  lib.yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::optional<YAMLFault> fault;
  // Events are only read and dropped; a spent budget or an interrupt ends a
  // stream of millions of them.
  for (std::size_t n = 0;; ++n) {
    // True at events 0, 4096, 8192 and so on. Leaving here returns no fault, just as for text that
    // parses.
    if ((n & 0xFFF) == 0 && !chargeDocument(0)) break;
    yaml_event_t event;
    if (lib.yaml_parser_parse(&parser, &event) == 0) {
      YAMLFault f;
      const yaml_mark_t mark = parser.problem_mark;
      // libyaml counts lines and columns from 0.
      f.Line = static_cast<int>(mark.line) + 1;
      f.Column = static_cast<int>(mark.column) + 1;
      f.Problem = parser.problem != nullptr ? parser.problem : "malformed YAML";
      if (parser.context != nullptr) {
        f.Problem += std::string(" (") + parser.context + " started on line " +
                     std::to_string(parser.context_mark.line + 1) + ", column " +
                     std::to_string(parser.context_mark.column + 1) + ")";
      }
      fault = std::move(f);
      break;
    }
    // The type is read first because yaml_event_delete clears the event.
    const bool end = event.type == YAML_STREAM_END_EVENT;
    lib.yaml_event_delete(&event);
    if (end) break;
  }
  lib.yaml_parser_delete(&parser);
  return fault;
}

}  // namespace sellbox::docs
