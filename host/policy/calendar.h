// Dates as the policy counts them: days since 1970-01-01, weekdays, and
// the texts the store keeps ("YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS").
#pragma once

#include <optional>
#include <string>

#include "host/system/system.h"

namespace pbxhost::policy {

// Days since 1970-01-01 of a real day.
long long DayNumber(int year, int month, int day);
// The date of a day number.
LocalTime DateOfDay(long long day);
// 0 Monday .. 6 Sunday.
int Weekday(long long day);
// "YYYY-MM-DD" (the start of a longer text) as a day number; nullopt for
// anything else.
std::optional<long long> ParseDay(const std::string& text);
// "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD HH:MM", or "YYYY-MM-DD" as its
// midnight) as minutes since 1970-01-01 00:00; nullopt otherwise.
std::optional<long long> ParseMinute(const std::string& text);
// "YYYY-MM-DD" of a day number, and "YYYY-MM-DD HH:MM" of a minute.
std::string DayText(long long day);
std::string MinuteText(long long minute);
long long MinuteOf(const LocalTime& t);  // minutes since 1970-01-01 00:00

}  // namespace pbxhost::policy
