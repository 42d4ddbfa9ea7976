// The console's languages: the choice from the account and the browser,
// the catalogue of texts, and dates and money as each language writes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "host/web/texts.h"

namespace pbxhost::web {
namespace {

constexpr Language kEn = Language::kEnglish;
constexpr Language kHr = Language::kCroatian;

// Each row is a whole header and the language it has to yield; nullopt means that nothing in it
// fits, which leaves the default to ChooseLanguage. In "hr-HR,hr;q=0.9,en-US;q=0.8,en;q=0.7" the
// first range has no q and so counts as 1, which no later one exceeds. "*" stands for English even
// at q=0.1, when nothing else fits.
TEST(LanguageTest, AcceptLanguageChoosesTheBestOfEnglishAndCroatian) {
  const struct {
    const char* header;
    std::optional<Language> want;
  } kCases[] = {
      {"", std::nullopt},
      {"hr", kHr},
      {"hr-HR", kHr},
      {"HR-hr", kHr},
      {"en-US,en;q=0.9", kEn},
      {"hr-HR,hr;q=0.9,en-US;q=0.8,en;q=0.7", kHr},
      {"en;q=0.5, hr;q=0.8", kHr},       // the higher q, not the first
      {"hr;q=0.8, en;q=0.8", kHr},       // equal q: the first
      {"de-DE,de;q=0.9,hr;q=0.3", kHr},  // German is not offered: the next one asked
      {"de-DE,fr;q=0.9", std::nullopt},
      {"*", kEn},
      {"de,*;q=0.1", kEn},
      {"hr;q=0, en;q=0.1", kEn},  // q=0: not acceptable
      {"hr;q=0", std::nullopt},
      {"hrv", std::nullopt},       // not a subtag of hr
      {"english", std::nullopt},
      {"sr-Latn, hr;q=0.2", kHr},
      {" hr ; q=0.7 , en ; q=0.6", kHr},
      {"hr;q=abc, en;q=0.4", kEn},  // a q that is no number leaves the range out
      {"hr;q=1.5, en;q=0.4", kEn},
      {"hr;level=1;q=0.9, en;q=0.8", kHr},
      {",,;,hr", kHr},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.header);
    EXPECT_EQ(AcceptedLanguage(k.header), k.want);
  }
}

// A saved choice wins even over a header that asks for the other language. Without one the header
// decides, and English is the fallback for an empty header or a language not offered.
TEST(LanguageTest, TheAccountsChoiceComesBeforeTheBrowsers) {
  const struct {
    std::optional<Language> saved;
    const char* header;
    Language want;
  } kCases[] = {
      {std::nullopt, "", kEn},
      {std::nullopt, "fr", kEn},
      {std::nullopt, "hr-HR", kHr},
      {kEn, "hr-HR", kEn},
      {kHr, "en-US", kHr},
      {kHr, "", kHr},
  };
  for (const auto& k : kCases) {
    // The saved code joins the header in the trace because "hr-HR" and the empty header each occur
    // in more than one row.
    SCOPED_TRACE(std::string(k.header) + (k.saved ? LanguageCode(*k.saved) : " (none)"));
    EXPECT_EQ(ChooseLanguage(k.saved, k.header), k.want);
  }
}

// ParseLanguage takes the exact codes only. Case folding and subtags belong to AcceptedLanguage,
// so "HR" and "hr-HR" are refused here though a header may carry them.
TEST(LanguageTest, CodesGoBothWays) {
  for (const Language l : kLanguages) EXPECT_EQ(ParseLanguage(LanguageCode(l)), l);
  EXPECT_EQ(ParseLanguage("hr"), kHr);
  EXPECT_EQ(ParseLanguage("HR"), std::nullopt);
  EXPECT_EQ(ParseLanguage(""), std::nullopt);
  EXPECT_EQ(ParseLanguage("hr-HR"), std::nullopt);
}

// Croatian drops leading zeros and puts a no-break space (U+00A0) between the parts, while English
// keeps the ISO form. Text that is not a full valid date has to come back unchanged in both
// languages, so a caller can pass in any string.
TEST(LanguageTest, DatesAsEachLanguageWritesThem) {
  const struct {
    const char* iso;
    const char* english;
    const char* croatian;
  } kDays[] = {
      {"2026-12-25", "2026-12-25", "25.\u00a012.\u00a02026."},
      {"2027-01-05", "2027-01-05", "5.\u00a01.\u00a02027."},
      {"2026-10-01", "2026-10-01", "1.\u00a010.\u00a02026."},
      {"", "", ""},
      {"2026-12", "2026-12", "2026-12"},            // no day: as it is
      {"25.12.2026", "25.12.2026", "25.12.2026"},
      {"2026-1x-25", "2026-1x-25", "2026-1x-25"},
      {"2026-13-01", "2026-13-01", "2026-13-01"},  // no such month
      {"2026-12-32", "2026-12-32", "2026-12-32"},
      {"2026-00-10", "2026-00-10", "2026-00-10"},
  };
  for (const auto& k : kDays) {
    SCOPED_TRACE(k.iso);
    EXPECT_EQ(DateShown(kEn, k.iso), k.english);
    EXPECT_EQ(DateShown(kHr, k.iso), k.croatian);
  }
  const struct {
    const char* iso;
    const char* croatian;
  } kTimes[] = {
      {"2026-12-25 14:03:00", "25.\u00a012.\u00a02026. 14:03:00"},
      {"2026-12-25T08:00:59", "25.\u00a012.\u00a02026. 08:00:59"},
      {"2026-12-25", "2026-12-25"},  // a day alone is DateShown's
      {"2026-12-25x14:03", "2026-12-25x14:03"},
      {"", ""},
  };
  for (const auto& k : kTimes) {
    SCOPED_TRACE(k.iso);
    // English shows the input itself in every row, the "T" form included; only Croatian replaces
    // the separator with a space.
    EXPECT_EQ(DateTimeShown(kEn, k.iso), k.iso);
    EXPECT_EQ(DateTimeShown(kHr, k.iso), k.croatian);
  }
  EXPECT_EQ(MonthShown(kEn, "2026-12"), "2026-12");
  EXPECT_EQ(MonthShown(kHr, "2026-12"), "12.\u00a02026.");
  EXPECT_EQ(MonthShown(kHr, "2027-03"), "3.\u00a02027.");
  // Month 13 fails the date check, so the text comes back as it was given.
  EXPECT_EQ(MonthShown(kHr, "2027-13"), "2027-13");
}

// Amounts are whole cents, and the two languages swap the group and decimal signs. 99999 and
// 100000 stand on either side of the first group separator. The last row is the smallest long
// long, whose positive counterpart does not fit the type; it is written as a subtraction because
// its digits alone are too large for a long long literal.
TEST(LanguageTest, MoneyAsEachLanguageWritesIt) {
  const struct {
    long long cents;
    const char* english;
    const char* croatian;
  } kCases[] = {
      {0, "0.00", "0,00"},
      {5, "0.05", "0,05"},
      {-5, "-0.05", "-0,05"},
      {99999, "999.99", "999,99"},
      {100000, "1,000.00", "1.000,00"},
      {123456, "1,234.56", "1.234,56"},
      {-123456, "-1,234.56", "-1.234,56"},
      {12345678901, "123,456,789.01", "123.456.789,01"},
      {-9223372036854775807LL - 1, "-92,233,720,368,547,758.08", "-92.233.720.368.547.758,08"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.cents);
    EXPECT_EQ(MoneyShown(kEn, k.cents), k.english);
    EXPECT_EQ(MoneyShown(kHr, k.cents), k.croatian);
  }
}

// The places "{0}", "{1}" of a text.
std::multiset<std::string> Places(std::string_view text) {
  // A multiset, so a place used twice in one language and once in the other shows as a difference,
  // while the order may differ between the languages.
  std::multiset<std::string> places;
  // The search goes on one past each opening brace, so a brace that is never closed cannot hold
  // the loop.
  for (size_t i = text.find('{'); i != std::string_view::npos; i = text.find('{', i + 1)) {
    const size_t close = text.find('}', i);
    if (close != std::string_view::npos) places.insert(std::string(text.substr(i, close - i + 1)));
  }
  return places;
}

// Whether `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length of the sequence: 0xC4 >> 5 is 6, so two
    // bytes. A continuation byte in first place, such as 0x91, matches none of the patterns and
    // gives 0.
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is checked against the end before the bytes after the first are read, so a
    // sequence cut off at the end is refused and not read past.
    if (length == 0 || i + length > text.size()) return false;
    for (size_t j = 1; j < length; ++j) {
      if ((static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Goes through the whole catalogue, so a new text is covered without a change here. A translation
// that loses or renumbers a place would drop a value or show a bare "{1}" to the user.
TEST(TextsTest, EveryTextHasBothLanguagesWithTheSamePlaces) {
  const std::vector<Text> keys = AllTexts();
  // An empty list would let the loop below pass without checking a single text.
  ASSERT_FALSE(keys.empty());
  for (const Text key : keys) {
    const std::string_view en = EnglishText(key);
    const std::string_view hr = CroatianText(key);
    SCOPED_TRACE(std::string(en));
    EXPECT_FALSE(en.empty());
    EXPECT_FALSE(hr.empty());
    EXPECT_TRUE(IsUtf8(hr));
    EXPECT_EQ(Places(en), Places(hr)) << hr;
    EXPECT_EQ(Tr(kEn, key), en);
    EXPECT_EQ(Tr(kHr, key), hr);
  }
}

TEST(TextsTest, CroatianIsWrittenWithItsOwnLetters) {
  // Not "Pocetna", "Izvjesca": the letters č ć ž š đ as UTF-8.
  EXPECT_EQ(Tr(kHr, Text::kMenuHome), "Po\xC4\x8D" "etna");
  // The literal is split before the "a" because a hex escape takes in every hex digit that
  // follows: "\x87a" would be read as one escape. The "u" after \x91 below is no hex digit and
  // needs no split.
  EXPECT_EQ(Tr(kHr, Text::kMenuReports), "Izvje\xC5\xA1\xC4\x87" "a");
  EXPECT_EQ(Tr(kHr, Text::kSpooled), "U me\xC4\x91uspremniku");
}

TEST(TextsTest, ValuesFillTheirPlaces) {
  EXPECT_EQ(Tr(kEn, Text::kPagerRange, {"1", "50", "120"}), "1-50 of 120 calls ");
  EXPECT_EQ(Tr(kHr, Text::kPagerRange, {"1", "50", "120"}), "1-50 od 120 poziva ");
  EXPECT_EQ(Tr(kEn, Text::kCost, {"EUR"}), "Cost EUR");
  // A value is put in as it is, never read for places itself.
  EXPECT_EQ(Tr(kEn, Text::kCost, {"{0}"}), "Cost {0}");
  // A place without a value stays.
  EXPECT_EQ(Tr(kEn, Text::kPagerRange, {"1"}), "1-{1} of {2} calls ");
  // The place may stand elsewhere in the sentence than in English, since values go by number and
  // not by position.
  EXPECT_EQ(Tr(kHr, Text::kCallCount, {"7"}), "poziva: 7");
}

}  // namespace
}  // namespace pbxhost::web
