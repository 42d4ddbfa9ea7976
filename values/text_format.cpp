#include "values/text_format.h"

#include <cstdarg>
#include <cstring>

namespace pbx {
namespace {

// The output so far; everything past the limit is dropped.
struct Output {
  char* out;
  std::size_t limit;
  std::size_t n = 0;

  void Append(const char* text, std::size_t length) {
    if (length > limit - n) length = limit - n;
    std::memcpy(out + n, text, length);
    n += length;
  }
  void Put(char c) {
    if (n < limit) out[n++] = c;
  }
  void Repeat(char c, int count) {
    for (; count > 0; --count) Put(c);
  }
};

void AppendInt(Output& o, int value, int width, bool zero_pad) {
  char digits[12];
  int count = 0;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  const int padding = width - count - (value < 0 ? 1 : 0);
  if (!zero_pad) o.Repeat(' ', padding);
  if (value < 0) o.Put('-');
  if (zero_pad) o.Repeat('0', padding);
  while (count > 0) o.Put(digits[--count]);
}

}  // namespace

int FormatText(char* out, std::size_t size, const char* format, ...) {
  if (size == 0) return 0;
  Output o{out, size - 1};
  std::va_list args;
  va_start(args, format);
  const char* p = format;
  for (;;) {
    // Literal text goes over in runs: the messages are mostly literal.
    const char* percent = p;
    while (*percent != '%' && *percent != '\0') ++percent;
    o.Append(p, static_cast<std::size_t>(percent - p));
    if (*percent == '\0') break;
    p = percent + 1;
    bool zero_pad = false;
    int width = 0;
    if (*p == '0') {
      zero_pad = true;
      ++p;
    }
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    switch (*p) {
      case 's': {
        const char* s = va_arg(args, const char*);
        o.Append(s, std::strlen(s));
        ++p;
        break;
      }
      case 'c':
        o.Put(static_cast<char>(va_arg(args, int)));
        ++p;
        break;
      case 'd':
        AppendInt(o, va_arg(args, int), width, zero_pad);
        ++p;
        break;
      case '%':
        o.Put('%');
        ++p;
        break;
      default:
        // Not one of ours: the conversion is copied as it stands, and the
        // scan goes on from the character after the '%'.
        o.Put('%');
        p = percent + 1;
        break;
    }
  }
  va_end(args);
  out[o.n] = '\0';
  return static_cast<int>(o.n);
}

}  // namespace pbx
