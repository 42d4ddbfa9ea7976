// The driver's log texts that the host reads meaning into. They are declared
// once, as the Windows-1250 bytes the driver logs, in the public
// pbxdriver_texts.h; the host compares the UTF-8 it converted
// (Cp1250ToUtf8), so here each is that text converted the same way, once,
// when the program starts.
//
// Record lines: a full record is logged as kFullRecordHeader, the line,
// then one of the call messages (an outgoing call's StoreCallRecord comes
// after its message); a line cut off as kPartialLineHeader, the line; a
// short line as the line, then kShortLine.
//
// Requests: the verdict messages while a request is in hand.
#pragma once

#include <string>

#include "common/cp1250.h"
#include "pbxdriver_texts.h"

namespace pbxhost::driver_texts {

inline const std::string kFullRecordHeader = pbxcommon::Cp1250ToUtf8(PBX_TEXT_FULL_RECORD);
inline const std::string kPartialLineHeader = pbxcommon::Cp1250ToUtf8(PBX_TEXT_PARTIAL_LINE);
inline const std::string kShortLine = pbxcommon::Cp1250ToUtf8(PBX_TEXT_SHORT_LINE);

// Prefixes: the rest of each message is the call's fields.
inline const std::string kOutgoingCall = pbxcommon::Cp1250ToUtf8(PBX_TEXT_OUTGOING_CALL);
inline const std::string kInternalOrIncomingCall = pbxcommon::Cp1250ToUtf8(PBX_TEXT_INTERNAL_CALL);
inline const std::string kWrongDateCall = pbxcommon::Cp1250ToUtf8(PBX_TEXT_WRONG_DATE_CALL);

inline const std::string kExecuted = pbxcommon::Cp1250ToUtf8(PBX_TEXT_EXECUTED);
inline const std::string kRefused = pbxcommon::Cp1250ToUtf8(PBX_TEXT_REFUSED);
inline const std::string kNotSendable = pbxcommon::Cp1250ToUtf8(PBX_TEXT_NOT_SENDABLE);

}  // namespace pbxhost::driver_texts
