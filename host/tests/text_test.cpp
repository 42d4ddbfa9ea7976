#include "host/text.h"

#include <gtest/gtest.h>

namespace pbxhost {
namespace {

TEST(TextTest, ControlBytesAreEscapedSoATextStaysOneLine) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"plain text", "plain text"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jbell\x07\x7f", "\\x1B[2Jbell\\x07\\x7F"},
      {"back\\slash", "back\\\\slash"},  // an escape cannot be forged either
      {"Promjena kategorije je izvršena", "Promjena kategorije je izvršena"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EscapeControls(c.in), c.out) << c.out;
  }
}

TEST(TextTest, ShownTextsAreQuotedAndCut) {
  EXPECT_EQ(Shown("ttyS0"), "\"ttyS0\"");
  EXPECT_EQ(Shown(std::string(64, 'a')), "\"" + std::string(64, 'a') + "\"");
  EXPECT_EQ(Shown(std::string(5000, 'a')), "\"" + std::string(64, 'a') + "\"...");
  EXPECT_EQ(Shown("a\nb", 2), "\"a\\n\"...");
  // A cut never splits a UTF-8 character: "š" is two bytes.
  EXPECT_EQ(Shown("aš", 2), "\"a\"...");
}

}  // namespace
}  // namespace pbxhost
