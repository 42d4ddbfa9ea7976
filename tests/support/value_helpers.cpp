/*
 * Formats and searches text for tests. The Timestamp formatter fills the buffer itself and empties
 * it when the text does not fit, whereas FormatText splits its format into pieces for a
 * TextBuilder and keeps what fits. Copy and Find take a HostString's text up to its first NUL, and
 * the variadic HostString formatter hands its arguments to FormatV.
 */
#include "tests/support/value_helpers.h"

#include <cstdarg>
#include <cstring>

#include "values/datetime.h"
#include "values/host_string.h"
#include "values/text_format.h"

namespace pbx {

Timestamp MakeTimestamp() { return Timestamp{0.0, 0}; }
TimeSpan MakeTimeSpan() { return TimeSpan{0.0, 0}; }

int Format(const Timestamp& t, const char* pattern, char* out, std::size_t size) {
  if (size == 0) return -1;
  out[0] = '\0';
  if (!IsValid(t)) return -1;
  const CivilTime c = Fields(t);
  std::size_t n = 0;
  auto put = [&](char ch) {
    // One place is kept for the terminator: size 5 takes 2026, size 4 fails.
    if (n + 1 >= size) return false;
    out[n++] = ch;
    return true;
  };
  auto put_number = [&](int value, int digits) {
    char buf[16];
    int len = 0;
    // Negating as unsigned keeps INT_MIN from overflowing.
    unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
      // Digits come out lowest first: 7 with two digits is stored as 70 and read backwards as 07.
      buf[len++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || len < digits);
    if (value < 0 && !put('-')) return false;
    while (len > 0) {
      if (!put(buf[--len])) return false;
    }
    return true;
  };
  for (const char* p = pattern; *p != '\0'; ++p) {
    bool ok = true;
    // A lone percent sign at the end of the pattern is copied as text.
    if (*p != '%' || p[1] == '\0') {
      ok = put(*p);
    } else {
      switch (*++p) {
        case 'Y': ok = put_number(c.year, 4); break;
        case 'm': ok = put_number(c.month, 2); break;
        case 'd': ok = put_number(c.day, 2); break;
        case 'H': ok = put_number(c.hour, 2); break;
        case 'M': ok = put_number(c.minute, 2); break;
        case 'S': ok = put_number(c.second, 2); break;
        case '%': ok = put('%'); break;
        default: ok = put('%') && put(*p); break;
      }
    }
    if (!ok) {
      out[0] = '\0';
      return -1;
    }
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

int FormatText(char* out, std::size_t size, const char* format, ...) {
  if (size == 0) return 0;
  TextBuilder o(out, size);
  std::va_list args;
  va_start(args, format);
  const char* p = format;
  for (;;) {
    const char* percent = p;
    while (*percent != '%' && *percent != '\0') ++percent;
    o.Append(p, static_cast<std::size_t>(percent - p));
    if (*percent == '\0') break;
    p = percent + 1;
    bool zero_pad = false;
    // A width is parsed before the conversion is known, but only %d uses it.
    int width = 0;
    if (*p == '0') {
      zero_pad = true;
      ++p;
    }
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    switch (*p) {
      case 's':
        o.Append(va_arg(args, const char*));
        ++p;
        break;
      case 'c':
        // A char passed through an ellipsis arrives as an int.
        o.Put(static_cast<char>(va_arg(args, int)));
        ++p;
        break;
      case 'd':
        o.Int(va_arg(args, int), width, zero_pad ? '0' : ' ');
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
        // Going back before a parsed zero or width lets the next scan copy it as text: %5x comes
        // out as %5x.
        p = percent + 1;
        break;
    }
  }
  va_end(args);
  return static_cast<int>(o.Finish());
}

int Copy(HostString* dst, const HostString& src) {
  const char* text = Text(src);
  return HostStringAssignBytes(dst, text, std::strlen(text));
}

int Format(HostString* s, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int result = FormatV(s, format, args);
  va_end(args);
  return result;
}

int Find(const HostString& s, const char* what) {
  const char* text = Text(s);
  const char* found = std::strstr(text, what);
  // An empty search text is found at position 0.
  return found != nullptr ? static_cast<int>(found - text) : -1;
}

}  // namespace pbx
