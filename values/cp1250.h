// Windows-1250 texts written as readable UTF-8 literals.
//
//   constexpr auto kMessage = pbx::Cp1250("Primljeni su podaci premale dužine");
//   Log(..., kMessage.c_str());
//
// The conversion runs at compile time; a character that Windows-1250 cannot
// carry, or malformed UTF-8, stops the build.
//
// The texts a host recognises are declared once, as their bytes, in the
// public pbxdriver_texts.h; Cp1250Bytes gives them the same form:
//
//   constexpr auto kExecuted = pbx::Cp1250Bytes(PBX_TEXT_EXECUTED);
#pragma once

#include <cstddef>

namespace pbx {

template <std::size_t N>
struct Cp1250Text {
  char bytes[N] = {};
  std::size_t length = 0;
  constexpr const char* c_str() const { return bytes; }
  constexpr std::size_t size() const { return length; }
};

namespace cp1250_detail {

// The letters above ASCII that the system's texts use: the Croatian and
// neighbouring Central European ones.
struct Mapping {
  char32_t code_point;
  unsigned char byte;
};
inline constexpr Mapping kTable[] = {
    {U'Š', 0x8A}, {U'Ś', 0x8C}, {U'Ť', 0x8D}, {U'Ž', 0x8E}, {U'Ź', 0x8F}, {U'š', 0x9A},
    {U'ś', 0x9C}, {U'ť', 0x9D}, {U'ž', 0x9E}, {U'ź', 0x9F}, {U'Ł', 0xA3}, {U'Ą', 0xA5},
    {U'Ż', 0xAF}, {U'ł', 0xB3}, {U'ą', 0xB9}, {U'ż', 0xBF}, {U'Á', 0xC1}, {U'Ć', 0xC6},
    {U'Č', 0xC8}, {U'É', 0xC9}, {U'Ę', 0xCA}, {U'Ě', 0xCC}, {U'Í', 0xCD}, {U'Ď', 0xCF},
    {U'Đ', 0xD0}, {U'Ń', 0xD1}, {U'Ň', 0xD2}, {U'Ó', 0xD3}, {U'Ř', 0xD8}, {U'Ů', 0xD9},
    {U'Ú', 0xDA}, {U'Ý', 0xDD}, {U'á', 0xE1}, {U'ä', 0xE4}, {U'ć', 0xE6}, {U'č', 0xE8},
    {U'é', 0xE9}, {U'ę', 0xEA}, {U'ě', 0xEC}, {U'í', 0xED}, {U'ď', 0xEF}, {U'đ', 0xF0},
    {U'ń', 0xF1}, {U'ň', 0xF2}, {U'ó', 0xF3}, {U'ö', 0xF6}, {U'ř', 0xF8}, {U'ů', 0xF9},
    {U'ú', 0xFA}, {U'ü', 0xFC}, {U'ý', 0xFD},
};

void NotRepresentable();  // never defined: reaching it in a constant expression fails

constexpr unsigned char Encode(char32_t cp) {
  if (cp < 0x80) return static_cast<unsigned char>(cp);
  for (const Mapping& m : kTable) {
    if (m.code_point == cp) return m.byte;
  }
  NotRepresentable();
  return 0;
}

}  // namespace cp1250_detail

template <std::size_t N>
consteval Cp1250Text<N> Cp1250(const char (&utf8)[N]) {
  Cp1250Text<N> out;
  std::size_t i = 0;
  while (i + 1 < N) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i++]);
    char32_t cp = lead;
    int extra = 0;
    if (lead >= 0x80) {
      if ((lead & 0xE0) == 0xC0) {
        cp = lead & 0x1F;
        extra = 1;
      } else if ((lead & 0xF0) == 0xE0) {
        cp = lead & 0x0F;
        extra = 2;
      } else {
        cp1250_detail::NotRepresentable();  // malformed or outside the table
      }
    }
    for (int k = 0; k < extra; ++k) {
      const unsigned char cont = i + 1 < N ? static_cast<unsigned char>(utf8[i++]) : 0;
      if ((cont & 0xC0) != 0x80) cp1250_detail::NotRepresentable();
      cp = (cp << 6) | (cont & 0x3F);
    }
    out.bytes[out.length++] = static_cast<char>(cp1250_detail::Encode(cp));
  }
  out.bytes[out.length] = '\0';
  return out;
}

// A literal that already holds Windows-1250 bytes, taken as it is.
template <std::size_t N>
consteval Cp1250Text<N> Cp1250Bytes(const char (&cp1250)[N]) {
  Cp1250Text<N> out;
  while (out.length + 1 < N && cp1250[out.length] != '\0') {
    out.bytes[out.length] = cp1250[out.length];
    ++out.length;
  }
  out.bytes[out.length] = '\0';
  return out;
}

}  // namespace pbx
