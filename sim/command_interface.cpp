/*
 * Turns received bytes into lines and lines into timed answers. Receive expires a stale dialogue,
 * echoes the byte and collects it; a CR passes the line to EndOfLine, which acts on the current
 * state. In the command state Command checks the line against the table, changes it if allowed,
 * and lets Answer lay out the reply and apply the faults. Output goes to the caller's vector,
 * while events and the change flag wait until they are taken.
 */
#include "sim/command_interface.h"

#include <utility>

namespace pbxsim {
namespace {

constexpr size_t kMaxLine = 1024;  // longer input lines are refused as a whole

bool Digits(const std::string& text, size_t from, size_t to, size_t max_length) {
  // The range is from up to but not including to. The first test also catches to below from, where
  // the unsigned subtraction would wrap.
  if (to <= from || to - from > max_length) return false;
  for (size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Bytes the driver must pass over: control bytes other than CR, and the
// upper half. A CR would end the driver's line, so it never appears here.
constexpr char kGarbage[] = {'\0', '\a', '\x1b', '\n', '\x85', '\xff', '\x9c', '\x01'};

// Adds one garbage byte after every third character, so "EXECUTED" gets one after "EXE" and one
// after "CUT". The caller keeps next, so the following line goes on in the sequence instead of
// starting over.
std::string Garble(const std::string& text, size_t& next) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (i % 3 == 2) out += kGarbage[next++ % sizeof kGarbage];
  }
  return out;
}

}  // namespace

bool IsWakeUp(const std::string& line) {
  // Five characters is the shortest match: "SSSS;" passes and "SSS;" does not.
  if (line.size() < 5 || line.back() != ';') return false;
  for (size_t i = 0; i + 1 < line.size(); ++i)
    if (line[i] != 'S') return false;
  return true;
}

CommandInterface::CommandInterface(InterfaceConfig config, DirectoryTable table)
    : config_(std::move(config)), table_(std::move(table)) {
  // Command calls clock_text without a check, and calling an empty std::function throws.
  if (!config_.clock_text) config_.clock_text = [] { return std::string("0000-00-00 00:00:00"); };
}

void CommandInterface::Receive(std::uint8_t byte, std::int64_t now_ms,
                               std::vector<Output>& out) {
  if (line_down_) return;
  // Must run before last_input_ms_ is renewed, or a late byte would keep an expired dialogue
  // alive. With a time-out of 30000 and the last input at 1000, a byte at 31000 is already handled
  // as idle input.
  Tick(now_ms);
  last_input_ms_ = now_ms;
  const char c = static_cast<char>(byte);

  if (config_.echo) {
    // The CR is echoed as it is, even during sign-on.
    const bool mask = state_ == State::kSignOn && c != '\r';
    out.push_back({std::string(1, mask ? '*' : c), 0});
  } else if (state_ == State::kIdle && c == 'S') {
    out.push_back({"S", 0});  // the line probe's answer
  }

  if (c == '\r') {
    EndOfLine(now_ms, out);
    return;
  }
  if (line_.size() < kMaxLine) {
    line_ += c;
  } else {
    overflow_ = true;
  }
}

void CommandInterface::Tick(std::int64_t now_ms) {
  if (state_ != State::kIdle && now_ms - last_input_ms_ >= config_.session_timeout_ms) {
    events_.push_back("session timed out");
    Reset();
  }
}

// Leaves the table, the command count, the pending events and the line-down flag alone, so
// fault_commands counts across dialogues.
void CommandInterface::Reset() {
  state_ = State::kIdle;
  sign_on_index_ = 0;
  line_.clear();
  overflow_ = false;
}

// Reading clears the flag, so several changes between two calls give a single true.
bool CommandInterface::TakeChanged() { return std::exchange(changed_, false); }

std::vector<std::string> CommandInterface::TakeEvents() { return std::exchange(events_, {}); }

bool CommandInterface::FaultsApply() const {
  // With fault_commands 2, the faults apply while commands_ is 0 or 1, and the third command is
  // answered normally.
  return config_.fault_commands <= 0 || commands_ < config_.fault_commands;
}

std::string CommandInterface::Prompt() const {
  // The length 5 covers CR, LF, the two garbage bytes and the "<".
  return config_.garbage && FaultsApply() ? std::string("\r\n\a\x85<", 5) : "\r\n<";
}

void CommandInterface::EndOfLine(std::int64_t now_ms, std::vector<Output>& out) {
  (void)now_ms;
  // An overlong line is replaced by 1025 question marks, which match neither a wake-up, a sign-on
  // text with its ";" nor a command, so its stored beginning is never acted on.
  const std::string line = overflow_ ? std::string(kMaxLine + 1, '?') : line_;
  line_.clear();
  overflow_ = false;

  // A wake-up starts the sign-on afresh from any state.
  if (IsWakeUp(line)) {
    events_.push_back("wake-up");
    state_ = config_.sign_on_texts.empty() ? State::kCommand : State::kSignOn;
    sign_on_index_ = 0;
    out.push_back({Prompt(), 0});
    return;
  }

  switch (state_) {
    case State::kIdle:
      return;  // not a wake-up: ignored
    case State::kSignOn:
      // The index stays in range: this state is entered only with texts configured and left once
      // the last one is accepted.
      if (line != config_.sign_on_texts[sign_on_index_] + ";") {
        events_.push_back("sign-on text " + std::to_string(sign_on_index_ + 1) + " rejected");
        Reset();
        return;
      }
      events_.push_back("sign-on text " + std::to_string(sign_on_index_ + 1) + " accepted");
      if (++sign_on_index_ == config_.sign_on_texts.size()) state_ = State::kCommand;
      out.push_back({Prompt(), 0});
      return;
    case State::kCommand:
      if (line.empty()) {
        out.push_back({Prompt(), 0});
        return;
      }
      Command(line, out);
      // Counted after Command, which must see the number of earlier commands to decide on faults.
      // Refused commands count too, empty lines do not.
      ++commands_;
      Reset();  // the dialogue ends with the verdict
      return;
  }
}

void CommandInterface::Command(const std::string& line, std::vector<Output>& out) {
  const std::string header = "PBXSIM COMMAND INTERFACE   " + config_.clock_text();
  const bool faulty = FaultsApply();

  static const std::string kVerb = "EXCAC:";
  if (line.compare(0, kVerb.size(), kVerb) != 0) {
    events_.push_back("unknown command refused");
    Answer({header, "", "FAULT: UNKNOWN COMMAND"}, "NOT ACCEPTED", faulty, out);
    return;
  }

  // EXCAC:DIR=<1-16 digits>,CAT=<1-4 digits>; and nothing else.
  const size_t dir_at = kVerb.size() + 4;
  const size_t comma = line.find(',');
  const size_t cat_at = comma + 5;
  // The order of the tests matters: without a comma, cat_at is meaningless and must not be used.
  // In "EXCAC:DIR=205,CAT=7;" dir_at is 10, the comma is at 13, cat_at is 18 and the ";" at 19.
  const bool well_formed =
      line.compare(kVerb.size(), 4, "DIR=") == 0 && comma != std::string::npos &&
      Digits(line, dir_at, comma, 16) && line.compare(comma, 5, ",CAT=") == 0 &&
      line.back() == ';' && Digits(line, cat_at, line.size() - 1, 4);
  if (!well_formed) {
    events_.push_back("malformed category change refused");
    Answer({header, "", "EXCAC  CATEGORY CHANGE", "FAULT: SYNTAX FAULT"}, "NOT ACCEPTED",
           faulty, out);
    return;
  }
  const std::string dir = line.substr(dir_at, comma - dir_at);
  // Drops leading zeros, so "007" becomes "7", the form the table stores. At most four digits
  // reach stoi, so it cannot overflow. The directory number stays as typed.
  const std::string cat =
      std::to_string(std::stoi(line.substr(cat_at, line.size() - 1 - cat_at)));

  if (!table_.Known(dir)) {
    events_.push_back("DIR=" + dir + " CAT=" + cat + ": NOT ACCEPTED, directory not known");
    Answer({header, "", "EXCAC  CATEGORY CHANGE", "DIR=" + dir,
            "FAULT: DIRECTORY NUMBER NOT KNOWN"},
           "NOT ACCEPTED", faulty, out);
    return;
  }
  if (!table_.Allowed(dir, cat)) {
    events_.push_back("DIR=" + dir + " CAT=" + cat + ": NOT ACCEPTED, category not allowed");
    Answer({header, "", "EXCAC  CATEGORY CHANGE", "DIR=" + dir + "   CAT=" + cat,
            "FAULT: CATEGORY NOT ALLOWED"},
           "NOT ACCEPTED", faulty, out);
    return;
  }
  const std::string old = table_.Category(dir);
  table_.SetCategory(dir, cat);
  changed_ = true;
  events_.push_back("DIR=" + dir + " CAT=" + old + "->" + cat + ": EXECUTED");
  Answer({header, "", "EXCAC  CATEGORY CHANGE",
          "DIR=" + dir + "   OLD CAT=" + old + "   NEW CAT=" + cat},
         "EXECUTED", faulty, out);
}

void CommandInterface::Answer(const std::vector<std::string>& before,
                              const std::string& verdict, bool faulty,
                              std::vector<Output>& out) {
  // Silence wins over the other faults. An accepted change has already been made in the table by
  // now; only its answer is missing.
  if (faulty && config_.silence) {
    events_.push_back("  (answer withheld)");
    return;
  }
  const std::string eol = faulty && config_.lf_only ? "\n" : "\r\n";
  const bool garble = faulty && config_.garbage;
  size_t garbage_at = 0;
  const auto line = [&](const std::string& text) {
    return (garble ? Garble(text, garbage_at) : text) + eol;
  };

  std::string first = eol;  // the answer starts on a line of its own
  for (const std::string& text : before) first += line(text);
  if (garble) first += line("#%&*@!?$~^ =-+ ()[]{} :/\\|");
  first += line("");

  if (faulty && config_.talk_ms > 0) {
    // An exchange that goes on talking and never comes to its verdict.
    events_.push_back("  (talking instead of the verdict)");
    out.push_back({first, 0});
    constexpr std::int64_t kTalkStepMs = 100;
    // The delays count from the byte that ended the command: a talk_ms of 250 gives "WORKING 1" at
    // 100 and "WORKING 2" at 200.
    for (std::int64_t at = kTalkStepMs; at <= config_.talk_ms; at += kTalkStepMs)
      out.push_back({line("WORKING " + std::to_string(at / kTalkStepMs)), at});
    return;
  }
  std::string second = line(verdict) + eol;
  const std::int64_t delay = faulty ? config_.verdict_delay_ms : 0;
  if (delay > 0) {
    out.push_back({first, 0});
    out.push_back({second, delay});
  } else {
    out.push_back({first + second, 0});
  }
}

}  // namespace pbxsim
