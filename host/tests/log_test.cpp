/*
 * Checks the conversion of code page 1250 bytes to UTF-8 and the file that HostLog writes. The log
 * tests work on a file in a TestDir and read it back whole after the writers have gone out of
 * scope.
 */
#include "host/log.h"

#include <gtest/gtest.h>

#include "host/ole_time.h"
#include "host/tests/test_dir.h"

namespace pbxhost {
namespace {

using testing::ReadFile;
using testing::TestDir;

TEST(Cp1250ToUtf8Test, ConvertsTheCodePage) {
  const struct {
    const char* cp1250;
    const char* utf8;
  } kCases[] = {
      {"Primljeni su podaci premale du\x9Eine", "Primljeni su podaci premale dužine"},
      {"\x8A\x9A\xC8\xE8\xC6\xE6\xD0\xF0\x8E\x9E", "ŠšČčĆćĐđŽž"},
      {"\x80 \xA9 \xFF", "€ © ˙"},
      {"a\x81z", "a\xEF\xBF\xBDz"},  // undefined in the code page
      {"\x1B[2J\x07", "?[2J?"},      // no terminal control from the exchange
      {"tab\there", "tab\there"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Cp1250ToUtf8(c.cp1250), c.utf8);
  }
}

TEST(HostLogTest, WritesStampedUtf8LinesAndAppends) {
  TestDir dir;
  const std::string path = dir / "host.log";
  {
    HostLog log(path, false);
    // The literal is split after \xE8 because a hex escape takes every hex digit that follows, and
    // the "e" of "etak" is one.
    log.DriverLine(ToOleDate({2024, 3, 15, 14, 32, 30}), "Primljeno je - razgovor, po\xE8" "etak");
    // A stamp that is no valid time must not lose the message. The placeholder is padded to 21
    // characters, like a 19-character stamp and two spaces.
    log.DriverLine(Timestamp{0.0, 1}, "bad time");
  }
  {
    HostLog log(path, false);
    log.HostLine("second run");
  }
  const std::string text = ReadFile(path);
  // Position 0 also proves that the second HostLog kept the first run's text.
  EXPECT_EQ(text.find("2024-03-15 14:32:30  Primljeno je - razgovor, početak\n"), 0u) << text;
  EXPECT_NE(text.find("(invalid time)       bad time\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  second run\n"), std::string::npos) << text;
}

TEST(HostLogTest, AnUnopenableFileIsAClearError) {
  TestDir dir;
  try {
    HostLog log(dir / "missing/host.log", false);
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/host.log"), std::string::npos);
  }
}

}  // namespace
}  // namespace pbxhost
