#include "values/text_format.h"

#include <cstdarg>

namespace pbx {

int FormatText(char* out, std::size_t size, const char* format, ...) {
  if (size == 0) return 0;
  std::size_t n = 0;
  const std::size_t limit = size - 1;
  auto put = [&](char c) {
    if (n < limit) out[n++] = c;
  };
  std::va_list args;
  va_start(args, format);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      put(*p);
      continue;
    }
    const char* const conversion = p;
    bool zero_pad = false;
    int width = 0;
    if (p[1] == '0') {
      zero_pad = true;
      ++p;
    }
    while (p[1] >= '0' && p[1] <= '9') width = width * 10 + (*++p - '0');
    switch (p[1]) {
      case 's': {
        ++p;
        const char* s = va_arg(args, const char*);
        while (*s != '\0') put(*s++);
        break;
      }
      case 'c':
        ++p;
        put(static_cast<char>(va_arg(args, int)));
        break;
      case 'd': {
        ++p;
        const int value = va_arg(args, int);
        char digits[12];
        int count = 0;
        unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
          digits[count++] = static_cast<char>('0' + magnitude % 10);
          magnitude /= 10;
        } while (magnitude != 0);
        const int length = count + (value < 0 ? 1 : 0);
        if (!zero_pad) {
          for (int i = length; i < width; ++i) put(' ');
        }
        if (value < 0) put('-');
        if (zero_pad) {
          for (int i = length; i < width; ++i) put('0');
        }
        while (count > 0) put(digits[--count]);
        break;
      }
      case '%':
        ++p;
        put('%');
        break;
      default:
        // Not one of ours: copy the conversion as it stands.
        for (const char* q = conversion; q <= p; ++q) put(*q);
        break;
    }
  }
  va_end(args);
  out[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace pbx
