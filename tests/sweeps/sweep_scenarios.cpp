/*
 * Builds the rows of input, settings and requests that the sweeps replay, and picks those of one
 * mode. The rows are made once, at the first call of OwnScenarios, and kept in a static vector, so
 * the pointers ScenariosToSweep hands out stay valid. Collection rows script the line through
 * Bytes and Result chunks; command rows lean on queued requests and on how the model exchange
 * answers.
 */
#include "tests/sweeps/sweep_scenarios.h"

#include <climits>
#include <cstdio>

namespace pbx::sweeps {
namespace {

using testing::Chunk;
using testing::QueuedRequest;
using testing::Scenario;

Chunk Bytes(std::string bytes) { return Chunk{std::move(bytes), PBX_READ_BYTE}; }
// The empty bytes are what marks a result chunk for the rig, so Bytes must not be given an empty
// string.
Chunk Result(int result) { return Chunk{"", result}; }

std::vector<Scenario> MakeOwnScenarios() {
  std::vector<Scenario> rows;
  const std::string outgoing = Record("03151435", "00230", "  12", 'M', "123", "201");
  const std::string blank_type = Record("03150901", "10501", "   3", ' ', "0038514811", "7");
  const std::string incoming = Record("02281159", "0003 ", "   0", 'I', "4411", "12");
  // Month 13: the record has its full 60 columns, but its date does not exist.
  const std::string bad_date = Record("13011200", "00100", "   1", 'M', "999", "201");

  {
    // The records end in CR LF, in LF alone and in CR alone, as any of them ends a line.
    Scenario s{"SweepRecords"};
    s.input = {Bytes(outgoing + "\r\n"), Bytes(blank_type + "\r\n"), Bytes(incoming + "\n"),
               Bytes(bad_date + "\r"), Bytes(outgoing + "\r\n")};
    rows.push_back(s);
  }
  {
    Scenario s{"SweepShortPartialLong"};
    // The time-out turns "HALF A LI" into a partial line and leaves "NE" as a short one. The
    // record cut at column 30 likewise gives a partial and a short line. The last record has all
    // 60 columns when -2 arrives, so it counts as partial, and the CR LF after it ends nothing.
    s.input = {Bytes("* HELLO\r\n"), Bytes("SHORT LINE\r\n"),
               Bytes(outgoing + "EXTRA CHARACTERS\r\n"), Bytes("HALF A LI"),
               Result(PBX_READ_TIMEOUT), Bytes("NE\r\n"), Bytes(outgoing.substr(0, 30)),
               Result(1), Bytes(outgoing.substr(30) + "\r\n"), Result(INT_MIN),
               Bytes(outgoing), Result(-2), Bytes("\r\n")};
    rows.push_back(s);
  }
  {
    // Control bytes inside a record are skipped; bytes above 0x7F are kept.
    std::string tabbed = outgoing;
    tabbed.insert(20, "\t\x01\x1f");
    Scenario s{"SweepNoise"};
    // The length is given because the string starts with a zero byte, where a plain literal would
    // end. In the row's "x y" the space drops the single character before it, so the line is
    // framed as "y".
    s.input = {Bytes("\r\n\n\r\r\n"), Bytes(std::string("\x00\x07\x1b", 3)), Bytes(tabbed + "\r\n"),
               Bytes("\x8a\x9e\xff\xe8 \xc8\x80\r\n"), Bytes("x y\r\n"), Bytes("  \r\n")};
    rows.push_back(s);
  }

  const std::string secret = "Tajna#Lozinka9";
  {
    Scenario s{"SweepPermitAndBar"};
    s.command_mode = 1;
    s.sign_on_text1 = "OPERATOR";
    s.sign_on_text2 = secret;
    s.after_input = PBX_READ_TIMEOUT;
    s.requests = {QueuedRequest{"66", "201", "1", 0}, QueuedRequest{"67", "202", "3", 1}};
    rows.push_back(s);
  }
  {
    Scenario s{"SweepEchoRefused"};
    s.command_mode = 1;
    s.echo_mode = 1;
    s.sign_on_text1 = secret;
    s.after_input = PBX_READ_TIMEOUT;
    s.exchange.verdict = "NOT ACCEPTED";
    s.requests = {QueuedRequest{"67", "4711", "2", 0}};
    rows.push_back(s);
  }
  {
    // No answer ever: the request times out, is requeued and given up.
    Scenario s{"SweepSilentGivenUp"};
    s.command_mode = 1;
    s.sign_on_text1 = secret;
    s.after_input = PBX_READ_TIMEOUT;
    s.exchange.silent = true;
    // The watch accepts a request as given up only when its attempts exceed this number, here from
    // the second on.
    s.max_retries = 1;
    s.response_timeout = 1;
    s.requests = {QueuedRequest{"66", "305", "1", 0}};
    rows.push_back(s);
  }
  {
    // Prompts but no verdict: pending, timed out, sent again.
    Scenario s{"SweepNoVerdict"};
    s.command_mode = 1;
    s.after_input = PBX_READ_TIMEOUT;
    s.exchange.verdict = "";
    s.max_retries = 2;
    s.response_timeout = 1;
    s.requests = {QueuedRequest{"67", "306", "4", 0}};
    rows.push_back(s);
  }
  {
    // Codes that are not known, and texts that would change the command.
    Scenario s{"SweepHostileRequests"};
    s.command_mode = 1;
    s.sign_on_text2 = secret;
    s.after_input = PBX_READ_TIMEOUT;
    // Code 68 and the empty code are unknown. The next texts hold a separator or a line end, and
    // 1100 digits do not fit a command of under 1024 bytes. The plain request at the end shows
    // that the run gets past the others.
    s.requests = {QueuedRequest{"68", "201", "1", 0},
                  QueuedRequest{"66", "201;EXCAC:DIR=1", "1", 0},
                  QueuedRequest{"67", "202", "1,CAT=9", 0},
                  QueuedRequest{"66", "203\r", "1", 0},
                  QueuedRequest{"66", std::string(1100, '7'), "1", 0},
                  QueuedRequest{"", "204", "1", 0},
                  QueuedRequest{"66", "205", "2", 0}};
    rows.push_back(s);
  }
  {
    // Pending input before the sign-on, and a line that is dead for a while.
    Scenario s{"SweepStaleInputAndFailures"};
    s.command_mode = 1;
    s.sign_on_text1 = secret;
    // Old input that looks like an answer: a verdict, then the "<" the model exchange uses as its
    // prompt, with the rest of a line after it.
    s.input = {Bytes("EXECUTED\r\n<garbage"), Result(PBX_READ_TIMEOUT)};
    s.after_input = PBX_READ_TIMEOUT;
    s.response_timeout = 1;
    s.requests = {QueuedRequest{"66", "401", "1", 0}};
    rows.push_back(s);
  }
  return rows;
}

}  // namespace

std::string Record(const char* when, const char* duration, const char* pulses, char type,
                   const char* dialled, const char* extension) {
  char line[128];
  // Each width has an equal precision, so a long value is cut rather than shifting the columns
  // after it: 8+1+5+1+4+1+1+17+16+1+5 makes 60. A dialled number of 20 digits keeps its first 16.
  std::snprintf(line, sizeof line, "%-8.8s %-5.5s %-4.4s %c%17s%-16.16s %5.5s", when, duration,
                pulses, type, "", dialled, extension);
  return line;
}

const std::vector<testing::Scenario>& OwnScenarios() {
  static const std::vector<testing::Scenario> rows = MakeOwnScenarios();
  return rows;
}

std::vector<const testing::Scenario*> ScenariosToSweep(int mode) {
  std::vector<const testing::Scenario*> out;
#if defined(PBX_MODULE_SCENARIOS)
  for (const testing::Scenario& s :
       mode == 0 ? testing::CollectionScenarios() : testing::CommandScenarios()) {
    out.push_back(&s);
  }
#endif
  for (const testing::Scenario& s : OwnScenarios()) {
    // Both sides are reduced to zero or not zero, so a command mode other than 1 still matches.
    if ((s.command_mode != 0) == (mode != 0)) out.push_back(&s);
  }
  return out;
}

}  // namespace pbx::sweeps
