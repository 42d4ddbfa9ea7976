// The second migration of each engine tells a finished request's outcome
// from what an older host kept: the result code, else the driver's last log
// line, matched with LIKE patterns. The patterns are read from the SQL files
// and held against the driver's texts (pbxdriver_texts.h) as the host keeps
// them, in UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/cp1250.h"
#include "pbxdriver_texts.h"

namespace pbxhost {
namespace {

// One WHEN of the CASE, or its ELSE (column empty).
struct Branch {
  std::string column;  // "result" or "last_message"
  bool like = false;   // LIKE pattern, else equality
  std::string value;
  std::string outcome;
};

std::string ReadMigration(const std::string& engine, const std::string& prefix) {
  const std::filesystem::path dir = std::filesystem::path(PBXHOST_SQL_DIR) / engine;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }
  ADD_FAILURE() << "no " << prefix << "*.sql in " << dir;
  return "";
}

// The CASE that sets requests.outcome, in its order.
std::vector<Branch> OutcomeCase(const std::string& sql) {
  const std::size_t start = sql.find("SET outcome = CASE");
  const std::size_t end = sql.find(" END", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  const std::string text = sql.substr(start, end - start + 4);
  const std::regex branch(
      R"re(WHEN\s+(\w+)\s+(LIKE|=)\s+'([^']*)'\s+THEN\s+'([a-z-]+)'|ELSE\s+'([a-z-]+)'\s+END)re");
  std::vector<Branch> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), branch);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m[5].matched) {
      out.push_back({"", false, "", m[5]});
    } else {
      out.push_back({m[1], m[2] == "LIKE", m[3], m[4]});
    }
  }
  return out;
}

// LIKE as both engines read these patterns: '%' any run of characters, '_'
// one character (of UTF-8), everything else itself. Case counts, as in
// PostgreSQL (SQLite's LIKE ignores ASCII case, which only widens a match).
bool Like(const std::string& text, std::size_t t, const std::string& pattern, std::size_t p) {
  const auto next_character = [&](std::size_t i) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i;
  };
  if (p == pattern.size()) return t == text.size();
  if (pattern[p] == '%') {
    for (std::size_t i = t;; i = next_character(i)) {
      if (Like(text, i, pattern, p + 1)) return true;
      if (i >= text.size()) return false;
    }
  }
  if (t == text.size()) return false;
  if (pattern[p] == '_') return Like(text, next_character(t), pattern, p + 1);
  return text[t] == pattern[p] && Like(text, t + 1, pattern, p + 1);
}
bool Like(const std::string& text, const std::string& pattern) {
  return Like(text, 0, pattern, 0);
}

std::string Evaluate(const std::vector<Branch>& branches, const std::string& result,
                     const std::string& last_message) {
  for (const Branch& b : branches) {
    if (b.column.empty()) return b.outcome;
    const std::string& value = b.column == "result" ? result : last_message;
    if (b.like ? Like(value, b.value) : value == b.value) return b.outcome;
  }
  return "(none)";
}

TEST(OutcomePatterns, LikeReadsPercentAndUnderscore) {
  EXPECT_TRUE(Like("abc", "abc"));
  EXPECT_FALSE(Like("abc", "ab"));
  EXPECT_TRUE(Like("abc", "a%"));
  EXPECT_TRUE(Like("abc", "%c"));
  EXPECT_TRUE(Like("abc", "%b%"));
  EXPECT_TRUE(Like("", "%"));
  EXPECT_FALSE(Like("abc", "%d%"));
  EXPECT_TRUE(Like("izvršena", "izvr_ena"));  // "š" is one character of two bytes
  EXPECT_FALSE(Like("izvršena", "izvr__ena"));
  EXPECT_FALSE(Like("Abc", "abc"));
}

// Every outcome the driver reports, as an older host kept it: the result
// code and the last log line in UTF-8.
TEST(OutcomePatterns, TheMigrationsTellEachOutcomeFromTheDriversTexts) {
  char given_up[128];
  std::snprintf(given_up, sizeof given_up, PBX_TEXT_GIVEN_UP_FORMAT, 4);
  const struct {
    const char* result;
    std::string last_message;
    const char* outcome;
  } kCases[] = {
      {"", pbxcommon::Cp1250ToUtf8(PBX_TEXT_EXECUTED), "executed"},
      {"", pbxcommon::Cp1250ToUtf8(PBX_TEXT_REFUSED), "refused"},
      {"0001", pbxcommon::Cp1250ToUtf8(given_up), "given-up"},
      {"0003", pbxcommon::Cp1250ToUtf8(PBX_TEXT_NOT_SENDABLE), "not-sent"},
  };
  for (const char* engine : {"sqlite", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::vector<Branch> branches = OutcomeCase(ReadMigration(engine, "002-"));
    int patterns = 0;
    for (const Branch& b : branches) patterns += b.like ? 1 : 0;
    ASSERT_EQ(patterns, 2) << "a LIKE pattern for executed and one for refused";
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.last_message);
      EXPECT_EQ(Evaluate(branches, c.result, c.last_message), c.outcome);
    }
  }
}

}  // namespace
}  // namespace pbxhost
