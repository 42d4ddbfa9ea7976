/*
 * Chooses the console's language and writes its texts, dates and money in it. A saved choice or
 * the browser's Accept-Language header gives a Language, which the other functions take as their
 * first argument. The texts come from one macro list, expanded here into a table that is indexed
 * by the Text value. Nothing here keeps state between calls, and a date or month that cannot be
 * read is returned as given.
 */
#include "host/web/texts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pbxhost::web {
namespace {

struct Row {
  std::string_view english;
  std::string_view croatian;
};

// Tr uses the value of a Text as the index into this table, so the rows have to stand in the order
// of the enumerators.
constexpr Row kRows[] = {
#define PBX_TEXT_ROW(key, english, croatian) {english, croatian},
    PBX_CONSOLE_TEXTS(PBX_TEXT_ROW)
#undef PBX_TEXT_ROW
};

constexpr Text kKeys[] = {
#define PBX_TEXT_LIST(key, english, croatian) Text::key,
    PBX_CONSOLE_TEXTS(PBX_TEXT_LIST)
#undef PBX_TEXT_LIST
};

// ASCII only, so the result does not depend on the process's locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the language range `range` ("hr-HR", "EN", "*") is of `code`
// ("hr"): the code itself, or the code and a subtag.
bool RangeOf(std::string_view range, std::string_view code) {
  // Checked first, so that the loop below cannot read past the end of a short range.
  if (range.size() < code.size()) return false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (Lower(range[i]) != code[i]) return false;
  }
  // "hr-HR" has '-' right after the code and fits; "hrv" has 'v' there and does not.
  return range.size() == code.size() || range[code.size()] == '-';
}

// The q-value of a range's parameters ("q=0.8"); 1 without one, -1 for
// one that is not a number from 0 to 1 (the range is then left out).
double Quality(std::string_view parameters) {
  // Parameters other than q are skipped, so "level=1;q=0.9" gives 0.9.
  double q = 1;
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    const std::string_view p = Trim(parameters.substr(0, semicolon));
    // npos + 1 is 0, so without this check the last parameter would be read again forever.
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon + 1);
    if (p.size() < 2 || Lower(p[0]) != 'q' || p[1] != '=') continue;
    // strtod needs a terminating NUL, which a string_view does not have.
    const std::string value(Trim(p.substr(2)));
    char* end = nullptr;
    q = std::strtod(value.c_str(), &end);
    // "q=" has to be caught by its emptiness, since strtod gives 0 for it and stops at the
    // terminator. "abc" stops at its first letter.
    if (value.empty() || *end != '\0' || q < 0 || q > 1) return -1;
  }
  return q;
}

