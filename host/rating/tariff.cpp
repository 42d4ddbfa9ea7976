// The tariff: reading and checking the file, and rating a call by it.
#include <sys/stat.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "common/text.h"
#include "host/rating/rating.h"

namespace pbxhost::rating {
namespace {

// Also the size of the bitsets in Coverage and the value that "24:00" parses to.
constexpr int kMinutesPerDay = 24 * 60;
constexpr int64_t kMaxBlockSeconds = 86400;
// The refusals in ReadDestinations spell out this limit and the next one as 32 and 64, so the
// texts must change along with the values.
constexpr size_t kMaxPrefix = 32;
constexpr size_t kMaxName = 64;

// ---- dates and times ----

bool AllDigits(std::string_view s) {
  // An empty text does not count as digits, although the search alone would accept it.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Expects text that AllDigits has accepted. The callers pass two or four digits, so the sum stays
// far below the range of an int.
int Number(std::string_view digits) {
  int n = 0;
  for (const char c : digits) n = n * 10 + (c - '0');
  return n;
}

// "YYYY-MM-DD", a day of the calendar.
std::optional<std::chrono::sys_days> ParseDate(std::string_view t) {
  // The size is tested first, which keeps the indexes and substrings in range. The fixed width
  // also matters later: holidays and versions are ordered by comparing dates as texts, which is
  // only right when all have the same form.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !AllDigits(t.substr(0, 4)) ||
      !AllDigits(t.substr(5, 2)) || !AllDigits(t.substr(8, 2))) {
    return std::nullopt;
  }
  const std::chrono::year_month_day day{std::chrono::year(Number(t.substr(0, 4))),
                                        std::chrono::month(Number(t.substr(5, 2))),
                                        std::chrono::day(Number(t.substr(8, 2)))};
  // The digits alone do not make a date: "2027-02-29" gets this far and is refused here, while
  // "2028-02-29" passes.
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day);
}

// "HH:MM" into minutes of the day; "24:00" (the end of the day) only when
// `end` is set.
std::optional<int> ParseClock(std::string_view t, bool end) {
  if (t.size() != 5 || t[2] != ':' || !AllDigits(t.substr(0, 2)) || !AllDigits(t.substr(3, 2))) {
    return std::nullopt;
  }
  const int hour = Number(t.substr(0, 2));
  const int minute = Number(t.substr(3, 2));
  // Must come before the hour test, which would refuse 24. "24:01" does not match here and fails
  // there.
  if (end && hour == 24 && minute == 0) return kMinutesPerDay;
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

// A call's "HH:MM:SS" into the minute of the day it falls in.
std::optional<int> ParseCallTime(std::string_view t) {
  // The seconds are checked and then dropped: "18:59:59" falls in minute 1139, so a band from
  // 19:00, which starts at 1140, does not hold yet.
  if (t.size() != 8 || t[5] != ':' || !AllDigits(t.substr(6, 2)) || Number(t.substr(6, 2)) > 59) {
    return std::nullopt;
  }
  return ParseClock(t.substr(0, 5), false);
}

// A band that ends at 1440 prints as "24:00", the same form that ParseClock reads.
std::string ClockText(int minutes) {
  char text[24];
  std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
  return text;
}

const char* DaysName(Days days) {
  switch (days) {
    case Days::kMonFri:
      return "mon-fri";
    case Days::kSatSun:
      return "sat-sun";
    case Days::kEvery:
      break;
  }
  return "every";
}

// Part of RateRow::Id as well as of the overlap message, so a change of format here changes the
// ids that ratings carry.
std::string BandText(const RateRow& row) {
  return std::string(DaysName(row.days)) + " " + ClockText(row.hours.from) + "-" +
         ClockText(row.hours.to);
}

// ---- reading the file ----

// The keys each table knows; anything else is refused, so that a misspelt
// key cannot pass as a rate that silently lacks it.
const std::set<std::string_view> kTopKeys = {"currency", "holidays", "destination", "rate"};
const std::set<std::string_view> kDestinationKeys = {"name", "prefixes"};
// A new key for a rate has to be added here as well as where it is read, or CheckKeys refuses the
// files that use it.
const std::set<std::string_view> kRateKeys = {
    "destination", "validFrom",         "days",            "hours",
    "connectFee",  "firstBlockSeconds", "firstBlockPrice", "blockSeconds",
    "blockPrice",  "minimumCharge",     "pricePerPulse"};
// The keys of a rate by duration: all four or none.
constexpr const char* kBlockKeys[] = {"firstBlockSeconds", "firstBlockPrice", "blockSeconds",
                                      "blockPrice"};

// Turns TOML nodes into checked values. Each reading method either returns a usable value or
// throws through Refuse, so the functions below need no error results of their own.
class Reader {
 public:
  explicit Reader(std::string_view name) : name_(name) {}

  // Being noreturn, it lets callers use a value right after the check that refuses its absence.
  [[noreturn]] void Refuse(int line, const std::string& reason) const {
    throw TariffError(name_ + ":" + std::to_string(line) + ": " + reason);
  }
  [[noreturn]] void Refuse(const toml::node& at, const std::string& reason) const {
    Refuse(Line(at), reason);
  }
  static int Line(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

  void CheckKeys(const toml::table& table, const std::set<std::string_view>& known,
                 const char* where) const {
    for (const auto& [key, value] : table) {
      if (known.count(key.str()) == 0) {
        // Points at the key itself, as the value may begin on a later line.
        Refuse(static_cast<int>(key.source().begin.line),
               "unknown key " + pbxcommon::Shown(key.str()) + where);
      }
    }
  }

  std::string String(const toml::node& node, const char* key) const {
    // value_exact converts nothing, so a number or a boolean is refused and not turned into text.
    const std::optional<std::string> text = node.value_exact<std::string>();
    if (!text) Refuse(node, std::string(key) + " must be a text in quotes");
    return *text;
  }

  // A date as a text ("2027-01-01") or as a TOML date (2027-01-01).
  std::string Date(const toml::node& node, const char* key) const {
    if (const toml::value<toml::date>* d = node.as_date()) {
      char text[16];
      const toml::date& v = d->get();
      // Brings a TOML date into the same ten characters as a quoted one, so that both forms
      // compare equal as texts. The remainders hold each field to its width.
      std::snprintf(text, sizeof text, "%04d-%02d-%02d", v.year % 10000, v.month % 100,
                    v.day % 100);
      if (ParseDate(text)) return text;
      Refuse(node, std::string(key) + " is not a day of the calendar");
    }
    const std::optional<std::string> text = node.value_exact<std::string>();
    // A node that is no text and a text that is no date share this refusal; only the second has a
    // value to show.
    if (!text || !ParseDate(*text)) {
      Refuse(node, std::string(key) + " must be a date \"YYYY-MM-DD\"" +
                       (text ? ", not " + pbxcommon::Shown(*text) : ""));
    }
    return *text;
  }

  // A price: a decimal text, or a whole number; never negative, never a
  // TOML float (already a binary fraction).
  Money Price(const toml::node& node, const char* key) const {
    std::optional<Money> money;
    std::string shown;
    if (const std::optional<int64_t> whole = node.value_exact<int64_t>()) {
      shown = std::to_string(*whole);
      // A whole number goes through its decimal text, so Parse also refuses one that is too large
      // once scaled to micros.
      money = Money::Parse(shown);
    } else if (node.is_floating_point()) {
      Refuse(node, std::string(key) + " must be a decimal in quotes, such as \"0.20\": a TOML "
                                      "number with a point is a binary fraction, not exact");
    } else if (const std::optional<std::string> text = node.value_exact<std::string>()) {
      shown = pbxcommon::Shown(*text);
      money = Money::Parse(*text);
    } else {
      Refuse(node, std::string(key) + " must be a decimal in quotes, such as \"0.20\"");
    }
    if (!money) {
      Refuse(node, std::string(key) + " " + shown +
                       " must be a decimal such as \"0.20\", with at most six decimals");
    }
    // Parse accepts a minus sign, so negative prices are turned away here. "-0.00" equals zero and
    // passes.
    if (*money < Money()) Refuse(node, std::string(key) + " " + shown + " is negative");
    return *money;
  }

  int64_t Seconds(const toml::node& node, const char* key) const {
    const std::optional<int64_t> seconds = node.value_exact<int64_t>();
    if (!seconds) Refuse(node, std::string(key) + " must be a whole number of seconds");
    // The lower bound of 1 also protects RateRow::Cost, which divides by block_seconds.
    if (*seconds < 1 || *seconds > kMaxBlockSeconds) {
      Refuse(node, std::string(key) + " must be 1 to " + std::to_string(kMaxBlockSeconds) +
                       " seconds, not " + std::to_string(*seconds));
    }
    return *seconds;
  }

  // An array of tables, [[key]]; none when the key is missing.
  std::vector<const toml::table*> Tables(const toml::table& root, const char* key) const {
    // The pointers lead into root, so the result must not outlive it. ParseTariff keeps root alive
    // until all tables are read.
    std::vector<const toml::table*> out;
    const toml::node* node = root.get(key);
    if (node == nullptr) return out;
    const toml::array* array = node->as_array();
    if (array == nullptr) Refuse(*node, std::string(key) + " must be tables [[" + key + "]]");
    for (const toml::node& item : *array) {
      const toml::table* table = item.as_table();
      if (table == nullptr) Refuse(item, std::string(key) + " must be tables [[" + key + "]]");
      out.push_back(table);
    }
    return out;
  }

 private:
  std::string name_;
};

std::string ReadCurrency(const Reader& r, const toml::table& root) {
  const toml::node* node = root.get("currency");
  if (node == nullptr) r.Refuse(1, "currency is missing: the three-letter code, such as \"EUR\"");
  const std::string code = r.String(*node, "currency");
  // Only the form is checked, three capital letters; there is no list of known currencies, so
  // "XYZ" passes too.
  const bool letters = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) {
                         return c >= 'A' && c <= 'Z';
                       });
  if (!letters) {
    r.Refuse(*node, "currency must be a three-letter code such as \"EUR\", not " +
                        pbxcommon::Shown(code));
  }
  return code;
}

std::vector<std::string> ReadHolidays(const Reader& r, const toml::table& root) {
  std::vector<std::string> days;
  const toml::node* node = root.get("holidays");
  if (node == nullptr) return days;
  const toml::array* array = node->as_array();
  if (array == nullptr) r.Refuse(*node, "holidays must be a list of dates [\"YYYY-MM-DD\", ...]");
  for (const toml::node& day : *array) days.push_back(r.Date(day, "a holiday"));
  // IsSatSun does a binary search and needs this order. Texts of the form YYYY-MM-DD sort by date.
  // A day listed twice is not an error: the copies are merged.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

bool PrintableName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName &&
         std::none_of(name.begin(), name.end(), [](char c) {
           // The cast makes bytes from 0x80 up large positive numbers even where char is signed,
           // so the UTF-8 bytes of an accented name are not taken for control characters.
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

std::vector<Destination> ReadDestinations(const Reader& r, const toml::table& root) {
  std::vector<Destination> out;
  // Both maps live across all the tables, so a repeated name or prefix is found wherever it stands
  // in the file, and the message can give the line of the first one.
  std::map<std::string, int> names;     // name -> line
  std::map<std::string, std::pair<std::string, int>> owners;  // prefix -> destination, line
  for (const toml::table* table : r.Tables(root, "destination")) {
    Destination d;
    d.line = Reader::Line(*table);
    r.CheckKeys(*table, kDestinationKeys, " in [[destination]]");
    const toml::node* name = table->get("name");
    if (name == nullptr) r.Refuse(d.line, "a [[destination]] needs a name");
    d.name = r.String(*name, "name");
    if (!PrintableName(d.name)) {
      r.Refuse(*name, "a destination's name is 1 to 64 characters without control characters");
    }
    // DestinationOf returns this name when nothing matches, so a declared destination of the same
    // name could not be told from that case.
    if (d.name == kOtherDestination) {
      r.Refuse(*name, "\"other\" is the destination of calls that no prefix matches: it has no "
                      "[[destination]], only rates");
    }
    // emplace leaves an existing entry as it was, so on a repeat at->second is the line of the
    // first use.
    if (const auto [at, fresh] = names.emplace(d.name, Reader::Line(*name)); !fresh) {
      r.Refuse(*name, "destination " + pbxcommon::Shown(d.name) + " is already named at line " +
                          std::to_string(at->second));
    }
    const toml::node* prefixes = table->get("prefixes");
    const toml::array* list = prefixes == nullptr ? nullptr : prefixes->as_array();
    if (list == nullptr || list->empty()) {
      // Without a prefixes key the line of the table is named; with an empty list or a wrong type,
      // the line of the value.
      r.Refuse(prefixes == nullptr ? d.line : Reader::Line(*prefixes),
               "destination " + pbxcommon::Shown(d.name) +
                   " needs prefixes, a list of the numbers' first digits such as [\"091\"]");
    }
    for (const toml::node& item : *list) {
      const std::string prefix = r.String(item, "a prefix");
      if (prefix.empty() || prefix.size() > kMaxPrefix ||
          prefix.find_first_not_of("0123456789*#") != std::string::npos) {
        r.Refuse(item, "a prefix is 1 to 32 digits (or * and #), not " + pbxcommon::Shown(prefix));
      }
      // Only identical prefixes clash. "09" and "091" may belong to different destinations, since
      // DestinationOf tries the longer one first.
      const auto [at, fresh] = owners.emplace(prefix, std::pair(d.name, Reader::Line(item)));
      if (!fresh) {
        r.Refuse(item, "prefix " + pbxcommon::Shown(prefix) + " is already " +
                           (at->second.first == d.name ? "listed" : "a prefix of " +
                                pbxcommon::Shown(at->second.first)) +
                           " at line " + std::to_string(at->second.second) +
                           ": a number must have one destination");
      }
      d.prefixes.push_back(prefix);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// A rate's destination: one the file names, or "other".
std::string ReadRateDestination(const Reader& r, const toml::table& table, int line,
                                const std::vector<Destination>& destinations) {
  const toml::node* destination = table.get("destination");
  if (destination == nullptr) {
    r.Refuse(line, "a [[rate]] needs a destination (\"other\" for calls no prefix matches)");
  }
  const std::string name = r.String(*destination, "destination");
  // Needs the complete list of destinations, which is why ParseTariff reads them before the rates.
  // A [[rate]] may still stand above its [[destination]] in the file.
  const bool known = name == kOtherDestination ||
                     std::any_of(destinations.begin(), destinations.end(),
                                 [&](const Destination& d) { return d.name == name; });
  if (!known) {
    r.Refuse(*destination, "destination " + pbxcommon::Shown(name) +
                               " has no [[destination]] (\"other\" is the one of calls no "
                               "prefix matches)");
  }
  return name;
}

// When a rate holds: validFrom, days and hours.
void ReadRateWhen(const Reader& r, const toml::table& table, RateRow* row) {
  // Without the key valid_from stays empty, and the empty text sorts before each date, which makes
  // it the oldest version in the index.
  if (const toml::node* from = table.get("validFrom")) row->valid_from = r.Date(*from, "validFrom");

  if (const toml::node* days = table.get("days")) {
    const std::string text = r.String(*days, "days");
    if (text == "mon-fri") {
      row->days = Days::kMonFri;
    } else if (text == "sat-sun") {
      // "every" needs no branch that sets it, as it is the default of RateRow; the last test only
      // keeps it from being refused.
      row->days = Days::kSatSun;
    } else if (text != "every") {
      r.Refuse(*days, "days must be \"mon-fri\", \"sat-sun\" or \"every\", not " +
                          pbxcommon::Shown(text));
    }
  }

  if (const toml::node* hours = table.get("hours")) {
    const std::string text = r.String(*hours, "hours");
    // The length and the dash are tested before the text is cut. "24:00" is allowed only as the
    // end: "00:00-24:00" gives 0 to 1440, while "24:00-07:00" is refused.
    const std::optional<int> from =
        text.size() == 11 && text[5] == '-' ? ParseClock(text.substr(0, 5), false) : std::nullopt;
    const std::optional<int> to =
        text.size() == 11 && text[5] == '-' ? ParseClock(text.substr(6), true) : std::nullopt;
    if (!from || !to) {
      r.Refuse(*hours, "hours must be \"HH:MM-HH:MM\" (\"07:00-19:00\", \"19:00-07:00\" across "
                       "midnight), not " + pbxcommon::Shown(text));
    }
    // Refuse does not return: both are set from here on.
    const int start = from.value_or(0);
    const int end = to.value_or(0);
    // With equal ends Hours::Holds takes its branch across midnight and is true for each minute,
    // so "07:00-07:00" would hold the whole day.
    if (start == end) {
      r.Refuse(*hours, "hours " + pbxcommon::Shown(text) +
                           " start where they end: for the whole day leave hours out");
    }
    // An end below the start is kept as it is: "19:00-00:00" gives from 1140 and to 0, which holds
    // from 19:00 until midnight.
    row->hours = Hours{start, end};
  }
}

// A rate by duration: the four block keys, and the connect fee and the
// minimum charge when given.
void ReadRateBlocks(const Reader& r, const toml::table& table, RateRow* row) {
  // Two passes give two messages: with none of the four keys the rate may have been meant either
  // way, with some of them the first missing key is named. A rate with only a connectFee gets the
  // first message.
  bool any_block = false;
  for (const char* key : kBlockKeys) any_block = any_block || table.get(key) != nullptr;
  if (!any_block) {
    r.Refuse(row->line, "a rate needs pricePerPulse, or firstBlockSeconds, firstBlockPrice, "
                        "blockSeconds and blockPrice");
  }
  for (const char* key : kBlockKeys) {
    if (table.get(key) == nullptr) {
      r.Refuse(row->line, std::string("a rate by duration needs ") + key +
                              " too (firstBlockSeconds, firstBlockPrice, blockSeconds, blockPrice)");
    }
  }
  // The loop above has found all four keys, so none of these lookups is null.
  row->first_block_seconds = r.Seconds(*table.get("firstBlockSeconds"), "firstBlockSeconds");
  row->first_block_price = r.Price(*table.get("firstBlockPrice"), "firstBlockPrice");
  row->block_seconds = r.Seconds(*table.get("blockSeconds"), "blockSeconds");
  row->block_price = r.Price(*table.get("blockPrice"), "blockPrice");
  // The fee and the minimum keep their default of zero when absent, which leaves the result of
  // Cost unchanged.
  if (const toml::node* fee = table.get("connectFee")) {
    row->connect_fee = r.Price(*fee, "connectFee");
  }
  if (const toml::node* least = table.get("minimumCharge")) {
    row->minimum_charge = r.Price(*least, "minimumCharge");
  }
}

RateRow ReadRate(const Reader& r, const toml::table& table,
                 const std::vector<Destination>& destinations) {
  RateRow row;
  // Set before anything else is read, because refusals about missing keys have only the line of
  // the table to point at.
  row.line = Reader::Line(table);
  r.CheckKeys(table, kRateKeys, " in [[rate]]");
  row.destination = ReadRateDestination(r, table, row.line, destinations);
  ReadRateWhen(r, table, &row);

  // Pulses or blocks: one of the two, and the blocks whole.
  const toml::node* pulse = table.get("pricePerPulse");
  const toml::node* by_duration = nullptr;
  // Looks at the two optional keys as well, so pricePerPulse together with only a minimumCharge is
  // refused and the minimum is not silently ignored.
  for (const char* key : {"firstBlockSeconds", "firstBlockPrice", "blockSeconds", "blockPrice",
                          "connectFee", "minimumCharge"}) {
    if (by_duration == nullptr) by_duration = table.get(key);
  }
  if (pulse != nullptr && by_duration != nullptr) {
    r.Refuse(*pulse, "a rate prices by pulses (pricePerPulse) or by duration (connectFee, "
                     "blocks, minimumCharge), not by both");
  }
  if (pulse != nullptr) {
    row.by_pulses = true;
    // The duration fields stay zero, block_seconds included. Cost returns for by_pulses before it
    // reads them.
    row.price_per_pulse = r.Price(*pulse, "pricePerPulse");
    return row;
  }
  ReadRateBlocks(r, table, &row);
  return row;
}

// The moments of a week a band holds: minutes of a mon-fri day and of a
// sat-sun day.
struct Coverage {
  std::bitset<kMinutesPerDay> mon_fri;
  std::bitset<kMinutesPerDay> sat_sun;

  // One bit for each minute, so a band across midnight needs no special case in the comparison:
  // "19:00-07:00" sets 0 to 419 and 1140 to 1439.
  explicit Coverage(const RateRow& row) {
    for (int minute = 0; minute < kMinutesPerDay; ++minute) {
      if (!row.hours.Holds(minute)) continue;
      // Each test excludes only the opposite kind of day, so a band for every day sets both
      // bitsets.
      if (row.days != Days::kSatSun) mon_fri.set(minute);
      if (row.days != Days::kMonFri) sat_sun.set(minute);
    }
  }
  // A shared minute counts only on the same kind of day: mon-fri 07:00-19:00 and sat-sun
  // 07:00-19:00 do not meet.
  bool Meets(const Coverage& other) const {
    return (mon_fri & other.mon_fri).any() || (sat_sun & other.sat_sun).any();
  }
};

// Two bands of one destination and version that hold at one moment would
// leave a call there two prices.
void CheckBands(const Reader& r, const std::vector<RateRow>& rates) {
  // Compares each row with the rows before it, so the later one of a pair is refused and the
  // earlier one named in the message.
  for (size_t i = 0; i < rates.size(); ++i) {
    const Coverage mine(rates[i]);
    for (size_t j = 0; j < i; ++j) {
      // Bands of different versions may overlap, because Rate looks at a single version for a
      // call. Within one version, mon-fri 07:00-19:00 and every 18:00-20:00 clash from 18:00 to
      // 18:59 on a mon-fri day.
      if (rates[j].destination != rates[i].destination ||
          rates[j].valid_from != rates[i].valid_from || !mine.Meets(Coverage(rates[j]))) {
        continue;
      }
      r.Refuse(rates[i].line, "this rate of " + pbxcommon::Shown(rates[i].destination) +
                                  (rates[i].valid_from.empty() ? "" : " from " +
                                                                          rates[i].valid_from) +
                                  " (" + BandText(rates[i]) + ") overlaps the one at line " +
                                  std::to_string(rates[j].line) + " (" + BandText(rates[j]) +
                                  "): a call there would have two prices");
    }
  }
}

// DestinationOf returns a reference to a std::string, so the fallback needs an object that lasts
// beyond the call.
const std::string kOther = kOtherDestination;

}  // namespace

// ---- the rows ----

std::string RateRow::Id() const {
  return destination + (valid_from.empty() ? "" : " from " + valid_from) + " " + BandText(*this);
}

Money RateRow::Cost(int64_t duration_seconds, int64_t pulses) const {
  // Rates by pulses know no fee or minimum: zero pulses cost nothing, whatever the duration.
  if (by_pulses) return price_per_pulse * pulses;
  // Has to come before the sum, or a call of 0 s would pay the connect fee, the first block and
  // the minimum.
  if (duration_seconds <= 0) return Money();
  Money cost = connect_fee + first_block_price;
  if (duration_seconds > first_block_seconds) {
    // Every further block begun counts whole.
    const int64_t rest = duration_seconds - first_block_seconds;
    // With a first block of 60 s at 0.20 and blocks of 30 s at 0.10, a call of 95 s has a rest of
    // 35 s, which is 1 + 1 blocks, and costs 0.40. Adding the remainder as a separate block avoids
    // the overflow that rounding up by block_seconds - 1 could cause for a huge rest.
    cost += block_price * (rest / block_seconds + (rest % block_seconds != 0 ? 1 : 0));
  }
  return std::max(cost, minimum_charge);
}

// ---- the tariff ----

Tariff ParseTariff(std::string_view text, std::string_view name) {
  const Reader r(name);
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(name));
  } catch (const toml::parse_error& e) {
    // The exception of the TOML library becomes a TariffError with file and line, so callers see
    // one form for syntax and content errors.
    r.Refuse(static_cast<int>(e.source().begin.line), std::string(e.description()));
  }
  r.CheckKeys(root, kTopKeys, "");
  Tariff t;
  t.source_ = name;
  // Taken from the raw text, so even an edited comment gives a new fingerprint though the prices
  // stay the same.
  t.fingerprint_ = Sha256Hex(text);
  t.currency_ = ReadCurrency(r, root);
  t.holidays_ = ReadHolidays(r, root);
  t.destinations_ = ReadDestinations(r, root);
  for (const toml::table* table : r.Tables(root, "rate")) {
    t.rates_.push_back(ReadRate(r, *table, t.destinations_));
  }
  if (t.rates_.empty()) r.Refuse(1, "no [[rate]]: a tariff without rates prices no call");
  // Runs once all rows are read, as two clashing bands can stand anywhere in the file. Index comes
  // last because it stores positions in rates_.
  CheckBands(r, t.rates_);
  t.Index();
  return t;
}

Tariff LoadTariffFile(const std::string& path) {
  const auto fail = [&](const std::string& reason) -> TariffError {
    return TariffError("tariff file " + pbxcommon::Shown(path, 4096) + ": " + reason);
  };
  // A directory or a device is refused before it is read.
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (stat(path.c_str(), &st) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  // Binary mode avoids any translation of line ends, which would make the fingerprint differ from
  // that of the bytes on disk.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) throw fail("cannot be read");
  return ParseTariff(bytes.str(), path);
}

Tariff Tariff::PerPulse(std::string_view price, std::string_view currency) {
  const std::optional<Money> money = Money::Parse(price);
  // A price that cannot be read and a negative one get the same message here; the overload below
  // tests the sign again for callers that bring a Money.
  if (!money || *money < Money()) {
    throw TariffError("[tariff] pricePerPulse " + pbxcommon::Shown(price) +
                      " must be a decimal such as 0.05 (at most six decimals)");
  }
  return PerPulse(*money, currency);
}

Tariff Tariff::PerPulse(Money price, std::string_view currency) {
  if (price < Money()) {
    throw TariffError("[tariff] pricePerPulse " + price.Text() + " must not be negative");
  }
  if (currency.empty()) throw TariffError("[tariff] needs a currency with its price");
  Tariff t;
  t.source_ = "[tariff] pricePerPulse";
  t.currency_ = currency;
  // The price goes in as Text writes it, so "0.05" and "0.050" give the same fingerprint.
  t.fingerprint_ = Sha256Hex("[tariff]\npricePerPulse = \"" + price.Text() +
                             "\"\ncurrency = \"" + std::string(currency) + "\"\n");
  RateRow row;
  row.destination = kOtherDestination;
  row.by_pulses = true;
  row.price_per_pulse = price;
  t.rates_.push_back(row);
  t.Index();
  return t;
}

// To be called once, when the rows are final: a second call would append each row to versions_
// again. Positions are stored rather than pointers, so they stay right when the Tariff is copied
// or moved.
void Tariff::Index() {
  for (const Destination& d : destinations_) {
    for (const std::string& prefix : d.prefixes) {
      prefixes_.emplace(prefix, d.name);
      longest_prefix_ = std::max(longest_prefix_, prefix.size());
    }
  }
  for (size_t i = 0; i < rates_.size(); ++i) {
    versions_[rates_[i].destination][rates_[i].valid_from].push_back(i);
  }
}

const std::string& Tariff::DestinationOf(std::string_view number) const {
  // Tries the longest possible prefix first, so the first hit is the right one: with "09" and
  // "091", the number 0915 stops at "091". An empty number or a tariff without prefixes skips the
  // loop.
  for (size_t length = std::min(longest_prefix_, number.size()); length > 0; --length) {
    // The map compares with std::less<>, so the piece of the number is looked up without building
    // a std::string.
    const auto found = prefixes_.find(number.substr(0, length));
    if (found != prefixes_.end()) return found->second;
  }
  return kOther;
}

bool Tariff::IsSatSun(std::string_view date) const {
  if (std::binary_search(holidays_.begin(), holidays_.end(), date)) return true;
  // The date must already be valid, as the result of ParseDate is dereferenced unchecked. Rate
  // tests it before it calls this.
  const std::chrono::weekday day(*ParseDate(date));
  return day == std::chrono::Saturday || day == std::chrono::Sunday;
}

// Narrows the call down step by step: destination, version, band, cost. A step that finds nothing
// returns with the reason in problem and cost left empty, so callers must test cost before using
// it.
Rating Tariff::Rate(const Call& call) const {
  Rating out;
  out.tariff = fingerprint_;
  out.destination = DestinationOf(call.dialled_number);
  const std::optional<int> minute = ParseCallTime(call.start_time);
  if (!ParseDate(call.start_date) || !minute) {
    out.problem = "no rate: the start " +
                  pbxcommon::Shown(call.start_date + " " + call.start_time) +
                  " is not a date and time";
    return out;
  }
  // Refused here because Cost would price a negative duration at zero and negative pulses below
  // zero.
  if (call.duration_seconds < 0 || call.pulses < 0) {
    out.problem = "no rate: a negative duration or pulse count";
    return out;
  }
  const std::string at = " at " + call.start_date + " " + call.start_time;
  const auto versions = versions_.find(out.destination);
  if (versions == versions_.end()) {
    out.problem = "no rate for " + out.destination + ": the tariff has none";
    return out;
  }
  // The latest version that is in force on the day.
  auto version = versions->second.upper_bound(call.start_date);
  // upper_bound gives the first version that starts after the day, so begin means that all of them
  // start later. With versions from 2027-01-01 and 2027-07-01, a call on 2027-07-01 gets the end
  // and steps back to the July one.
  if (version == versions->second.begin()) {
    out.problem = "no rate for " + out.destination + at + ": the first is from " +
                  versions->second.begin()->first;
    return out;
  }
  --version;
  const bool sat_sun = IsSatSun(call.start_date);
  // Only this version is searched; a gap in its bands is not filled from an older one. CheckBands
  // has made sure that at most one row of a parsed file holds.
  for (const size_t index : version->second) {
    const RateRow& row = rates_[index];
    // For a band limited to some days, both sides must agree on whether it is a sat-sun day. The
    // day is that of the call's start: mon-fri 19:00-07:00 holds on Monday at 02:00 but not on
    // Saturday at 02:00.
    const bool day = row.days == Days::kEvery || (row.days == Days::kSatSun) == sat_sun;
    if (!day || !row.hours.Holds(*minute)) continue;
    try {
      // Both the sum and the rounding can throw, and cost is assigned only after both, so it stays
      // empty on overflow.
      out.cost = row.Cost(call.duration_seconds, call.pulses).RoundedToCents();
    } catch (const MoneyOverflow&) {
      out.problem = "no cost: the call's cost by " + row.Id() + " is beyond what money holds";
      return out;
    }
    out.rate = row.Id();
    out.rate_line = row.line;
    return out;
  }
  // Names the version and the kind of day, so that a holiday on a weekday explains why a mon-fri
  // band did not hold.
  out.problem = "no rate for " + out.destination +
                (version->first.empty() ? "" : " from " + version->first) + at +
                (sat_sun ? " (a sat-sun day)" : " (a mon-fri day)") + ": no band holds then";
  return out;
}

}  // namespace pbxhost::rating
