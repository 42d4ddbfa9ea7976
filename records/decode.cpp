#include "records/decode.h"

#include <cstdint>
#include <cstring>

#include "pbxdriver_texts.h"
#include "platform/host_calls.h"
#include "records/record_line.h"
#include "values/cp1250.h"
#include "values/datetime.h"
#include "values/text_format.h"

namespace pbx {
namespace {

// The three call lines, in the pieces between their fields (the first piece
// of each from pbxdriver_texts.h, as a host recognises it):
//   "Primljeno je - Razgovor s pogrešnim datumom, sa broja %s, pozvano %s, impulsi %d"
//   "Primljeno je - razgovor sa broja %s, pozvano %s, impulsi %d, početak %02d.%02d.%04d. %02d:%02d"
//   "Primljeno je - interni ili dolazni razgovor %s-%s, impulsi %d, početak %02d.%02d.%04d. %02d:%02d"
constexpr auto kWrongDateFrom = Cp1250Bytes(PBX_TEXT_WRONG_DATE_CALL);
constexpr auto kOutgoingFrom = Cp1250Bytes(PBX_TEXT_OUTGOING_CALL);
constexpr auto kCalled = Cp1250(", pozvano ");
constexpr auto kInternalFrom = Cp1250Bytes(PBX_TEXT_INTERNAL_CALL);
constexpr auto kPulses = Cp1250(", impulsi ");
constexpr auto kStart = Cp1250(", početak ");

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
// nor digits. It stops at `width` bytes or at a NUL, whichever comes first.
// The record's fields are at most 4 columns wide, so no value overflows.
template <int kWidth>
int ReadNumber(const char* field) {
  static_assert(kWidth >= 1 && kWidth <= 9);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(field);
  const unsigned char* const end = p + kWidth;
  while (p < end && IsNumberSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  int magnitude = 0;
  for (; p < end && IsDigit(*p); ++p) magnitude = magnitude * 10 + (*p - '0');
  return negative ? -magnitude : magnitude;
}

// A blank for the trims: a byte that is at most 0x20 when read as a signed
// 8-bit value, so 0x80-0xFF count too. The NUL is not a blank: it ends the
// text.
bool IsTrimBlank(char c) {
  const signed char s = static_cast<signed char>(c);
  return c != '\0' && s <= 0x20;
}

bool IsOutgoingCallType(char c) { return c == 'M' || c == ' '; }

// Moves a valid date one day back (-1) or on (1).
void StepDay(CivilTime& date, int step) {
  if (step < 0) {
    if (--date.day >= 1) return;
    if (--date.month < 1) {
      date.month = 12;
      --date.year;
    }
    date.day = DaysInMonth(date.year, date.month);
    return;
  }
  if (++date.day <= DaysInMonth(date.year, date.month)) return;
  date.day = 1;
  if (++date.month > 12) {
    date.month = 1;
    ++date.year;
  }
}

}  // namespace

void TrimLeft(char* text) {
  const char* rest = text;
  while (IsTrimBlank(*rest)) ++rest;
  if (rest == text) return;
  std::memmove(text, rest, std::strlen(rest) + 1);
}

std::size_t TrimRight(char* text) {
  std::size_t i = std::strlen(text);
  for (; i > 0 && IsTrimBlank(text[i - 1]); --i) text[i - 1] = '\0';
  return i;
}

void DecodeCallRecord(const DriverContext& context, Platform& platform, char* line,
                      DecoderMemo& memo) {
  const Timestamp now = platform.Now();

  // The extension ends at the record's end; the framing leaves a NUL there,
  // and writing it again keeps the text inside the buffer whatever came in.
  line[kRecordLength] = '\0';
  for (int column : kSeparatorColumns) line[column] = '\0';

  // From the right, so that each field ends where the next one began.
  const int minute = ReadNumber<2>(line + kMinuteColumn);
  line[kMinuteColumn] = '\0';
  const int hour = ReadNumber<2>(line + kHourColumn);
  line[kHourColumn] = '\0';
  const int day = ReadNumber<2>(line + kDayColumn);
  line[kDayColumn] = '\0';
  const int month = ReadNumber<2>(line + kMonthColumn);
  const int pulses = ReadNumber<4>(line + kPulsesColumn);

  char* const dialled_number = line + kDialledNumberColumn;
  TrimLeft(dialled_number);
  const std::size_t dialled_length = TrimRight(dialled_number);
  char* const extension = line + kExtensionColumn;
  TrimLeft(extension);
  const std::size_t extension_length = TrimRight(extension);

  // The record carries no year: a month later than the current one can only
  // be last year's.
  if (now.value != memo.read.value || now.status != memo.read.status) {
    const CivilTime today = Fields(now);
    memo = DecoderMemo{now, today.year, today.month};
  }
  const int year = month > memo.month ? memo.year - 1 : memo.year;

  char message[kMessageSize];
  TextBuilder text(message, sizeof message);
  // The validity test of MakeTimestamp, made on the fields themselves.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59) {
    text.Append(kWrongDateFrom).Append(extension, extension_length);
    text.Append(kCalled).Append(dialled_number, dialled_length);
    text.Append(kPulses).Int(pulses).Finish();
    LogLine(context, now, message);
    return;
  }

