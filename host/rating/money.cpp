// Money: millionths of the currency unit in an int64, read from and written
// as decimal text.
#include <cstdio>

#include "host/rating/rating.h"

namespace pbxhost::rating {

std::optional<Money> Money::Parse(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  // A text without a point and one ending in a point both give an empty fraction here, so the
  // check below must look at dot to tell "5" from "5.".
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (whole.empty() || !digits(whole) || !digits(fraction) ||
      (dot != std::string_view::npos && fraction.empty()) ||
      fraction.size() > static_cast<size_t>(kDecimals)) {
    return std::nullopt;
  }
  int64_t micros = 0;
  for (const char c : whole) {
    // Each digit is added in micros from the start: "12" goes through 1000000 to 12000000.
    // Overflow is therefore caught at the digit that causes it.
    if (__builtin_mul_overflow(micros, 10, &micros) ||
        __builtin_add_overflow(micros, (c - '0') * kMicrosPerUnit, &micros)) {
      return std::nullopt;
    }
  }
  // The first decimal is worth 100000 micros and each next one a tenth of that: "0.25" adds 200000
  // and 50000. The limit of six decimals keeps scale at 1 or more while it is used.
  int64_t scale = kMicrosPerUnit / 10;
  for (const char c : fraction) {
    if (__builtin_add_overflow(micros, (c - '0') * scale, &micros)) return std::nullopt;
    scale /= 10;
  }
  return Money(negative ? -micros : micros);
}

std::string Money::Text() const {
  // The magnitude as unsigned: -INT64_MIN does not fit an int64.
  const uint64_t magnitude =
      micros_ < 0 ? uint64_t{0} - static_cast<uint64_t>(micros_) : static_cast<uint64_t>(micros_);
  char text[40];
  std::snprintf(text, sizeof text, "%s%llu.%06llu", micros_ < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / kMicrosPerUnit),
                static_cast<unsigned long long>(magnitude % kMicrosPerUnit));
  std::string out = text;
  // Two decimals at least, and no trailing zero past them.
  const size_t keep = out.find('.') + 3;
  // 3000000 micros print as "3.000000" and are cut to "3.00"; 2500 print as "0.002500" and are cut
  // to "0.0025".
  size_t end = out.size();
  while (end > keep && out[end - 1] == '0') --end;
  out.resize(end);
  return out;
}

Money Money::RoundedToCents() const {
  int64_t cents = micros_ / kMicrosPerCent;  // towards zero
  // The remainder has the sign of the amount, so at most one of the two steps applies: 14999
  // leaves 4999 and stays at 1 cent, 15000 leaves 5000 and becomes 2.
  const int64_t rest = micros_ % kMicrosPerCent;
  if (rest >= kMicrosPerCent / 2) ++cents;
  if (rest <= -kMicrosPerCent / 2) --cents;
  // The only amounts whose rounding overflows lie within a cent of the ends.
  int64_t micros = 0;
  if (__builtin_mul_overflow(cents, kMicrosPerCent, &micros)) {
    throw MoneyOverflow("an amount beyond what money holds");
  }
  return Money(micros);
}

Money Money::operator+(Money other) const {
  int64_t sum = 0;
  // The builtin reports overflow where a plain signed addition would be undefined behaviour.
  if (__builtin_add_overflow(micros_, other.micros_, &sum)) {
    throw MoneyOverflow("an amount beyond what money holds");
  }
  return Money(sum);
}

Money Money::operator-(Money other) const {
  int64_t difference = 0;
  if (__builtin_sub_overflow(micros_, other.micros_, &difference)) {
    throw MoneyOverflow("an amount beyond what money holds");
  }
  return Money(difference);
}

Money Money::operator*(int64_t times) const {
  int64_t product = 0;
  // RateRow::Cost multiplies prices by counts through this operator, and Tariff::Rate turns the
  // exception into a problem text.
  if (__builtin_mul_overflow(micros_, times, &product)) {
    throw MoneyOverflow("an amount beyond what money holds");
  }
  return Money(product);
}

}  // namespace pbxhost::rating
