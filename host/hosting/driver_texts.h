// The driver's log texts that the host reads meaning into, in one place.
// The driver logs Windows-1250; the host compares the UTF-8 it converted
// (Cp1250ToUtf8), so the texts are written here in UTF-8.
//
// Record lines: a full record is logged as kFullRecordHeader, the line,
// then one of the call messages (an outgoing call's StoreCallRecord comes
// after its message); a line cut off as kPartialLineHeader, the line; a
// short line as the line, then kShortLine.
//
// Requests: the verdict messages while a request is in hand.
#pragma once

#include <string_view>

namespace pbxhost::driver_texts {

inline constexpr std::string_view kFullRecordHeader = "Primljen je paket podataka:";
inline constexpr std::string_view kPartialLineHeader = "Primljen je dio paketa podataka:";
inline constexpr std::string_view kShortLine = "Primljeni su podaci premale dužine";

// Prefixes: the rest of each message is the call's fields.
inline constexpr std::string_view kOutgoingCall = "Primljeno je - razgovor sa broja ";
inline constexpr std::string_view kInternalOrIncomingCall =
    "Primljeno je - interni ili dolazni razgovor ";
inline constexpr std::string_view kWrongDateCall =
    "Primljeno je - Razgovor s pogrešnim datumom, ";

inline constexpr std::string_view kExecuted = "Promjena kategorije je izvršena";
inline constexpr std::string_view kRefused =
    "Telefonska centrala nije izvršila promjenu kategorije (nije dozvoljeno)";
inline constexpr std::string_view kNotSendable = "Nije poslano: Neispravan broj ili kategorija";

}  // namespace pbxhost::driver_texts
