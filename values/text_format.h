// printf-style formatting of the few conversions the driver's messages use,
// into a fixed buffer and without the C library's stream machinery (the
// collection path formats one message per call record).
//
// Understood: %s, %c, %d with an optional zero-padded width (%02d, %04d), and
// %%. They mean what they mean to printf: the width counts a minus sign, and
// a NUL from %c ends the text as a C string would see it. Anything else after
// a '%' is copied as it stands.
#pragma once

#include <cstddef>

namespace pbx {

// Writes at most size - 1 characters and always a terminator (size > 0).
// Returns the number of characters written, the terminator not counted.
int FormatText(char* out, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace pbx
