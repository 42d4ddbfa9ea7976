// The exchange's command interface as a byte-in, bytes-out state machine.
//
//   idle --"S...SSSS;" CR--> prompt "<" --> sign-on text 1 --> "<" --> text 2
//        --> "<" --> command --> answer lines and verdict --> idle
//
// Idle: every "S" is answered with "S" (the line probe); any other line is
// ignored. A wake-up line is at least four "S" and a ";". Each configured
// sign-on text must come as "<text>;" and CR; a right one is answered with a
// prompt, a wrong one with nothing, and the interface is idle again. A
// command line "EXCAC:DIR=<digits>,CAT=<digits>;" is carried out against the
// directory table and answered with a few lines and the verdict line
// "EXECUTED" or "NOT ACCEPTED"; after the verdict the interface is idle.
// With echo on every byte received is sent back first (sign-on text bytes as
// '*'), and in idle the echo of an "S" is its answer.
//
// Time is the caller's: a steady clock in milliseconds passed to Receive and
// Tick; the machine never reads a clock itself, so it tests without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/directory_table.h"

namespace pbxsim {

// Bytes for the channel, due delay_ms after the byte that caused them and
// after all earlier output.
struct Output {
  std::string bytes;
  std::int64_t delay_ms = 0;
};

struct InterfaceConfig {
  bool echo = false;
  std::vector<std::string> sign_on_texts;  // the configured, non-empty texts in order
  std::int64_t session_timeout_ms = 30000;

  // Faults. The command faults apply to the first fault_commands commands
  // (0: to every command).
  bool silence = false;              // no answer at all to a command
  std::int64_t verdict_delay_ms = 0; // the verdict line comes this much later
  std::int64_t talk_ms = 0;           // no verdict: a line every 100 ms for this long
  bool garbage = false;              // control and high bytes inside answers and prompts
  bool lf_only = false;              // answer lines end with LF alone
  int fault_commands = 0;

  // Date and time for the answer header ("YYYY-MM-DD hh:mm:ss").
  std::function<std::string()> clock_text;
};

class CommandInterface {
 public:
  enum class State { kIdle, kSignOn, kCommand };

  CommandInterface(InterfaceConfig config, DirectoryTable table);

  // One byte from the channel; what the exchange sends back is appended to out.
  void Receive(std::uint8_t byte, std::int64_t now_ms, std::vector<Output>& out);

  // A dialogue without input for the session time-out goes back to idle.
  void Tick(std::int64_t now_ms);

  // The client went away: back to idle with an empty line.
  void Reset();

  // Line down: nothing received is answered or echoed.
  void SetLineDown(bool down) { line_down_ = down; }
  bool LineDown() const { return line_down_; }

  State state() const { return state_; }
  bool InDialogue() const { return state_ != State::kIdle; }
  const DirectoryTable& table() const { return table_; }

  // True once after every carried-out change.
  bool TakeChanged();

  // Human-readable events since the last call (never a sign-on text).
  std::vector<std::string> TakeEvents();

 private:
  void EndOfLine(std::int64_t now_ms, std::vector<Output>& out);
  void Command(const std::string& line, std::vector<Output>& out);
  void Answer(const std::vector<std::string>& before, const std::string& verdict,
              bool faulty, std::vector<Output>& out);
  std::string Prompt() const;
  bool FaultsApply() const;

  InterfaceConfig config_;
  DirectoryTable table_;
  State state_ = State::kIdle;
  size_t sign_on_index_ = 0;
  std::string line_;
  bool overflow_ = false;
  bool line_down_ = false;
  bool changed_ = false;
  int commands_ = 0;  // command lines received so far
  std::int64_t last_input_ms_ = 0;
  std::vector<std::string> events_;
};

// True for a wake-up line: at least four "S" and nothing else, then ";".
bool IsWakeUp(const std::string& line);

}  // namespace pbxsim
