// Rating: what a call costs, from a tariff a finance department can audit.
//
// Money is exact decimal: a whole number of millionths of the currency
// unit in an int64 (six decimals, as many as a [tariff] pricePerPulse may
// have), never binary floating point; arithmetic that would overflow
// throws MoneyOverflow instead of wrapping.
//
// A tariff is a TOML file (LoadTariffFile) of destinations and rates:
//
//   currency = "EUR"
//   holidays = ["2027-01-01"]            # count as sat-sun
//   [[destination]]
//   name = "mobile"
//   prefixes = ["091", "092"]
//   [[rate]]
//   destination = "mobile"               # "other": calls no prefix matches
//   validFrom = "2027-01-01"             # optional: since ever
//   days = "mon-fri"                     # optional: mon-fri, sat-sun, every
//   hours = "07:00-19:00"                # optional: the whole day
//   connectFee = "0.00"                  # optional: 0
//   firstBlockSeconds = 60
//   firstBlockPrice = "0.20"
//   blockSeconds = 30
//   blockPrice = "0.10"
//   minimumCharge = "0.20"               # optional: 0
//   # or instead of the blocks and fees: pricePerPulse = "0.05"
//
// Prices are decimal texts (or whole numbers); a TOML float is refused, as
// it is already binary. A file that cannot mean one thing is refused whole
// with a TariffError "FILE:LINE: reason".
//
// Rate(call):
// - the destination is the one with the longest prefix the dialled number
//   starts with; none: "other";
// - the version is the destination's rates with the latest validFrom on or
//   before the call's start date (no validFrom: since ever); a newer
//   version replaces the older one whole;
// - the band is the version's rate whose days and hours hold at the call's
//   start (a holiday is a sat-sun day; "19:00-07:00" holds from 19:00 to
//   midnight and from midnight to 07:00 of each of its days); it prices the
//   whole call, however long;
// - by duration: 0 s costs nothing; any other call costs the connect fee,
//   the first block and every further block begun (a started block counts
//   whole), and at least the minimum charge; by pulses: pulses x
//   pricePerPulse;
// - the sum is rounded once, to cents (hundredths of the currency unit),
//   half away from zero.
// A call that no rate holds for (its destination has none, none is in force
// yet on its date, or no band of the version covers its start) has no cost:
// unknown, never zero, with the reason in Rating::problem.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

class TariffError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The destination of calls that no prefix matches.
inline constexpr const char* kOtherDestination = "other";

struct Destination {
  std::string name;
  std::vector<std::string> prefixes;
  int line = 0;  // of its [[destination]]
};

enum class Days { kEvery, kMonFri, kSatSun };

// A band's hours in minutes of the day, [from, to); from > to crosses
// midnight. The whole day is 0-1440.
struct Hours {
  int from = 0;
  int to = 24 * 60;
  bool Holds(int minute) const {
    return from < to ? minute >= from && minute < to : minute >= from || minute < to;
  }
};

// One [[rate]].
struct RateRow {
  std::string destination;
  std::string valid_from;  // "YYYY-MM-DD"; empty: since ever
  Days days = Days::kEvery;
  Hours hours;
  bool by_pulses = false;
  Money price_per_pulse;
  Money connect_fee;
  int64_t first_block_seconds = 0;
  Money first_block_price;
  int64_t block_seconds = 0;
  Money block_price;
  Money minimum_charge;
  int line = 0;  // of its [[rate]]

  // Names the row for an auditor, the same for the same row in any edit of
  // the file: "mobile from 2027-01-01 mon-fri 07:00-19:00",
  // "other every 00:00-24:00".
  std::string Id() const;
  // The exact cost before rounding. Throws MoneyOverflow.
  Money Cost(int64_t duration_seconds, int64_t pulses) const;
};

// A call as rating sees it.
struct Call {
  std::string dialled_number;
  std::string start_date;  // "YYYY-MM-DD"
  std::string start_time;  // "HH:MM:SS"
  int64_t duration_seconds = 0;
  int64_t pulses = 0;
};

struct Rating {
  std::string destination;    // "other" when no prefix matches
  std::optional<Money> cost;  // rounded to cents; nullopt: no rate, cost unknown
  std::string rate;           // RateRow::Id() of the rate that priced it; "" without a cost
  int rate_line = 0;          // that rate's line in the tariff file (0: not from a file)
  std::string tariff;         // the tariff's fingerprint, also without a cost
  std::string problem;        // without a cost: why ("no rate for mobile on ...")
};

class Tariff {
 public:
  // Today's `[tariff] pricePerPulse` as a tariff: one rate, for "other",
  // every day and hour, by pulses. Throws TariffError for a price that is
  // not a decimal of at most six places, a negative one, or no currency.
  // Its fingerprint is the SHA-256 of "[tariff]\npricePerPulse = \"P\"\n
  // currency = \"C\"\n" (P as Money::Text writes it).
  static Tariff PerPulse(std::string_view price, std::string_view currency);
  // The same of a price read already (the host reads [tariff] with the
  // settings' ParsePrice, as Validate checks it); not negative.
  static Tariff PerPulse(Money price, std::string_view currency);

  Rating Rate(const Call& call) const;
  // The destination a number dials, by longest prefix; "other" for none.
  const std::string& DestinationOf(std::string_view number) const;

  const std::string& currency() const { return currency_; }
  // The file it was read from, or "[tariff] pricePerPulse".
  const std::string& source() const { return source_; }
  // The SHA-256 of the file's bytes in hex, as sha256sum prints it.
  const std::string& fingerprint() const { return fingerprint_; }
  const std::vector<std::string>& holidays() const { return holidays_; }
  const std::vector<Destination>& destinations() const { return destinations_; }
  const std::vector<RateRow>& rates() const { return rates_; }

 private:
  friend Tariff ParseTariff(std::string_view text, std::string_view name);
  Tariff() = default;
  void Index();  // the lookups below, from the rows
  bool IsSatSun(std::string_view date) const;

  std::string source_;
  std::string fingerprint_;
  std::string currency_;
  std::vector<std::string> holidays_;  // sorted
  std::vector<Destination> destinations_;
  std::vector<RateRow> rates_;
  std::map<std::string, std::string, std::less<>> prefixes_;  // prefix -> destination
  size_t longest_prefix_ = 0;
  // destination -> its versions by validFrom -> the rows of each
  std::map<std::string, std::map<std::string, std::vector<size_t>>, std::less<>> versions_;
};

// Reads and checks a tariff file. Throws TariffError "PATH:LINE: reason" for
// a file that cannot mean one thing (two destinations with one prefix,
// overlapping bands of one destination and version, a negative price, a
// block of 0 s, a rate for an unknown destination, a rate with both pulses
// and blocks or neither, an unknown key, a bad date or time), and
// "tariff file PATH: reason" for one that cannot be read.
Tariff LoadTariffFile(const std::string& path);
// The same from the file's text; `name` stands for the file in messages
// and in source().
Tariff ParseTariff(std::string_view text, std::string_view name);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace pbxhost::rating
