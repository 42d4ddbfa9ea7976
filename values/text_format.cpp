/*
 * Writes integers digit by digit, for the cases Int's short paths do not take.
 */
#include "values/text_format.h"

namespace pbx {

TextBuilder& TextBuilder::AnyInt(int value, int width, char pad) {
  char digits[12];
  int count = 0;
  // Negating as unsigned avoids overflow for the smallest int, whose magnitude no int can hold.
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int padding = width - count - (value < 0 ? 1 : 0);
  if (pad != '0') {
    for (; padding > 0; --padding) Put(pad);
  }
  if (value < 0) Put('-');
  for (; padding > 0; --padding) Put('0');
  while (count > 0) Put(digits[--count]);
  return *this;
}

}  // namespace pbx
