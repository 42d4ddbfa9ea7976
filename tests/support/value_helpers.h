// Value helpers that only the tests need: a fresh value, a Timestamp
// formatted by a strftime pattern, and a few HostString operations.
#pragma once

#include <cstddef>

#include "pbxdriver.h"

namespace pbx {

// A fresh, valid value: 0.0 (30 December 1899, 00:00).
Timestamp MakeTimestamp();
// A fresh, valid span of 0 days.
TimeSpan MakeTimeSpan();

// Formats `t` by a strftime pattern into `out` (always NUL-terminated when
// size > 0). Only %Y (four digits), %m, %d, %H, %M, %S (two digits) and %%
// are understood; other characters are copied. Returns the length written,
// or -1 when `t` is invalid or the text did not fit (then `out` is empty).
int Format(const Timestamp& t, const char* pattern, char* out, std::size_t size);

// printf-style formatting of %s, %c, %d with an optional width (%02d, %4d)
// and %%, through TextBuilder, into a fixed buffer: at most size - 1
// characters and always a terminator (size > 0). Anything else after a '%'
// is copied as it stands. Returns the number of characters written.
int FormatText(char* out, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Makes `dst` own a copy of the text of `src`. 0 on success, -1 when the heap
// is exhausted (then `dst` owns an empty text or none).
int Copy(HostString* dst, const HostString& src);

// printf-style formatting into `s`, replacing its text. 0 or -1 as above; on
// failure `s` keeps its old text.
int Format(HostString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Case-sensitive search for `what` from the first character: its position,
// or -1 when it does not occur.
int Find(const HostString& s, const char* what);

}  // namespace pbx