  int seconds = 0;
  if (line[kTenthsMarkColumn] == ' ') {
    line[kTenthsMarkColumn] = '\0';
    seconds = kSecondsPerTenthOfMinute * ReadNumber<1>(line + kDurationSecondsColumn);
  } else {
    line[kTenthsMarkColumn + 1] = '\0';
    seconds = ReadNumber<2>(line + kDurationSecondsColumn);
  }
  line[kDurationSecondsColumn] = '\0';
  const int minutes = ReadNumber<2>(line + kDurationMinutesColumn);
  line[kDurationMinutesColumn] = '\0';
  const int hours = ReadNumber<1>(line + kDurationHoursColumn);

  // The start's fields in whole seconds: the same as reading them from the
  // start's Timestamp (to the nearest second), without the floating point.
  // A duration's fields have one or two digits (at most 9:99:99, at least
  // minus 9 minutes and 9 seconds), so the start lies on the end's day or on
  // the day next to it.
  const int duration_seconds = hours * 3600 + minutes * 60 + seconds;
  CivilTime start_fields{year, month, day, 0, 0, 0};
  int start_of_day = hour * 3600 + minute * 60 - duration_seconds;
  if (start_of_day < 0) {
    start_of_day += kSecondsPerDay;
    StepDay(start_fields, -1);
  } else if (start_of_day >= kSecondsPerDay) {
    start_of_day -= kSecondsPerDay;
    StepDay(start_fields, 1);
  }
  start_fields.hour = start_of_day / 3600;
  start_fields.minute = start_of_day / 60 % 60;

  const bool outgoing = IsOutgoingCallType(line[kCallTypeColumn]);
  if (outgoing) {
    text.Append(kOutgoingFrom).Append(extension, extension_length);
    text.Append(kCalled).Append(dialled_number, dialled_length);
  } else {
    text.Append(kInternalFrom).Append(extension, extension_length);
    text.Put('-').Append(dialled_number, dialled_length);
  }
  text.Append(kPulses).Int(pulses).Append(kStart);
  text.Int(start_fields.day, 2).Put('.').Int(start_fields.month, 2).Put('.');
  text.Int(start_fields.year, 4).Put('.').Put(' ');
  text.Int(start_fields.hour, 2).Put(':').Int(start_fields.minute, 2).Finish();
  LogLine(context, now, message);
  if (outgoing) {
    // The billing store takes the start as two separate objects, with the
    // values the date arithmetic has always given them.
    const Timestamp end = MakeTimestamp(year, month, day, hour, minute, 0);
    const TimeSpan duration = MakeTimeSpan(0, hours, minutes, seconds);
    const Timestamp start_date = Subtract(end, duration);
    const Timestamp start_time = start_date;
    context.StoreCallRecord(context.host, kOutgoingCallKind, &start_date, &start_time, &duration,
                            extension, pulses, 0, 0, dialled_number);
  }
}

}  // namespace pbx
