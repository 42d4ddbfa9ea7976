// Decoding of one full call record into a call: one log line for every
// record, and outgoing calls handed to the host's billing store.
//
// Columns of the 60-character record (counted from 0):
//   0-1 month, 2-3 day, 4-5 hour, 6-7 minute of the call's end (no year);
//   9 duration hours, 10-11 minutes, 12-13 seconds, except that a space in
//   13 makes 12 alone count tenths of a minute; 15-18 meter pulses;
//   20 call type ('M' or a space: outgoing); 38-53 dialled number;
//   55-59 extension. Columns 8, 14, 19, 21-37 and 54 are never read.
//
// Numbers are read as atoi reads them, within their own columns and without
// regard to the locale: leading spaces, one sign, digits up to the first
// other byte; no digits give 0; 0x80-0xFF are neither spaces nor digits. No
// range is checked: a duration may exceed its units or be negative.
#pragma once

#include <cstddef>

#include "pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

// The year and month of the clock's last reading, kept for the records
// decoded while the clock repeats that reading (a whole second): a record
// carries no year, and these two infer it.
struct ClockMonthCache {
  Timestamp reading{0.0, 1};  // invalid: nothing read yet
  int year = 0;
  int month = 0;
};

// Decodes the 60-character record in `line` (a 64-byte buffer with a NUL at
// position 60). Cuts the fields in place, so the buffer is changed.
// `clock_month` belongs to the caller's run (a fresh one for a record on its
// own).
//
// Reads the clock once; that time stamps the one log line it makes and gives
// the year: the current one, or the one before when the record's month is
// later than the current month. An end that is no valid date logs the
// wrong-date line and nothing else. Otherwise the start (end minus duration)
// is logged to the minute, and an outgoing call then goes to
// StoreCallRecord(host, 105, &start, &startCopy, &duration, extension,
// pulses, 0, 0, dialledNumber).
void DecodeCallRecord(const DriverContext& context, Platform& platform, char* line,
                      ClockMonthCache& clock_month);

// Remove leading / trailing blanks in place. A blank is a byte that, read as a
// signed 8-bit value, is at most 0x20 (so 0x80-0xFF count as blanks too); the
// NUL ends the text. Bytes between the first and last non-blank stay.
// TrimRight returns the text's length afterwards.
void TrimLeft(char* text);
std::size_t TrimRight(char* text);

}  // namespace pbx
