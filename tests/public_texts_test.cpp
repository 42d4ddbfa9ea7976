/*
 * Checks the driver's public texts byte for byte by converting each readable spelling with Cp1250
 * and comparing it with the matching macro of the public header, so a mistyped escape or a changed
 * wording fails under its row's name.
 */
#include <gtest/gtest.h>

#include <string>

#include "pbxdriver_texts.h"
#include "values/cp1250.h"

namespace pbx {
namespace {

template <std::size_t N>
std::string Bytes(const Cp1250Text<N>& text) {
  // Copies by the stored size rather than up to a NUL, so a converted text with a NUL inside it or
  // counted at its end would differ from the header's text.
  return std::string(text.c_str(), text.size());
}

// The public header spells its texts in \x escapes; each must be the
// readable text of its comment in Windows-1250, as the driver's other texts
// are converted.
TEST(PublicTexts, AreTheirReadableTextsInWindows1250) {
  const struct {
    const char* name;
    // Built from a literal, so it ends at the first NUL; the %d of the give-up format stays
    // unexpanded on both sides.
    std::string header;
    std::string readable;
  } kCases[] = {
      {"full record", PBX_TEXT_FULL_RECORD, Bytes(Cp1250("Primljen je paket podataka:"))},
      {"partial line", PBX_TEXT_PARTIAL_LINE, Bytes(Cp1250("Primljen je dio paketa podataka:"))},
      {"short line", PBX_TEXT_SHORT_LINE, Bytes(Cp1250("Primljeni su podaci premale dužine"))},
      {"outgoing call", PBX_TEXT_OUTGOING_CALL,
       Bytes(Cp1250("Primljeno je - razgovor sa broja "))},
      {"internal call", PBX_TEXT_INTERNAL_CALL,
       Bytes(Cp1250("Primljeno je - interni ili dolazni razgovor "))},
      {"wrong date", PBX_TEXT_WRONG_DATE_CALL,
       Bytes(Cp1250("Primljeno je - Razgovor s pogrešnim datumom, sa broja "))},
      {"executed", PBX_TEXT_EXECUTED, Bytes(Cp1250("Promjena kategorije je izvršena"))},
      {"refused", PBX_TEXT_REFUSED,
       Bytes(Cp1250("Telefonska centrala nije izvršila promjenu kategorije (nije dozvoljeno)"))},
      {"not sendable", PBX_TEXT_NOT_SENDABLE,
       Bytes(Cp1250("Nije poslano: Neispravan broj ili kategorija"))},
      {"given up", PBX_TEXT_GIVEN_UP_FORMAT,
       Bytes(Cp1250("Zahtjev je odbačen nakon %d neuspjelih pokušaja"))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.header, c.readable);
  }
}

}  // namespace
}  // namespace pbx
