/*
 * Reads whole JSON values from the token stream: one function finds where a value ends without
 * building it, the other builds a tree. Both use explicit state in place of recursion, a bracket
 * counter for the first and a stack of open containers for the second, so nesting in the input
 * adds no call frames here. Commas, colons and bracket pairing are left to the tokenizer.
 */
#include <nlohmann/json.hpp>

#include <unordered_map>
#include <utility>

#include "objectcontract/json_tokenizer.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::objectcontract::tokens {

std::expected<RawSpan, TokenError> skipValue(JSONTokenizer& tokenizer, const Token& first) {
  switch (first.kind) {
    case TokenKind::BeginObject:
    case TokenKind::BeginArray:
      break;
    case TokenKind::EndObject:
    case TokenKind::EndArray:
    case TokenKind::End:
      return std::unexpected(TokenError{"unexpected end of JSON value"});
    default:
      return RawSpan{first.begin, first.end};
  }
  // Counts open containers of either bracket kind, `first` being the outermost. For {"a":[1]} the
  // count runs 1, 2, 1, 0 and the span is [0, 9).
  std::size_t open = 1;
  while (true) {
    auto tok = tokenizer.Next();
    if (!tok) return std::unexpected(tok.error());
    switch (tok->kind) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        ++open;
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        if (--open == 0) return RawSpan{first.begin, tok->end};
        break;
      case TokenKind::End:
        return std::unexpected(TokenError{"unexpected end of JSON input"});
      default:
        break;
    }
  }
}

namespace {

using DecValue = jsonstrict::Value;
using DecContainer = DecValue::object_t::Container;

// One open container of the builder; objects index their members so a
// repeated name replaces its value in place without a linear search.
struct DecFrame {
  DecValue value;
  // Member name to its position in the container; positions stay valid because members are only
  // appended or overwritten.
  std::unordered_map<std::string, std::size_t> index;
  std::string pendingKey;
  bool expectKey = false;
};

void decInsert(DecFrame& frame, DecValue child) {
  if (frame.value.is_array()) {
    frame.value.get_ref<DecValue::array_t&>().push_back(std::move(child));
    return;
  }
  auto& container = static_cast<DecContainer&>(frame.value.get_ref<DecValue::object_t&>());
  // The index takes its own copy of the name, so pendingKey can still be moved below. size() is
  // the position a new member is about to get.
  auto [it, inserted] = frame.index.emplace(frame.pendingKey, container.size());
  if (inserted) {
    container.emplace_back(std::move(frame.pendingKey), std::move(child));
  } else {
    // A repeated name keeps its first position and takes the last value: {"a":1,"b":2,"a":3}
    // becomes a=3, b=2.
    container[it->second].second = std::move(child);
  }
  frame.expectKey = true;
}

}  // namespace

std::expected<nlohmann::ordered_json, TokenError> decodeJSONValue(std::string_view data) {
  JSONTokenizer t(data);
  std::vector<DecFrame> stack;
  DecValue root;
  bool done = false;
  while (!done) {
    auto tok = t.Next();
    if (!tok) return std::unexpected(tok.error());
    // Token kinds do not tell a member name from a string value, so expectKey decides. A closing
    // brace in the same position falls through to the switch.
    if (!stack.empty() && stack.back().expectKey && tok->kind == TokenKind::String) {
      stack.back().pendingKey = std::move(tok->text);
      stack.back().expectKey = false;
      continue;
    }
    DecValue finished;
    bool complete = true;
    switch (tok->kind) {
      case TokenKind::End:
        return std::unexpected(TokenError{"unexpected end of JSON input"});
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        // Checked before the push, so 10000 open containers are accepted and the 10001st is
        // refused.
        if (stack.size() >= kDecodeMaxDepth) return std::unexpected(TokenError{"exceeded max depth"});
        stack.push_back(DecFrame{tok->kind == TokenKind::BeginObject ? DecValue::object() : DecValue::array(), {}, {},
                                 tok->kind == TokenKind::BeginObject});
        complete = false;
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        // back() needs an open container; the tokenizer refuses a closer that has none.
        finished = std::move(stack.back().value);
        stack.pop_back();
        break;
      case TokenKind::String:
        finished = std::move(tok->text);
        break;
      case TokenKind::Number:
        finished = jsonstrict::MakeNumberLiteral(tok->text);
        break;
      case TokenKind::True:
        finished = true;
        break;
      case TokenKind::False:
        finished = false;
        break;
      case TokenKind::Null:
        break;
    }
    if (!complete) continue;
    if (stack.empty()) {
      root = std::move(finished);
      done = true;
    } else {
      decInsert(stack.back(), std::move(finished));
    }
  }
  // The tokenizer would accept a stream of values, so the end has to be checked by reading one
  // more token.
  auto trailing = t.Next();
  if (!trailing) return std::unexpected(trailing.error());
  if (trailing->kind != TokenKind::End) return std::unexpected(TokenError{"multiple JSON values"});
  return root;
}

}  // namespace sellbox::objectcontract::tokens
