// Driver-side operations on HostString (the string rule is in pbxdriver.h:
// the text always lives on the process heap, so either side may release what
// the other assigned).
//
// A HostString whose text is NULL (the heap was exhausted when it was made)
// reads as the empty text everywhere here.
#pragma once

#include <cstdarg>

#include "pbxdriver.h"

namespace pbx {

// The text, or "" for a string without storage.
inline const char* Text(const HostString& s) { return s.text != nullptr ? s.text : ""; }

// printf-style formatting into `s`, replacing its text. 0 on success, -1
// when the heap is exhausted; on failure `s` keeps its old text.
int FormatV(HostString* s, const char* format, std::va_list args);

// Owns one HostString for a scope: made empty, released at the end.
class ScopedHostString {
 public:
  ScopedHostString() { HostStringMake(&value_); }
  ~ScopedHostString() { HostStringRelease(&value_); }
  ScopedHostString(const ScopedHostString&) = delete;
  ScopedHostString& operator=(const ScopedHostString&) = delete;

  HostString* get() { return &value_; }
  const HostString& operator*() const { return value_; }
  const char* c_str() const { return Text(value_); }

 private:
  HostString value_{};
};

}  // namespace pbx
