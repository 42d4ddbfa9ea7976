// The query part of the console's own links: every byte a link could
// carry comes back as it was sent.
#include <gtest/gtest.h>

#include "host/web/query.h"

namespace pbxhost::web {
namespace {

TEST(HtmlQueryTest, EncodesEveryByteButTheUnreservedOnes) {
  const struct {
    std::string text, encoded;
  } kCases[] = {
      {"", ""},
      {"abcXYZ019-_.!~*'()", "abcXYZ019-_.!~*'()"},
      {"2026-12-01", "2026-12-01"},
      {" ", "%20"},
      {"&=?#+%/", "%26%3D%3F%23%2B%25%2F"},
      {"<b>\"", "%3Cb%3E%22"},
      {"\xC5\xBE", "%C5%BE"},  // a UTF-8 letter, byte by byte
      {std::string("\n\x7F\0x", 4), "%0A%7F%00x"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(EncodeQueryPart(k.text), k.encoded);
  }
}

TEST(HtmlQueryTest, JoinsNamesAndValuesInTheOrderOfTheNames) {
  EXPECT_EQ(QueryText({}), "");
  EXPECT_EQ(QueryText({{"to", "2026-12-31"}, {"from", ""}, {"a b", "x&y"}}),
            "a%20b=x%26y&from=&to=2026-12-31");
  EXPECT_EQ(QueryText({{"by", "day"}, {"by", "month"}}), "by=day&by=month");
}

}  // namespace
}  // namespace pbxhost::web
