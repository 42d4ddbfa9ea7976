#include "records/decode.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "driver/driver.h"
#include "records/framing.h"
#include "values/cp1250.h"
#include "values/datetime.h"
#include "values/text_format.h"

namespace pbx {
namespace {

constexpr auto kWrongDateMessage = Cp1250(
    "Primljeno je - Razgovor s pogrešnim datumom, sa broja %s, pozvano %s, impulsi %d");
constexpr auto kOutgoingMessage = Cp1250(
    "Primljeno je - razgovor sa broja %s, pozvano %s, impulsi %d, početak "
    "%02d.%02d.%04d. %02d:%02d");
constexpr auto kInternalMessage = Cp1250(
    "Primljeno je - interni ili dolazni razgovor %s-%s, impulsi %d, početak "
    "%02d.%02d.%04d. %02d:%02d");

// The billing store's record kind for an outgoing call.
constexpr int kOutgoingCallKind = 105;

// Columns of the record line.
constexpr int kMonthColumn = 0;
constexpr int kDayColumn = 2;
constexpr int kHourColumn = 4;
constexpr int kMinuteColumn = 6;
constexpr int kDurationHoursColumn = 9;
constexpr int kDurationMinutesColumn = 10;
constexpr int kDurationSecondsColumn = 12;
constexpr int kTenthsMarkColumn = 13;
constexpr int kPulsesColumn = 15;
constexpr int kCallTypeColumn = 20;
constexpr int kDialledNumberColumn = 38;
constexpr int kExtensionColumn = 55;
// Columns that separate fields and are never read.
constexpr int kSeparatorColumns[] = {8, 19, 37, 54};

constexpr int kSecondsPerTenthOfMinute = 6;

// Longest message: the fixed text (under 110 bytes), a 5-byte extension, a
// 16-byte dialled number and six numbers of at most 11 characters each.
constexpr std::size_t kMessageSize = 256;

bool IsNumberSpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
bool IsDigit(unsigned char b) { return b >= '0' && b <= '9'; }

// The decimal reading of atoi, written out so that neither the locale nor
// the signedness of char can change it: bytes 0x80-0xFF are neither spaces
// nor digits. It stops at `width` bytes or at a NUL, whichever comes first,
// and saturates instead of overflowing.
int ReadNumber(const char* field, int width) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(field);
  const unsigned char* const end = p + width;
  while (p < end && IsNumberSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  constexpr std::int64_t kLimit = static_cast<std::int64_t>(INT_MAX) + 1;
  std::int64_t magnitude = 0;
  for (; p < end && IsDigit(*p); ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > kLimit) magnitude = kLimit;
  }
  if (negative) return static_cast<int>(-magnitude);
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

// A blank for the trims: a byte that is at most 0x20 when read as a signed
// 8-bit value, so 0x80-0xFF count too. The NUL is not a blank: it ends the
// text.
bool IsTrimBlank(char c) {
  const signed char s = static_cast<signed char>(c);
  return c != '\0' && s <= 0x20;
}

bool IsOutgoingCallType(char c) { return c == 'M' || c == ' '; }

}  // namespace

void TrimLeft(char* text) {
  const char* rest = text;
  while (IsTrimBlank(*rest)) ++rest;
  if (rest == text) return;
  std::memmove(text, rest, std::strlen(rest) + 1);
}

void TrimRight(char* text) {
  for (std::size_t i = std::strlen(text); i > 0 && IsTrimBlank(text[i - 1]); --i) {
    text[i - 1] = '\0';
  }
}

void DecodeCallRecord(const DriverContext& context, Platform& platform, char* line) {
  const Timestamp now = platform.Now();

  // The extension ends at the record's end; the framing leaves a NUL there,
  // and writing it again keeps the text inside the buffer whatever came in.
  line[kRecordLength] = '\0';
  for (int column : kSeparatorColumns) line[column] = '\0';

  // From the right, so that each field ends where the next one began.
  const int minute = ReadNumber(line + kMinuteColumn, 2);
  line[kMinuteColumn] = '\0';
  const int hour = ReadNumber(line + kHourColumn, 2);
  line[kHourColumn] = '\0';
  const int day = ReadNumber(line + kDayColumn, 2);
  line[kDayColumn] = '\0';
  const int month = ReadNumber(line + kMonthColumn, 2);
  const int pulses = ReadNumber(line + kPulsesColumn, 4);

  char* const dialled_number = line + kDialledNumberColumn;
  TrimLeft(dialled_number);
  TrimRight(dialled_number);
  char* const extension = line + kExtensionColumn;
  TrimLeft(extension);
  TrimRight(extension);

  // The record carries no year: a month later than the current one can only
  // be last year's.
  const CivilTime today = Fields(now);
  const int year = month > today.month ? today.year - 1 : today.year;
  const Timestamp end = MakeTimestamp(year, month, day, hour, minute, 0);

  char message[kMessageSize];
  if (!IsValid(end)) {
    FormatText(message, sizeof message, kWrongDateMessage.c_str(), extension, dialled_number,
                  pulses);
    LogLine(context, now, message);
    return;
  }

  int seconds = 0;
  if (line[kTenthsMarkColumn] == ' ') {
    line[kTenthsMarkColumn] = '\0';
    seconds = kSecondsPerTenthOfMinute * ReadNumber(line + kDurationSecondsColumn, 1);
  } else {
    line[kTenthsMarkColumn + 1] = '\0';
    seconds = ReadNumber(line + kDurationSecondsColumn, 2);
  }
  line[kDurationSecondsColumn] = '\0';
  const int minutes = ReadNumber(line + kDurationMinutesColumn, 2);
  line[kDurationMinutesColumn] = '\0';
  const int hours = ReadNumber(line + kDurationHoursColumn, 1);

  const TimeSpan duration = MakeTimeSpan(0, hours, minutes, seconds);
  const Timestamp start = Subtract(end, duration);
  // The billing store takes the start as two separate objects.
  const Timestamp start_date = start;
  const Timestamp start_time = start;
  const CivilTime date = Fields(start_date);
  const CivilTime time = Fields(start_time);

  const bool outgoing = IsOutgoingCallType(line[kCallTypeColumn]);
  FormatText(message, sizeof message,
                outgoing ? kOutgoingMessage.c_str() : kInternalMessage.c_str(), extension,
                dialled_number, pulses, date.day, date.month, date.year, time.hour, time.minute);
  LogLine(context, now, message);
  if (outgoing) {
    context.StoreCallRecord(context.host, kOutgoingCallKind, &start_date, &start_time, &duration,
                            extension, pulses, 0, 0, dialled_number);
  }
}

}  // namespace pbx
