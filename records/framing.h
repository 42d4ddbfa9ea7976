// Framing of the exchange's call-record lines out of the byte stream.
//
// Byte rules, applied in ReadRecordLine:
//   - CR and LF end a line that holds characters and are skipped otherwise;
//   - other bytes below 0x20 are skipped;
//   - a space while 0 or 1 characters are held restarts the line (the held
//     character, if any, is given up);
//   - anything else (a later space, 0x21-0xFF) is stored while fewer than 60
//     characters are held, and dropped after that.
#pragma once

#include "pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

constexpr int kRecordLength = 60;
constexpr int kLineBufferSize = 64;

// Results of ReadRecordLine.
constexpr int kFullRecord = 0;  // a full record of 60 characters is in the buffer
constexpr int kNoRecord = 1;    // a short or partial line was reported, or nothing
constexpr int kStop = -1;       // reading ended with a stop

// Frames one line into `line` (64 bytes): clears it, reads bytes until a line
// end or a nonzero read result, and reports what it framed through Log (two
// lines, stamped with the time the call was entered) and AppendTrace. On
// return every position after the line holds 0.
int ReadRecordLine(const DriverContext& context, Platform& platform, char* line);

// The call-record mode: frames lines until StopRequested or a stop read, and
// decodes every full record. Returns 0.
int RunCallRecordLoop(const DriverContext& context, Platform& platform);

}  // namespace pbx
