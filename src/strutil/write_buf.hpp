// A write-only stream buffer for sinks that take runs of bytes: a subclass
// writes xsputn, and a single character written alone goes through it too.
#pragma once

#include <streambuf>

namespace sellbox::strutil {

class WriteBuf : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
};

}  // namespace sellbox::strutil
