#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonstrict/fields_detail.hpp"

namespace sellbox::jsonstrict::fields {
namespace {

struct NestLeaf {
  std::string A;
  std::string B;  // kept as written
};

struct NestRoot {
  NestLeaf In;
  std::vector<NestLeaf> List;
};

const auto& FieldsOf(std::type_identity<NestLeaf>) {
  static const auto table =
      Record<NestLeaf>("leaf", Bytes::Free, Member("a", &NestLeaf::A), MemberWith<RawText>("b", &NestLeaf::B));
  return table;
}

const auto& FieldsOf(std::type_identity<NestRoot>) {
  static const auto table =
      Record<NestRoot>("root", Bytes::Free, Member("in", &NestRoot::In), Member("list", &NestRoot::List));
  return table;
}

std::string nestDescribe(const Mismatch& m) { return std::string(m.field) + " is " + std::string(TypeWord(m.found)); }

template <bool InOrder>
struct NestDialect {
  using Error = std::string;
  static constexpr Rules kRules{.order = Order::Document,
                                .unknown = UnknownKeys::Refuse,
                                .unknown_in_place = true,
                                .nested_members_in_order = InOrder};
  static Error WrongType(const Mismatch& m) { return nestDescribe(m); }
  static Error Missing(std::string_view key) { return "missing " + std::string(key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return "unknown " + std::string(key); }
};

TEST(FieldsNested, RecordsOfMembersReadFromTheirOwnBytes) {
  struct Case {
    const char* text;
    std::string inOrder;  // fault, or "a|b" of In then of each List element
    std::string byValue;
  };
  const std::vector<Case> cases = {
      // The first of two spellings fails where the value is read from bytes;
      // a decoded value holds only the last.
      {R"({"in":{"a":5,"a":"x"}})", "a is number", "x|"},
      {R"({"in":{"a":"x","a":5}})", "a is number", "a is number"},
      {R"({"in":{"z":1,"a":5}})", "unknown z", "unknown z"},
      {R"({"in":7})", "leaf is number", "leaf is number"},
      // A nested member kept as written keeps its bytes; a list's elements
      // never take the list's bytes for their own.
      {R"({"in":{"a":"x","b": [1, 2.50] }})", "x|[1, 2.50]", "x|[1,2.50]"},
      {R"({"list":[{"a":"y","b": [1, 2.50]}]})", "|;y|[1,2.50]", "|;y|[1,2.50]"},
  };
  const auto show = [](const NestRoot& r) {
    std::string out = r.In.A + "|" + r.In.B;
    for (const auto& e : r.List) out += ";" + e.A + "|" + e.B;
    return out;
  };
  for (const auto& c : cases) {
    NestRoot a;
    auto got = DecodeMembers<NestDialect<true>>(c.text, a);
    EXPECT_EQ(got ? show(a) : got.error(), c.inOrder) << c.text;
    NestRoot b;
    auto plain = DecodeMembers<NestDialect<false>>(c.text, b);
    EXPECT_EQ(plain ? show(b) : plain.error(), c.byValue) << c.text;
  }
}

}  // namespace
}  // namespace sellbox::jsonstrict::fields
