/*
 * Formats in two passes, one to measure and one to write into new heap storage.
 */
#include "values/host_string.h"

#include <cstdio>
#include <cstring>

namespace pbx {

int FormatV(HostString* s, const char* format, std::va_list args) {
  std::va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return -1;
  char* text = static_cast<char*>(HostStringAllocate(static_cast<std::size_t>(length) + 1));
  if (text == nullptr) return -1;
  std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, args);
  // The old text is freed only now because an argument may point into it.
  HostStringFree(s->text);
  s->text = text;
  return 0;
}

}  // namespace pbx
