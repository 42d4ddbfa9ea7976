/*
 * Checks, by exact comparison of expected strings, how text is made fit for display: control bytes
 * escaped, long texts quoted and cut, arguments inside a message quoted, and Windows-1250 bytes
 * turned into UTF-8. The cases share no fixture.
 */
#include "common/text.h"

#include "common/cp1250.h"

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
  // The limit of 64 is inclusive: 64 bytes pass whole, while 5000 keep the first 64, with the dots
  // outside the closing quote.
  EXPECT_EQ(Shown(std::string(5000, 'a')), "\"" + std::string(64, 'a') + "\"...");
  // The limit counts bytes before escaping, so two input bytes show as three characters.
  EXPECT_EQ(Shown("a\nb", 2), "\"a\\n\"...");
  // A cut never splits a UTF-8 character: "š" is two bytes.
  EXPECT_EQ(Shown("aš", 2), "\"a\"...");
}

TEST(TextTest, ArgumentsQuotedByAParserAreShownAndTheMessageIsOneLine) {
  const std::string long_arg(100, 'p');
  const char* argv[] = {"prog", "--rate", "x\ny", long_arg.c_str(), "ok"};
  const std::string message =
      "bad x\ny and " + long_arg + " but ok\tstays, C:\\path keeps its backslash";
  // Only the argument with a newline and the 100-byte one gain quotes; elsewhere the tab is
  // escaped but the backslash is not doubled.
  EXPECT_EQ(TameArguments(message, 5, argv),
            "bad \"x\\ny\" and \"" + std::string(64, 'p') +
                "\"... but ok\\tstays, C:\\path keeps its backslash");
}

TEST(Cp1250Test, EachByteBecomesItsCharacterOrAMark) {
  // Literals are split after a hex escape where the next letter is a hex digit, which the escape
  // would otherwise swallow.
  const struct {
    std::string in, out;
  } kCases[] = {
      {"plain\ttext", "plain\ttext"},
      {"po\xE8" "etak", "početak"},
      {"\x8A\x8E\xC8\xC6\xD0\x9A\x9E\xE8\xE6\xF0", "ŠŽČĆĐšžčćđ"},
      {"\x80 \xA7 \xFF", "€ § ˙"},
      // An undefined byte is marked, and the bytes after it are read on.
      {"a\x81\xE8\x98" "b", "a\uFFFDč\uFFFDb"},
      {"bell\x07 del\x7F cr\r", "bell? del? cr?"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Cp1250ToUtf8(c.in), c.out);
    // The second call reads the table of high bytes that an earlier conversion built.
    EXPECT_EQ(Cp1250ToUtf8(c.in), c.out) << "again: the same";
  }
}

}  // namespace
}  // namespace pbxcommon
