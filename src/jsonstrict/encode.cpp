// Our own writer rather than dump(): dump() throws on invalid UTF-8 unless
// told otherwise, cannot sort ordered objects, escape HTML or print number
// literals.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "jsonstrict/internal/common.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {
namespace {

using jsonstrict_internal::DecodeRune;
using jsonstrict_internal::kNumberLiteralSubtype;

constexpr char kHex[] = "0123456789abcdef";

template <class J>
class Writer {
 public:
  explicit Writer(const EncodeOptions& options) : options_(options) {}

  void Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        writeObject(v, depth);
        return;
      case nlohmann::json::value_t::array:
        writeArray(v, depth);
        return;
      case nlohmann::json::value_t::string:
        writeString(v.template get_ref<const typename J::string_t&>());
        return;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        writeInteger(v.template get<typename J::number_integer_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        writeInteger(v.template get<typename J::number_unsigned_t>());
        return;
      case nlohmann::json::value_t::number_float:
        // nlohmann's shortest round-trip form; non-finite values give null.
        out_ += v.dump();
        return;
      case nlohmann::json::value_t::binary:
        writeBinary(v, depth);
        return;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        return;
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  bool pretty() const { return options_.indent >= 0; }

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  template <class I>
  void writeInteger(I n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  }

  void writeObject(const J& v, int depth) {
    const auto& members = v.template get_ref<const typename J::object_t&>();
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<const typename J::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    if (options_.sort_keys) {
      // std::string compares as unsigned bytes.
      std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool firstMember = true;
    for (const auto* m : order) {
      if (!firstMember) out_ += ',';
      firstMember = false;
      if (pretty()) newline(depth + 1);
      writeString(m->first);
      out_ += pretty() ? ": " : ":";
      Write(m->second, depth + 1);
    }
    if (pretty()) newline(depth);
    out_ += '}';
  }

  void writeArray(const J& v, int depth) {
    const auto& elements = v.template get_ref<const typename J::array_t&>();
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool firstElement = true;
    for (const auto& e : elements) {
      if (!firstElement) out_ += ',';
      firstElement = false;
      if (pretty()) newline(depth + 1);
      Write(e, depth + 1);
    }
    if (pretty()) newline(depth);
    out_ += ']';
  }

  void writeBinary(const J& v, int depth) {
    const auto& bytes = v.get_binary();
    if (bytes.has_subtype() && bytes.subtype() == kNumberLiteralSubtype) {
      out_.append(bytes.begin(), bytes.end());
      return;
    }
    // Other binary values never come from JSON; show them as nlohmann does.
    J shown = J::object();
    shown["bytes"] = J::array();
    for (auto b : bytes) shown["bytes"].push_back(b);
    shown["subtype"] = bytes.has_subtype() ? J(bytes.subtype()) : J(nullptr);
    Write(shown, depth);
  }

  void escape(char32_t code) {
    out_ += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out_ += kHex[(code >> shift) & 0xF];
  }

  void writeString(std::string_view s) {
    out_ += '"';
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        ++i;
        switch (c) {
          case '"': out_ += "\\\""; continue;
          case '\\': out_ += "\\\\"; continue;
          case '\b': out_ += "\\b"; continue;
          case '\f': out_ += "\\f"; continue;
          case '\n': out_ += "\\n"; continue;
          case '\r': out_ += "\\r"; continue;
          case '\t': out_ += "\\t"; continue;
          default: break;
        }
        if (c < 0x20 || (options_.escape_html && (c == '<' || c == '>' || c == '&'))) {
          escape(c);
        } else {
          out_ += static_cast<char>(c);
        }
        continue;
      }
      const auto r = DecodeRune(s, i);
      const char32_t code = r.cp;  // U+FFFD when invalid
      if (options_.escape_html && (code == 0x2028 || code == 0x2029)) {
        escape(code);
      } else if (options_.ensure_ascii) {
        if (code >= 0x10000) {
          escape(0xD800 + ((code - 0x10000) >> 10));
          escape(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
          escape(code);
        }
      } else if (r.valid) {
        out_.append(s.substr(i, r.size));
      } else {
        out_.append(jsonstrict_internal::kReplacement);
      }
      i += r.size;
    }
    out_ += '"';
  }

  const EncodeOptions& options_;
  std::string out_;
};

template <class J>
std::string encode(const J& value, const EncodeOptions& options) {
  Writer<J> writer(options);
  writer.Write(value, 0);
  return writer.Take();
}

}  // namespace

std::string Encode(const Value& value, const EncodeOptions& options) { return encode(value, options); }

std::string Encode(const nlohmann::json& value, const EncodeOptions& options) { return encode(value, options); }

}  // namespace sellbox::jsonstrict
