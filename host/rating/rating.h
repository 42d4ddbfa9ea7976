// Rating: what a call costs, from a tariff a finance department can audit.
//
// Money is exact decimal: a whole number of millionths of the currency
// unit in an int64 (six decimals, as many as a [tariff] pricePerPulse may
// have), never binary floating point; arithmetic that would overflow
// throws MoneyOverflow instead of wrapping.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pbxhost::rating {

class MoneyOverflow : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

// An amount of the currency: a whole number of millionths.
class Money {
 public:
  static constexpr int kDecimals = 6;
  static constexpr int64_t kMicrosPerUnit = 1'000'000;
  static constexpr int64_t kMicrosPerCent = kMicrosPerUnit / 100;

  constexpr Money() = default;
  static constexpr Money FromMicros(int64_t micros) { return Money(micros); }
  constexpr int64_t micros() const { return micros_; }

  // "3", "0.20", "-0.01", "0.000125": an optional '-', digits, and an
  // optional '.' with one to six digits after it. nullopt for anything else
  // (a '+', spaces, ".5", "5.", a seventh decimal, an exponent, too large).
  static std::optional<Money> Parse(std::string_view text);
  // Exact, with two to six decimals: "0.20", "-3.00", "0.0025". Parse reads
  // it back to the same amount.
  std::string Text() const;

  // To the nearest cent, half away from zero: 0.005 -> 0.01,
  // -0.005 -> -0.01, 0.0049 -> 0.00.
  Money RoundedToCents() const;

  // Throw MoneyOverflow where the result would not fit.
  Money operator+(Money other) const;
  Money operator-(Money other) const;
  Money operator*(int64_t times) const;
  Money& operator+=(Money other) { return *this = *this + other; }

  constexpr auto operator<=>(const Money&) const = default;

 private:
  constexpr explicit Money(int64_t micros) : micros_(micros) {}
  int64_t micros_ = 0;
};

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace pbxhost::rating
