// The framer alone, byte by byte: what each byte does to the line, with no
// host, log or trace in the way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/framer.h"
#include "records/record_line.h"

namespace pbx {
namespace {

using Step = FramerStep;

// Pushes `bytes` into a fresh framer; the steps they gave and the line
// (the whole buffer) afterwards.
struct Pushed {
  // One entry per pushed byte, in order.
  std::vector<FramerStep> steps;
  std::string buffer;
  int length;
};

Pushed Push(const std::string& bytes) {
  char line[kLineBufferSize];
  // A fill other than zero, so that bytes Start() failed to clear would show up in the comparison.
  std::memset(line, 0x55, sizeof line);
  LineFramer framer(line);
  framer.Start();
  Pushed p;
  for (char c : bytes) p.steps.push_back(framer.Push(static_cast<unsigned char>(c)));
  // Takes the length explicitly, because building the string from the pointer alone would end at
  // the first NUL and hide the rest of the buffer.
  p.buffer.assign(line, sizeof line);
  p.length = framer.length();
  return p;
}

std::string Padded(const std::string& text) {
  std::string s = text;
  s.resize(kLineBufferSize, '\0');
  return s;
}

// A space is judged by what is held: with no character or just one, the line starts over, so "* B"
// leaves "B"; from two characters on it is stored, as in "AB C". A line end closes a held line
// without being stored and is skipped when nothing is held.
TEST(LineFramer, EachByteHasItsOutcome) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<FramerStep> steps;
    std::string line;
  } kCases[] = {
      {"letters are stored", "AB", {Step::kStored, Step::kStored}, "AB"},
      {"CR ends a held line", "A\r", {Step::kStored, Step::kLineEnded}, "A"},
      {"LF ends a held line", "A\n", {Step::kStored, Step::kLineEnded}, "A"},
      {"line ends with nothing held are skipped", "\r\n", {Step::kSkipped, Step::kSkipped}, ""},
      {"control bytes are skipped", "\t\x01\x1f", {Step::kSkipped, Step::kSkipped, Step::kSkipped},
       ""},
      {"NUL is skipped", std::string("A\0B", 3), {Step::kStored, Step::kSkipped, Step::kStored},
       "AB"},
      {"a leading space restarts", " A", {Step::kRestarted, Step::kStored}, "A"},
      {"one character and a space are given up", "* B",
       {Step::kStored, Step::kRestarted, Step::kStored}, "B"},
      {"a space after two characters is stored", "AB C",
       {Step::kStored, Step::kStored, Step::kStored, Step::kStored}, "AB C"},
      {"DEL and 0x80-0xFF are stored", "\x7f\x80\xff",
       {Step::kStored, Step::kStored, Step::kStored}, "\x7f\x80\xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Pushed p = Push(c.bytes);
    EXPECT_EQ(p.steps, c.steps);
    EXPECT_EQ(p.buffer, Padded(c.line));
    EXPECT_EQ(p.length, static_cast<int>(c.line.size()));
  }
}

// The 61st and 62nd characters are dropped without ending the line, so the carriage return still
// reports one complete line, cut to 60 characters.
TEST(LineFramer, SixtyCharactersAreKeptAndTheRestDropped) {
  const Pushed p = Push(std::string(62, 'x') + "\r");
  ASSERT_EQ(p.steps.size(), 63u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(p.steps[static_cast<std::size_t>(i)], Step::kStored) << i;
  EXPECT_EQ(p.steps[60], Step::kDropped);
  EXPECT_EQ(p.steps[61], Step::kDropped);
  EXPECT_EQ(p.steps[62], Step::kLineEnded);
  EXPECT_EQ(p.length, kRecordLength);
  EXPECT_EQ(p.buffer, Padded(std::string(60, 'x')));
}

TEST(LineFramer, StartClearsTheWholeBufferForTheNextLine) {
  char line[kLineBufferSize];
  // The buffer is uninitialised at this point; Start() has to run before the first Push.
  LineFramer framer(line);
  framer.Start();
  // Fills the line to its limit, so the second Start() has the most to clear.
  for (char c : std::string(60, 'y')) framer.Push(static_cast<unsigned char>(c));
  framer.Start();
  EXPECT_EQ(framer.length(), 0);
  EXPECT_EQ(std::string(line, sizeof line), std::string(kLineBufferSize, '\0'));
  // A carriage return ends a line that holds something, so being skipped shows that nothing of the
  // old line is held.
  EXPECT_EQ(framer.Push('\r'), Step::kSkipped);
}

}  // namespace
}  // namespace pbx
