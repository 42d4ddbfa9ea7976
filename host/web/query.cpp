/*
 * Builds URL query text: QueryText encodes each name and value before joining them, so an & inside
 * a value becomes %26 and cannot split it.
 */
#include "host/web/query.h"

#include <string_view>

namespace pbxhost::web {

std::string EncodeQueryPart(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so bytes above 127 index kHex correctly: 0xE9 gives E, then 9.
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string QueryText(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += EncodeQueryPart(name) + "=" + EncodeQueryPart(value);
  }
  return out;
}

}  // namespace pbxhost::web
