#include "common/text.h"

#include <gtest/gtest.h>

namespace pbxcommon {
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

TEST(TextTest, ArgumentsQuotedByAParserAreShownAndTheMessageIsOneLine) {
  const std::string long_arg(100, 'p');
  const char* argv[] = {"prog", "--rate", "x\ny", long_arg.c_str(), "ok"};
  const std::string message =
      "bad x\ny and " + long_arg + " but ok\tstays, C:\\path keeps its backslash";
  EXPECT_EQ(TameArguments(message, 5, argv),
            "bad \"x\\ny\" and \"" + std::string(64, 'p') +
                "\"... but ok\\tstays, C:\\path keeps its backslash");
}

}  // namespace
}  // namespace pbxcommon
