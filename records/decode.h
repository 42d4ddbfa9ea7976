// Decoding of one full call record into a call: one log line for every
// record, and outgoing calls handed to the host's billing store.
#pragma once

#include "driver/pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

// Decodes the 60-character record in `line` (a 64-byte buffer with a NUL at
// position 60). Cuts the fields in place, so the buffer is changed.
void DecodeCallRecord(const DriverContext& context, Platform& platform, char* line);

// Remove leading / trailing blanks in place. A blank is a byte that, read as a
// signed 8-bit value, is at most 0x20 (so 0x80-0xFF count as blanks too).
void TrimLeft(char* text);
void TrimRight(char* text);

}  // namespace pbx
