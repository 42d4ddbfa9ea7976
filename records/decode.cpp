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

// The fields of a record that every call line shows, cut out of the line:
// each text ends with a NUL where the next field began.
struct RecordFields {
  int month = 0, day = 0, hour = 0, minute = 0;  // the call's end
  int pulses = 0;
  const char* dialled_number = nullptr;
  std::size_t dialled_length = 0;
  const char* extension = nullptr;
  std::size_t extension_length = 0;
};

// The duration's fields as the record gives them; tenths of a minute are
// counted in seconds.
struct Duration {
  int hours = 0, minutes = 0, seconds = 0;
};

// The call's start, end minus duration, found once: the Timestamp the
// billing store takes, the span it was found with, and its fields for the
// call line.
struct CallStart {
  Timestamp stamp{0.0, 1};
  TimeSpan duration{0.0, 1};
  CivilTime fields;
};

// A text field trimmed at both ends in place.
void TrimField(char* field, const char*& text, std::size_t& length) {
  TrimLeft(field);
  length = TrimRight(field);
  text = field;
}

// Cuts the separators, the end, the pulses, the dialled number and the
// extension; the duration stays for CutDuration.
RecordFields CutRecordFields(char* line) {
  // The extension ends at the record's end; the framing leaves a NUL there,
  // and writing it again keeps the text inside the buffer whatever came in.
  line[kRecordLength] = '\0';
  for (int column : kSeparatorColumns) line[column] = '\0';

  // From the right, so that each field ends where the next one began.
  RecordFields fields;
  fields.minute = ReadNumber<2>(line + kMinuteColumn);
  line[kMinuteColumn] = '\0';
  fields.hour = ReadNumber<2>(line + kHourColumn);
  line[kHourColumn] = '\0';
  fields.day = ReadNumber<2>(line + kDayColumn);
  line[kDayColumn] = '\0';
  fields.month = ReadNumber<2>(line + kMonthColumn);
  fields.pulses = ReadNumber<4>(line + kPulsesColumn);
  TrimField(line + kDialledNumberColumn, fields.dialled_number, fields.dialled_length);
  TrimField(line + kExtensionColumn, fields.extension, fields.extension_length);
  return fields;
}

// Cut only for a valid end: the line of a wrong date keeps its duration
// columns as they came.
Duration CutDuration(char* line) {
  Duration duration;
  if (line[kTenthsMarkColumn] == ' ') {
    line[kTenthsMarkColumn] = '\0';
    duration.seconds = kSecondsPerTenthOfMinute * ReadNumber<1>(line + kDurationSecondsColumn);
  } else {
    line[kTenthsMarkColumn + 1] = '\0';
    duration.seconds = ReadNumber<2>(line + kDurationSecondsColumn);
  }
  line[kDurationSecondsColumn] = '\0';
  duration.minutes = ReadNumber<2>(line + kDurationMinutesColumn);
  line[kDurationMinutesColumn] = '\0';
  duration.hours = ReadNumber<1>(line + kDurationHoursColumn);
  return duration;
}

// The record carries no year: a month later than the current one can only
// be last year's.
int YearOfEnd(int month, const Timestamp& now, ClockMonthCache& clock_month) {
  if (now.value != clock_month.reading.value || now.status != clock_month.reading.status) {
    const CivilTime today = Fields(now);
    clock_month = ClockMonthCache{now, today.year, today.month};
  }
  return month > clock_month.month ? clock_month.year - 1 : clock_month.year;
}

// The start is the end less the duration, found once for both its uses:
// the Timestamp the billing store takes (the end's Timestamp less the
// duration's span, by the date arithmetic of values/), and its fields for
// the call line. The fields are what Fields reads from that Timestamp (to
// the nearest second), found here from the end's fields and the duration's
// whole seconds: no calendar, no floating point, and nothing on the way to
// the log line waits for the Timestamp. A duration's fields have one or two
// digits (at most 9:99:99, at least minus 9 minutes and 9 seconds), so the
// start lies on the end's day or on the day next to it.
CallStart FindCallStart(const CivilTime& end_fields, const Timestamp& end,
                        const Duration& duration) {
  CallStart start;
  start.duration = MakeTimeSpan(0, duration.hours, duration.minutes, duration.seconds);
  start.stamp = Subtract(end, start.duration);
  start.fields = CivilTime{end_fields.year, end_fields.month, end_fields.day, 0, 0, 0};
  int of_day = end_fields.hour * 3600 + end_fields.minute * 60 -
               (duration.hours * 3600 + duration.minutes * 60 + duration.seconds);
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    StepDay(start.fields, -1);
  } else if (of_day >= kSecondsPerDay) {
    of_day -= kSecondsPerDay;
    StepDay(start.fields, 1);
  }
  start.fields.hour = of_day / 3600;
  start.fields.minute = of_day / 60 % 60;
  start.fields.second = of_day % 60;
  return start;
}

void LogWrongDate(const DriverContext& context, const Timestamp& now,
                  const RecordFields& fields) {
  char message[kMessageSize];
  TextBuilder text(message, sizeof message);
  text.Append(kWrongDateFrom).Append(fields.extension, fields.extension_length);
  text.Append(kCalled).Append(fields.dialled_number, fields.dialled_length);
  text.Append(kPulses).Int(fields.pulses).Finish();
  LogLine(context, now, message);
}

// The start is shown to the minute.
void LogCall(const DriverContext& context, const Timestamp& now, const RecordFields& fields,
             bool outgoing, const CivilTime& start) {
  char message[kMessageSize];
  TextBuilder text(message, sizeof message);
  if (outgoing) {
    text.Append(kOutgoingFrom).Append(fields.extension, fields.extension_length);
    text.Append(kCalled).Append(fields.dialled_number, fields.dialled_length);
  } else {
    text.Append(kInternalFrom).Append(fields.extension, fields.extension_length);
    text.Put('-').Append(fields.dialled_number, fields.dialled_length);
  }
  text.Append(kPulses).Int(fields.pulses).Append(kStart);
  text.Int(start.day, 2).Put('.').Int(start.month, 2).Put('.');
  text.Int(start.year, 4).Put('.').Put(' ');
  text.Int(start.hour, 2).Put(':').Int(start.minute, 2).Finish();
  LogLine(context, now, message);
}

// The billing store takes the start as two separate objects of the same
// value.
void StoreOutgoingCall(const DriverContext& context, const RecordFields& fields,
                       const CallStart& start) {
  const Timestamp start_date = start.stamp;
  const Timestamp start_time = start.stamp;
  context.StoreCallRecord(context.host, kOutgoingCallKind, &start_date, &start_time,
                          &start.duration, fields.extension, fields.pulses, 0, 0,
                          fields.dialled_number);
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
                      ClockMonthCache& clock_month) {
  const Timestamp now = platform.Now();
  const RecordFields fields = CutRecordFields(line);
  const CivilTime end_fields{YearOfEnd(fields.month, now, clock_month), fields.month, fields.day,
                             fields.hour, fields.minute, 0};
  // MakeTimestamp's test is the one an end must pass.
  const Timestamp end = MakeTimestamp(end_fields.year, end_fields.month, end_fields.day,
                                      end_fields.hour, end_fields.minute, 0);
  if (!IsValid(end)) {
    LogWrongDate(context, now, fields);
    return;
  }
  const CallStart start = FindCallStart(end_fields, end, CutDuration(line));
  const bool outgoing = IsOutgoingCallType(line[kCallTypeColumn]);
  LogCall(context, now, fields, outgoing, start.fields);
  if (outgoing) StoreOutgoingCall(context, fields, start);
}

}  // namespace pbx
