#include "tests/support/value_helpers.h"

#include <cstdarg>
#include <cstring>

#include "values/datetime.h"
#include "values/host_string.h"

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
    if (n + 1 >= size) return false;
    out[n++] = ch;
    return true;
  };
  auto put_number = [&](int value, int digits) {
    char buf[16];
    int len = 0;
    unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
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
  return found != nullptr ? static_cast<int>(found - text) : -1;
}

}  // namespace pbx
