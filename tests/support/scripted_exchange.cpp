/*
 * Plays the exchange from inside the host's write callback. Written bytes gather into a line, a CR
 * passes that line on to be classified, and an answer is fed back to the host. The callback holds
 * a pointer to this object, so the model must outlive the host's writes.
 */
#include "tests/support/scripted_exchange.h"

namespace pbx::testing {
namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Uses one of a limited number of answers; negative means unlimited.
bool Take(int& left) {
  if (left == 0) return false;
  if (left > 0) --left;
  return true;
}

}  // namespace

ScriptedExchange::ScriptedExchange(FakeHost& host) : host_(host) {
  host_.after_script = PBX_READ_TIMEOUT;
  host_.on_write = [this](const std::string& bytes) { OnWrite(bytes); };
}

std::string ScriptedExchange::VerdictAnswer(const std::string& text) {
  return "\r\n" + text + "\r\n<";
}

void ScriptedExchange::Say(const std::string& bytes) {
  for (int i = 0; i < silent_reads; ++i) host_.Read(PBX_READ_TIMEOUT);
  host_.Feed(bytes);
}

void ScriptedExchange::OnWrite(const std::string& bytes) {
  for (char c : bytes) {
    if (echo) host_.Feed(std::string(1, c));
    if (c == '\r') {
      const std::string line = line_;
      line_.clear();
      OnLine(line);
      continue;
    }
    if (c == 'S' && line_.empty()) {
      ++probes;
      // With echo on, the S has already come back; a second would be surplus.
      if (line_alive && !echo) host_.Feed("S");
    }
    line_ += c;
  }
}

void ScriptedExchange::OnLine(const std::string& line) {
  // A probe's S stays in the line, so a wake-up after it arrives as SSSSS; and is matched by its
  // end.
  if (EndsWith(line, "SSSS;")) {
    wake_ups.push_back(line);
    if (prompts && Take(prompts_left)) {
      awake = true;
      Say("<");
    }
    return;
  }
  if (line.rfind("EXCAC:", 0) == 0) {
    commands.push_back(line);
    if (awake && Take(answers_left)) Say(answer);
    return;
  }
  if (!awake) return;
  sign_on_lines.push_back(line);
  if (accepts_sign_on) Say("<");
}

}  // namespace pbx::testing