bool IsDate(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  // The positions of the digits; only after this check can the arithmetic below rely on them.
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  const int month = (t[5] - '0') * 10 + (t[6] - '0');
  const int day = (t[8] - '0') * 10 + (t[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// "05" -> "5": Croatian writes the day and the month without a leading zero.
std::string_view Unpadded(std::string_view two) { return two[0] == '0' ? two.substr(1) : two; }

}  // namespace

const char* LanguageCode(Language language) {
  return language == Language::kCroatian ? "hr" : "en";
}

std::optional<Language> ParseLanguage(std::string_view code) {
  for (const Language l : kLanguages) {
    if (code == LanguageCode(l)) return l;
  }
  return std::nullopt;
}

const char* LanguageName(Language language) {
  return language == Language::kCroatian ? "Hrvatski" : "English";
}

std::optional<Language> AcceptedLanguage(std::string_view header) {
  std::optional<Language> best;
  double best_q = 0;  // a range must be above 0 to count
  while (!header.empty()) {
    const size_t comma = header.find(',');
    const std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? "" : header.substr(comma + 1);
    const size_t semicolon = item.find(';');
    const std::string_view range = Trim(item.substr(0, semicolon));
    const double q = semicolon == std::string_view::npos ? 1 : Quality(item.substr(semicolon + 1));
    std::optional<Language> language;
    if (RangeOf(range, "hr")) language = Language::kCroatian;
    // "*" accepts any language and is given English, the same fallback as in ChooseLanguage.
    if (RangeOf(range, "en") || range == "*") language = Language::kEnglish;
    // The strict comparison keeps the first of two equal ranges and drops both q=0 and the -1 of a
    // bad q. In "de;q=0.9,hr;q=0.3" German sets no language, so 0.3 is compared with 0 and
    // Croatian wins.
    if (language && q > best_q) {
      best = language;
      best_q = q;
    }
  }
  return best;
}

Language ChooseLanguage(std::optional<Language> saved, std::string_view accept_language) {
  if (saved) return *saved;
  return AcceptedLanguage(accept_language).value_or(Language::kEnglish);
}

// Between a Croatian date's parts: a narrow column breaks the line between
// dates, never inside one.
constexpr const char* kNoBreakSpace = "\xC2\xA0";

std::string DateShown(Language language, std::string_view d) {
  if (language == Language::kEnglish || !IsDate(d)) return std::string(d);
  // "2026-12-05" becomes "5. 12. 2026." with no-break spaces.
  return std::string(Unpadded(d.substr(8, 2))) + "." + kNoBreakSpace +
         std::string(Unpadded(d.substr(5, 2))) + "." + kNoBreakSpace + std::string(d.substr(0, 4)) +
         ".";
}

std::string DateTimeShown(Language language, std::string_view t) {
  // More than 11 characters means that t[10] exists and that at least one character of time
  // follows it.
  if (t.size() <= 11 || !IsDate(t.substr(0, 10)) || (t[10] != ' ' && t[10] != 'T')) {
    return std::string(t);
  }
  if (language == Language::kEnglish) return std::string(t);
  return DateShown(language, t.substr(0, 10)) + " " + std::string(t.substr(11));
}

std::string MonthShown(Language language, std::string_view m) {
  // Adding a first day lets IsDate check the month: "2027-13" turns into "2027-13-01" and fails.
  // It also fixes the length at 7, which the substr calls below count on.
  if (language == Language::kEnglish || !IsDate(std::string(m) + "-01")) return std::string(m);
  return std::string(Unpadded(m.substr(5, 2))) + "." + kNoBreakSpace + std::string(m.substr(0, 4)) +
         ".";
}

std::string MoneyShown(Language language, long long cents) {
  const bool negative = cents < 0;
  // The sign is removed in unsigned arithmetic, which wraps by definition; negating the smallest
  // long long would overflow. For -5 this gives 5.
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  const std::string whole = std::to_string(magnitude / 100);
  const char group = language == Language::kCroatian ? '.' : ',';
  const char point = language == Language::kCroatian ? ',' : '.';
  std::string out = negative ? "-" : "";
  for (size_t i = 0; i < whole.size(); ++i) {
    // A separator goes where the digits left are a multiple of three: "1234567" gets one before
    // index 1 (6 left) and index 4 (3 left), but none in front of the first digit.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += group;
    out += whole[i];
  }
  char fraction[4];
  std::snprintf(fraction, sizeof fraction, "%02llu", magnitude % 100);
  return out + point + fraction;
}

std::string Tr(Language language, Text key) {
  const Row& row = kRows[static_cast<size_t>(key)];
  return std::string(language == Language::kCroatian ? row.croatian : row.english);
}

// Translates a name that is known by its English form, such as one that comes as data; a name not
// in the list is shown as it is.
std::string TrName(Language language, const std::string& name,
                   std::initializer_list<std::pair<const char*, Text>> names) {
  for (const auto& [english, text] : names) {
    if (name == english) return Tr(language, text);
  }
  return name;
}

std::string Tr(Language language, Text key, std::initializer_list<std::string> values) {
  // The explicit vector picks the overload below, which does the work.
  return Tr(language, key, std::vector<std::string>(values));
}

// One pass over the text, copying into `out`; a value goes straight to `out` and is never scanned,
// so a "{0}" inside it stays as written.
std::string Tr(Language language, Text key, const std::vector<std::string>& given) {
  const std::string text = Tr(language, key);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
    // "{}" and braces around anything but digits are ordinary text, which also means that stoul
    // gets digits only.
    if (close != std::string::npos && close > i + 1 &&
        std::all_of(text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(close),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      const size_t n = std::stoul(text.substr(i + 1, close - i - 1));
      if (n < given.size()) {
        out += given[n];
        // The loop's own step then moves past the closing brace.
        i = close;
        continue;
      }
    }
    // Also reached for a place that has no value: its brace is copied here and the rest follows
    // character by character.
    out += text[i];
  }
  return out;
}

std::string_view EnglishText(Text key) { return kRows[static_cast<size_t>(key)].english; }
std::string_view CroatianText(Text key) { return kRows[static_cast<size_t>(key)].croatian; }

std::vector<Text> AllTexts() { return std::vector<Text>(std::begin(kKeys), std::end(kKeys)); }

}  // namespace pbxhost::web
