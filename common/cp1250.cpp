#include "common/cp1250.h"

#include <iconv.h>

#include <array>

namespace pbxcommon {
namespace {

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The C library's converter knows the code page; a byte it rejects (one of
// the undefined values) is replaced and conversion goes on after it.
std::string ConvertHigh(iconv_t cd, unsigned char byte) {
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* in_p = in;
  char* out_p = out;
  size_t in_left = 1;
  size_t out_left = sizeof out;
  if (iconv(cd, &in_p, &in_left, &out_p, &out_left) == static_cast<size_t>(-1)) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string replacement;
    AppendUtf8(&replacement, U'\uFFFD');
    return replacement;
  }
  return std::string(out, static_cast<size_t>(out_p - out));
}

}  // namespace

namespace {

// The UTF-8 of each byte from 0x80 up, asked of the converter once.
const std::array<std::string, 128>& HighBytes() {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> t;
    const iconv_t cd = iconv_open("UTF-8", "CP1250");
    for (size_t i = 0; i < t.size(); ++i) {
      if (cd == reinterpret_cast<iconv_t>(-1)) {
        AppendUtf8(&t[i], U'\uFFFD');  // no converter installed: mark, don't guess
      } else {
        t[i] = ConvertHigh(cd, static_cast<unsigned char>(0x80 + i));
      }
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    return t;
  }();
  return table;
}

}  // namespace

std::string Cp1250ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      out += HighBytes()[byte - 0x80];
    } else if (byte < 0x20 && byte != '\t') {
      out.push_back('?');
    } else if (byte == 0x7F) {
      out.push_back('?');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Cp1250CStringToUtf8(const char* text) {
  return Cp1250ToUtf8(text != nullptr ? text : "");
}

}  // namespace pbxcommon
