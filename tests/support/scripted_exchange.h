// A small model of the exchange's command interface for tests, driven by
// what the driver writes to a FakeHost:
//
//   FakeHost host;
//   ScriptedExchange exchange(host);      // installs host.on_write
//   exchange.verdict = "EXECUTED";
//   ChangeCategory(host.context(), platform, ...);
//   EXPECT_EQ(exchange.commands, ...);
//
// The model collects the written bytes into lines ended by CR and answers:
//   - a probe: an "S" written while its line is empty, answered by "S"
//     while `line_alive`;
//   - echo: with `echo`, every byte written comes back at once, before any
//     answer (set the context's echoMode to match);
//   - the wake-up "SSSS;" line: the prompt "<" while `prompts`, and the model
//     is awake from then on;
//   - a sign-on line (any other line while awake that is not a command):
//     "<" while `accepts_sign_on`;
//   - a command line ("EXCAC:..."): `answer`, fed as it stands (lines ended by
//     CR LF, a verdict and a prompt by default; empty for silence).
// Each answer may be preceded by `silent_reads` read time-outs. When the
// model has nothing to say, reads answer the host's `after_script`, which
// the model sets to -3 (silence). `*_left` counters make an answer stop
// after that many uses (negative: no limit).
#pragma once

#include <string>
#include <vector>

#include "tests/support/fake_host.h"

namespace pbx::testing {

class ScriptedExchange {
 public:
  explicit ScriptedExchange(FakeHost& host);
  ScriptedExchange(const ScriptedExchange&) = delete;
  ScriptedExchange& operator=(const ScriptedExchange&) = delete;

  // The answer to a command line made of verdict text: "\r\n<text>\r\n<".
  static std::string VerdictAnswer(const std::string& text);

  bool line_alive = true;
  bool echo = false;
  bool prompts = true;
  int prompts_left = -1;  // wake-up prompts still given (negative: always)
  bool accepts_sign_on = true;
  std::string answer = VerdictAnswer("EXECUTED");
  int answers_left = -1;  // command answers still given (negative: always)
  int silent_reads = 0;   // read time-outs fed before each answer

  // What the model received, line by line.
  std::vector<std::string> wake_ups;
  std::vector<std::string> sign_on_lines;
  std::vector<std::string> commands;
  int probes = 0;
  bool awake = false;

 private:
  void OnWrite(const std::string& bytes);
  void OnLine(const std::string& line);
  void Say(const std::string& bytes);

  FakeHost& host_;
  std::string line_;
};

}  // namespace pbx::testing
