// Texts built piece by piece into a fixed buffer, without the C library's
// formatting machinery: the collection path builds one message per call
// record, and the pieces are known where the message is written.
//
// Int writes what printf's %d writes, and with a width what %0<width>d (or,
// padded with spaces, %<width>d) writes: the width counts a minus sign.
#pragma once

#include <cstddef>
#include <cstring>

#include "values/cp1250.h"

namespace pbx {

class TextBuilder {
 public:
  // Writes at most size - 1 characters (size > 0); Finish adds the
  // terminator. What does not fit is dropped.
  TextBuilder(char* out, std::size_t size) : out_(out), limit_(size - 1) {}

  TextBuilder& Append(const char* text, std::size_t length) {
    if (length > limit_ - n_) length = limit_ - n_;
    if (length > 0) std::memcpy(out_ + n_, text, length);
    n_ += length;
    return *this;
  }
  TextBuilder& Append(const char* text) { return Append(text, std::strlen(text)); }
  template <std::size_t N>
  TextBuilder& Append(const Cp1250Text<N>& text) {
    return Append(text.c_str(), text.size());
  }
  TextBuilder& Put(char c) {
    if (n_ < limit_) out_[n_++] = c;
    return *this;
  }
  TextBuilder& Int(int value, int width = 0, char pad = '0') {
    // The common case of the messages, a day, a month, an hour or a minute.
    if (width == 2 && pad == '0' && value >= 0 && value < 100 && n_ + 2 <= limit_) {
      out_[n_] = static_cast<char>('0' + value / 10);
      out_[n_ + 1] = static_cast<char>('0' + value % 10);
      n_ += 2;
      return *this;
    }
    // A year, or a count of pulses.
    if (value >= 0 && value < 10000 && width <= 4 && n_ + 4 <= limit_) {
      const int digits = value < 10 ? 1 : value < 100 ? 2 : value < 1000 ? 3 : 4;
      if (width <= digits) {
        char* p = out_ + n_ + digits;
        for (int v = value; p != out_ + n_; v /= 10) *--p = static_cast<char>('0' + v % 10);
        n_ += static_cast<std::size_t>(digits);
        return *this;
      }
    }
    return AnyInt(value, width, pad);
  }

  // Terminates the text; its length, the terminator not counted.
  std::size_t Finish() {
    out_[n_] = '\0';
    return n_;
  }

 private:
  TextBuilder& AnyInt(int value, int width, char pad);

  char* out_;
  std::size_t limit_;
  std::size_t n_ = 0;
};

}  // namespace pbx
