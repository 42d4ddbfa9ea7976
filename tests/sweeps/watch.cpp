/*
 * Stands between the driver and the host, checking each callback against the rules of a run before
 * or after handing it on; reads may instead be answered here with a stop or a fault. Broken rules
 * are collected, not thrown, so the run goes on to its end. In collection mode the reads also feed
 * a framing model of the watch's own, and Finish holds the log, the trace appends and the stored
 * calls against it. In command mode the requests are followed from fetch to outcome, and every
 * line written to the exchange is matched with the request in hand.
 */
#include "tests/sweeps/watch.h"

#include <cstring>

#include "pbxdriver_texts.h"
#include "tests/sweeps/watched_platform.h"
#include "values/cp1250.h"

namespace pbx::sweeps {
namespace {

constexpr auto kFullHeader = Cp1250Bytes(PBX_TEXT_FULL_RECORD);
constexpr auto kShortMessage = Cp1250Bytes(PBX_TEXT_SHORT_LINE);
constexpr auto kPartialHeader = Cp1250Bytes(PBX_TEXT_PARTIAL_LINE);
constexpr auto kTraceFailed = Cp1250("Nije uspjelo zapisivanje u TRACE datoteku");
constexpr auto kDecoded = Cp1250("Primljeno je - ");
constexpr auto kOutgoing = Cp1250Bytes(PBX_TEXT_OUTGOING_CALL);
constexpr auto kDispatched = Cp1250("Poslano je: ");
constexpr char kCommandStart[] = "EXCAC:";

bool StartsWith(const std::string& s, const char* prefix) {
  // A string shorter than the prefix compares unequal, so no length check is needed.
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // The backslash is escaped as well, so an escape in a report cannot be mistaken for text the
    // line really held.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A field of a command may hold none of the bytes that end the command, add a
// parameter or end the line.
bool FieldIsClean(const std::string& field) {
  for (unsigned char c : field) {
    if (c == ';' || c == ',' || c == '=' || c < 0x20 || c >= 0x7F) return false;
  }
  // The verdict words are refused too: an exchange that echoes sends the field back, where it
  // would read like an answer. An empty field passes.
  return field.find("EXECUTED") == std::string::npos &&
         field.find("NOT ACCEPTED") == std::string::npos;
}

std::string TextOf(const HostString& s) { return s.text != nullptr ? s.text : ""; }

}  // namespace

Watch::Watch(const DriverContext& inner) : inner_(inner), context_(inner) {
  // Only the callbacks of the copied context are redirected; inner_ keeps the host's own, to which
  // the calls are handed on.
  pbxdriver::BindCallbacks(context_, this);  // the settings stay the host's
  command_mode_ = inner.commandMode != 0;
}

void Watch::Attach(WatchedPlatform* platform) {
  // The link goes both ways. Without a platform the checks of the trace appends are left out.
  platform_ = platform;
  if (platform_ != nullptr) platform_->watch_ = this;
}

// In command mode one more read is accepted after a read has reported the stop; in collection mode
// none is. ReadByte allows none in either mode when a poll raised the stop.
int Watch::reads_allowed_after_stop() const { return command_mode_ ? 1 : 0; }

void Watch::Violation(std::string what) {
  // One broken rule tends to repeat on every later callback; the first few
  // tell the story.
  if (violations_.size() < 20) violations_.push_back(std::move(what));
}

std::string Watch::Report() const {
  std::string out;
  for (const std::string& v : violations_) out += v + "\n";
  return out;
}

void Watch::NoteStop() {
  // Keeps the read of the first stop, as later reads and polls report it again. For a stop raised
  // by a poll this is the last read made before it.
  if (!stop_) stop_read_ = reads_;
  stop_ = true;
}

// At most one request is in hand, because FetchRequest closes an overwritten one before it adds
// the next. The pointer leads into requests_, so do not hold it across a fetch.
RequestOutcome* Watch::InHand() {
  for (RequestOutcome& r : requests_) {
    if (r.kind == RequestOutcome::kInHand) return &r;
  }
  return nullptr;
}

// --- The framing model --------------------------------------------------------

void Watch::ModelRead(int result, unsigned char byte) {
  // Any result but a byte ends the line in hand as partial, even one that already has 60 columns.
  // With nothing held it leaves no line.
  if (result != PBX_READ_BYTE) {
    if (!held_.empty()) framed_.push_back({FramedLine::kPartial, held_, reads_});
    held_.clear();
    return;
  }
  if (byte == 0x0D || byte == 0x0A) {
    // The LF of a CR LF pair ends here, as do blank lines.
    if (held_.empty()) return;
    // Held text never grows past 60, so a longer line also counts as full, by its first 60
    // characters.
    framed_.push_back({held_.size() == 60 ? FramedLine::kFull : FramedLine::kShort, held_, reads_});
    held_.clear();
    return;
  }
  if (byte < 0x20) return;
  // A space after no character or just one starts the line afresh: "* HELLO" is framed as "HELLO",
  // and leading spaces vanish.
  if (byte == 0x20 && held_.size() <= 1) {
    held_.clear();
    return;
  }
  if (held_.size() < 60) held_ += static_cast<char>(byte);
}

// --- Callbacks ----------------------------------------------------------------

void Watch::GetSignOnText1(char* buffer, int capacity) {
  if (!command_mode_) Violation("sign-on text asked for in collection mode");
  // A result code must be followed directly by FinishRequest. The callbacks that could come in
  // between make this same check.
  if (!pending_result_.empty()) Violation("a result code not followed by FinishRequest");
  inner_.GetSignOnText1(inner_.host, buffer, capacity);
  // Kept so that CheckCommandLine can recognise the text on its way out and CheckLogText can look
  // for it in the log. The bound stops the scan if the host left no terminator.
  signon_texts_.emplace_back(buffer, strnlen(buffer, 256));
}

void Watch::GetSignOnText2(char* buffer, int capacity) {
  if (!command_mode_) Violation("sign-on text asked for in collection mode");
  inner_.GetSignOnText2(inner_.host, buffer, capacity);
  signon_texts_.emplace_back(buffer, strnlen(buffer, 256));
}

int Watch::FetchRequest(CommandRequest* request) {
  if (!command_mode_) Violation("request fetched in collection mode");
  if (stop_) Violation("request fetched after the stop took effect");
  if (!pending_result_.empty()) Violation("a result code not followed by FinishRequest");
  record_ = request;
  const int result = inner_.FetchRequest(inner_.host, request);
  // Zero means a request was delivered; other results leave requests_ as it was.
  if (result == 0) {
    if (RequestOutcome* lost = InHand()) {
      Violation("request for " + Printable(lost->directory_number) +
                     " lost: a fetch overwrote it while it was in hand");
      // Closes the overwritten request, or InHand would go on returning it instead of the new one.
      lost->kind = RequestOutcome::kFinished;
    }
    RequestOutcome r;
    r.code = TextOf(request->code);
    r.directory_number = TextOf(request->directoryNumber);
    r.category = TextOf(request->category);
    r.attempts_delivered = request->attempts;
    for (const std::string* t : {&r.code, &r.directory_number, &r.category}) {
      // These texts excuse a match in CheckLogText, and the longest one sets its length bound. The
      // line end keeps a match from spanning two fields.
      host_texts_ += *t + '\n';
      if (t->size() > longest_host_text_) longest_host_text_ = t->size();
    }
    requests_.push_back(std::move(r));
  }
  return result;
}

void Watch::RequeueRequest(CommandRequest* request) {
  if (!pending_result_.empty()) Violation("requeued a request that has a result code");
  RequestOutcome* r = InHand();
  if (r == nullptr) {
    Violation("requeued a request that was not in hand");
  } else {
    if (TextOf(request->directoryNumber) != r->directory_number) {
      Violation("requeued record does not hold the request in hand");
    }
    r->kind = RequestOutcome::kRequeued;
    r->attempts_at_end = request->attempts;
    // The count may stay or grow by one: a request delivered with 2 attempts may go back with 2 or
    // 3, but not with 4.
    if (request->attempts != r->attempts_delivered &&
        request->attempts != r->attempts_delivered + 1) {
      Violation("requeued with " + std::to_string(request->attempts) +
                     " attempts, delivered with " + std::to_string(r->attempts_delivered));
    }
  }
  inner_.RequeueRequest(inner_.host, request);
}

void Watch::FinishRequest(CommandRequest* request) {
  RequestOutcome* r = InHand();
  if (r == nullptr) {
    Violation("finished a request that was not in hand");
  } else {
    r->attempts_at_end = request->attempts;
    // The result code set just before decides the outcome. Without one the request counts as
    // finished, which only the codes 66 and 67 may be.
    if (pending_result_ == PBX_RESULT_GIVEN_UP) {
      r->kind = RequestOutcome::kGivenUp;
    } else if (pending_result_ == PBX_RESULT_UNKNOWN_CODE) {
      r->kind = RequestOutcome::kUnknownCode;
    } else {
      r->kind = RequestOutcome::kFinished;
      if (r->code != "66" && r->code != "67") {
        Violation("finished request of code " + Printable(r->code) + " without a result");
      }
    }
  }
  // Cleared only after the outcome is settled; from here the next callback no longer finds a code
  // waiting.
  pending_result_.clear();
  inner_.FinishRequest(inner_.host, request);
}

void Watch::SetRequestResult(const char* code, CommandRequest* request) {
  // A null code becomes empty, and one without a terminator is read for 16 bytes at most.
  const std::string result = code != nullptr ? std::string(code, strnlen(code, 16)) : "";
  RequestOutcome* r = InHand();
  if (r == nullptr) Violation("result code for a request not in hand");
  if (!pending_result_.empty()) Violation("two result codes for one request");
  // Sixteen is what a command adds to its two fields: "EXCAC:DIR=" 10, ",CAT=" 5 and ";" 1. Fields
  // of 1007 bytes together make 1023 and must be sent, while 1100 digits and a one-digit category
  // make 1117 and may be answered as unknown.
  if (result == PBX_RESULT_UNKNOWN_CODE) {
    // A known code is answered so only when its command could not be sent.
    if (r != nullptr && (r->code == "66" || r->code == "67") &&
        FieldIsClean(r->directory_number) && FieldIsClean(r->category) &&
        16 + r->directory_number.size() + r->category.size() < 1024) {
      Violation("known code " + r->code + " answered as unknown");
    }
  } else if (result == PBX_RESULT_GIVEN_UP) {
    // With maxRetries 1 a request may be given up at 2 attempts, not at 1.
    if (request->attempts <= context_.maxRetries) {
      Violation("given up after " + std::to_string(request->attempts) +
                     " attempts with maxRetries " + std::to_string(context_.maxRetries));
    }
  } else {
    Violation("undefined result code " + Printable(result));
  }
  // An empty code is stored as "?", since an empty pending_result_ means that no code is waiting.
  pending_result_ = result.empty() ? "?" : result;
  inner_.SetRequestResult(inner_.host, code, request);
}

int Watch::ReadByte(unsigned char* byte) {
  if (!pending_result_.empty()) Violation("a result code not followed by FinishRequest");
  const int number = ++reads_;
  // Runs before the result is chosen, so a hook can still set a stop or a fault for this very
  // read.
  if (before_read) before_read(number);
  int result = 0;
  if (stop_) {
    // A raised stop is reported again by every later read.
    ++reads_after_stop_;
    // If read 7 reports the stop in command mode, read 8 is accepted and read 9 is a violation.
    // After a stop raised by a poll, the next read already is one.
    if (stop_by_poll_ || reads_after_stop_ > reads_allowed_after_stop()) {
      Violation("read " + std::to_string(number) + " after the stop took effect at read " +
                     std::to_string(stop_read_));
    }
    result = PBX_READ_STOP;
  } else if (stop_at_read > 0 && number >= stop_at_read) {
    result = PBX_READ_STOP;
  } else {
    bool faulted = false;
    for (const ReadFault& f : faults) {
      // The first matching fault wins. A persistent one also covers the reads after its own, and
      // f.at must be above zero for that.
      if (number == f.at || (f.persistent && f.at > 0 && number > f.at)) {
        result = f.result;
        faulted = true;
        // From here StopRequested counts its polls towards stop_polls_after_fault.
        if (f.persistent) fault_running_ = true;
        break;
      }
    }
    // The host is asked only when nothing was injected, so a fault uses up none of its input: the
    // byte due at this read comes at the next one that gets through.
    if (!faulted) result = inner_.ReadByte(inner_.host, byte);
  }
  if (result == PBX_READ_STOP) NoteStop();
  if (result == PBX_READ_BYTE) {
    ++byte_reads_;
    // Collects what the exchange sent, so that CheckLogText can excuse a sign-on text that came in
    // over the line.
    channel_bytes_ += static_cast<char>(*byte);
  }
  // Framing is modelled in collection mode only; framed_ stays empty in command mode.
  if (!command_mode_) ModelRead(result, result == PBX_READ_BYTE ? *byte : 0);
  return result;
}

void Watch::WriteBytes(const unsigned char* bytes, int length) {
  ++writes_;
  if (!command_mode_) Violation("bytes written to the exchange in collection mode");
  if (stop_) Violation("bytes written after the stop took effect");
  // A length below one is reported and not recorded, as the cast to size_t would turn a negative
  // one into a huge count.
  if (length < 1) {
    Violation("write of " + std::to_string(length) + " bytes");
  } else {
    written_.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    // The line is checked before the host sees it, while the request it belongs to is still in
    // hand.
    CheckWritten();
  }
  inner_.WriteBytes(inner_.host, bytes, length);
}

int Watch::StopRequested() {
  if (!pending_result_.empty()) Violation("a result code not followed by FinishRequest");
  ++polls_;
  if (fault_running_) ++polls_after_fault_;
  // The host is asked on every poll, even once the stop is up, so its own count of polls keeps
  // step.
  int result = inner_.StopRequested(inner_.host);
  if (stop_) result = 1;
  // A limit of zero is off. With stop_polls_after_fault at 3, the third poll after a persistent
  // fault has begun raises the stop.
  if ((stop_at_poll > 0 && polls_ >= stop_at_poll) ||
      (stop_polls_after_fault > 0 && polls_after_fault_ >= stop_polls_after_fault)) {
    result = 1;
  }
  if (result != 0) {
    // Noted only if no read reported the stop earlier, because ReadByte then allows no further
    // read.
    if (!stop_) stop_by_poll_ = true;
    NoteStop();
  }
  return result;
}

void Watch::StoreCallRecord(int kind, const Timestamp* start_date,
                            const Timestamp* start_time, const TimeSpan* duration,
                            const char* extension, int pulses, int zero1, int zero2,
                            const char* dialled_number) {
  if (command_mode_) Violation("call stored in command mode");
  if (kind != 105 || zero1 != 0 || zero2 != 0) Violation("call stored with wrong constants");
  // Two separate objects are required, though they must hold equal values and statuses.
  if (start_date == start_time) Violation("start date and time are one object");
  if (start_date->value != start_time->value || start_date->status != start_time->status) {
    Violation("start date and time differ");
  }
  if (strnlen(extension, 64) > 5) Violation("extension longer than its field");
  if (strnlen(dialled_number, 64) > 16) Violation("dialled number longer than its field");
  (void)duration;
  // The number of log lines so far places the store in the log; CheckLogAgainstFraming compares it
  // with the line that announced the call.
  stores_after_log_.push_back(logs_.size());
  inner_.StoreCallRecord(inner_.host, kind, start_date, start_time, duration, extension,
                              pulses, zero1, zero2, dialled_number);
}

void Watch::CheckLogText(const Timestamp* time, const char* text) {
  if (text == nullptr) {
    Violation("log without a text");
    return;
  }
  if (time == nullptr || time->status != 0) Violation("log line stamped with an invalid time");
  // Under AddressSanitizer an unterminated text or one past its buffer stops
  // here; elsewhere the bound catches a text that ran on.
  const std::size_t length = std::strlen(text);
  // The bound grows with the longest request text: 3 bytes give 1024 + 6 + 256 = 1286, and 1100
  // bytes give 3480.
  const std::size_t bound = 1024 + 2 * longest_host_text_ + 256;
  if (length > bound) Violation("log text of " + std::to_string(length) + " bytes");
  const std::string line(text, length);
  std::vector<std::string> secrets_now = secrets;
  // Besides the texts set from outside, the sign-on texts the host has handed over so far in this
  // run are looked for.
  secrets_now.insert(secrets_now.end(), signon_texts_.begin(), signon_texts_.end());
  for (const std::string& secret : secrets_now) {
    // A text the host also sent as request data or the exchange printed may
    // be logged for that reason; a secret too short to tell is not checked.
    if (secret.size() < 4) continue;
    if (line.find(secret) == std::string::npos) continue;
    if (host_texts_.find(secret) != std::string::npos) continue;
    if (channel_bytes_.find(secret) != std::string::npos) continue;
    Violation("sign-on text in the log: " + Printable(line));
  }
}

void Watch::Log(const Timestamp* time, const char* text) {
  CheckLogText(time, text);
  if (text != nullptr) {
    logs_.emplace_back(text);
    const std::string& line = logs_.back();
    // The failure text may also arrive from the exchange as a line of its
    // own; only while an append's failure is due is it the failure line. A
    // stray or second one is found by the walk over the log at the end.
    if (line == kTraceFailed.c_str() &&
        (platform_ == nullptr || platform_->failure_unlogged_)) {
      ++trace_failures_;
      // One failed append accounts for one failure line, so the flag is taken down as soon as that
      // line is seen.
      if (platform_ != nullptr) platform_->failure_unlogged_ = false;
    }
    if (StartsWith(line, kDispatched.c_str())) ++dispatches_;
  }
  inner_.Log(inner_.host, time, text);
  // The hook runs last, when both the watch and the host have the line.
  if (on_log && text != nullptr) on_log(text);
}

void Watch::SetWaiting(int waiting) {
  if (!command_mode_) Violation("SetWaiting in collection mode");
  if (stop_) Violation("SetWaiting after the stop took effect");
  if (waiting != 0 && waiting != 1) Violation("SetWaiting with " + std::to_string(waiting));
  inner_.SetWaiting(inner_.host, waiting);
  // Called after the host; the rig advances its still clock here, which lets a pending request
  // time out.
  if (on_waiting) on_waiting(waiting);
}

// --- What goes to the exchange ----------------------------------------------

void Watch::CheckWritten() {
  // written_checked_ is the start of the first line not yet ended. A command split as
  // "EXCAC:DIR=2" and "01,CAT=1;" waits for its CR and is then checked once, as a whole.
  for (;;) {
    const std::size_t end = written_.find('\r', written_checked_);
    if (end == std::string::npos) break;
    CheckCommandLine(written_.substr(written_checked_, end - written_checked_));
    written_checked_ = end + 1;
  }
}

// A line must be a wake-up, a sign-on text or a command. A probe has no CR and so becomes the head
// of the next line: "S" and then "SSSS;" arrive here as "SSSSS;", which is why more than four are
// accepted.
void Watch::CheckCommandLine(const std::string& line) {
  // Probes ("S") and the wake-up ("SSSS;").
  if (line.size() >= 5 && line.back() == ';' &&
      line.find_first_not_of('S') == line.size() - 1) {
    return;
  }
  for (const std::string& text : signon_texts_) {
    // An empty text is passed over, or a lone ";" would count as a sign-on.
    if (!text.empty() && line == text + ";") return;
  }
  if (!StartsWith(line, kCommandStart)) {
    Violation("unexpected line to the exchange: " + Printable(line));
    return;
  }
  // EXCAC:DIR=<number>,CAT=<category>;
  static constexpr char kDir[] = "EXCAC:DIR=";
  static constexpr char kCat[] = ",CAT=";
  // The first comma ends the number. One inside the number would not be followed by "CAT=", so the
  // line is reported as malformed.
  const std::size_t comma = line.find(',');
  if (!StartsWith(line, kDir) || comma == std::string::npos ||
      line.compare(comma, std::strlen(kCat), kCat) != 0 || line.back() != ';') {
    Violation("malformed command: " + Printable(line));
    return;
  }
  // In "EXCAC:DIR=201,CAT=1;" the comma is at 13, which gives three characters from 10, "201". The
  // category starts at 18 and runs up to the last character, 20 - 1 - 18 = 1 long.
  const std::string number = line.substr(std::strlen(kDir), comma - std::strlen(kDir));
  const std::size_t cat_start = comma + std::strlen(kCat);
  const std::string category = line.substr(cat_start, line.size() - 1 - cat_start);
  if (!FieldIsClean(number) || !FieldIsClean(category)) {
    Violation("command whose fields break out of them: " + Printable(line));
  }
  // Clean fields are not enough: both must equal those of the delivered request.
  const RequestOutcome* r = InHand();
  if (r == nullptr) {
    Violation("command sent with no request in hand: " + Printable(line));
  } else if (r->directory_number != number || r->category != category) {
    Violation("command does not carry the request in hand: " + Printable(line));
  }
}

// --- End of the run ---------------------------------------------------------

void Watch::CheckLogAgainstFraming() {
  const std::vector<WatchedPlatform::TraceAppend>* appends =
      platform_ != nullptr ? &platform_->appends_ : nullptr;
  // Unequal counts are reported, but the walk goes on; it checks the index before it uses an
  // append.
  if (appends != nullptr && appends->size() != framed_.size()) {
    Violation(std::to_string(framed_.size()) + " lines framed but " +
              std::to_string(appends->size()) + " trace appends");
  }
  // i is the next log line to account for and store the next stored call. Both only move forward,
  // so a line that is missing, extra or out of order shows up.
  std::size_t i = 0;
  std::size_t store = 0;
  const std::size_t n = logs_.size();
  // Past the end of the log a placeholder is returned, so a log that is too short fails the
  // comparison instead of being read out of range.
  auto at = [&](std::size_t k) -> const std::string& {
    static const std::string kNone = "<no log line>";
    return k < n ? logs_[k] : kNone;
  };
  for (std::size_t f = 0; f < framed_.size(); ++f) {
    const FramedLine& line = framed_[f];
    std::string first;
    std::string second;
    // A short line is logged before its message, while full and partial ones follow their header.
    switch (line.kind) {
      case FramedLine::kFull: first = kFullHeader.c_str(); second = line.text; break;
      case FramedLine::kShort: first = line.text; second = kShortMessage.c_str(); break;
      case FramedLine::kPartial: first = kPartialHeader.c_str(); second = line.text; break;
    }
    if (at(i) != first || at(i + 1) != second) {
      Violation("log line " + std::to_string(i) + ": expected " + Printable(first) + " / " +
                Printable(second) + ", got " + Printable(at(i)) + " / " + Printable(at(i + 1)));
      // The walk stops at the first mismatch, since every later position would be off as well.
      return;
    }
    i += 2;
    // Append f belongs to framed line f, and a failed one adds a failure line right after the two
    // log lines.
    const bool failed = appends != nullptr && f < appends->size() && (*appends)[f].failed;
    if (failed) {
      if (at(i) != kTraceFailed.c_str()) {
        Violation("no trace failure line after failed append " + std::to_string(f));
        return;
      }
      ++i;
    }
    if (line.kind == FramedLine::kFull && expect_decoder_line) {
      if (!StartsWith(at(i), kDecoded.c_str())) {
        Violation("no decoder line after full record " + Printable(line.text) + ", got " +
                  Printable(at(i)));
        return;
      }
      // Tested before i moves on, because the decoder line itself tells whether the call is to be
      // stored.
      const bool outgoing = StartsWith(at(i), kOutgoing.c_str());
      ++i;
      if (outgoing) {
        // i now counts the log lines up to and including the decoder line. For a first record
        // these are header, text and decoder line, so the store must have been noted at 3, or at 4
        // after a failed append.
        if (store >= stores_after_log_.size() || stores_after_log_[store] != i) {
          Violation("outgoing call " + Printable(line.text) + " not stored right after its line");
          return;
        }
        ++store;
      }
    }
    // A store noted by this point was made while a short or partial line was handled, and neither
    // may store a call.
    if (store < stores_after_log_.size() && stores_after_log_[store] <= i &&
        line.kind != FramedLine::kFull) {
      Violation("call stored for a line that is not a full record");
      return;
    }
  }
  // Whatever is left in the log belongs to no framed line.
  if (i != n) Violation("unexpected log line: " + Printable(at(i)));
  if (expect_decoder_line && store != stores_after_log_.size()) {
    Violation("calls stored that no decoder line announced");
  }
}

void Watch::Finish() {
  // A second call does nothing, so findings are not reported twice.
  if (finished_) return;
  finished_ = true;
  // An append still open is ended first, as the walk over the log needs its outcome.
  if (platform_ != nullptr) platform_->EndAppend();
  if (RequestOutcome* r = InHand()) {
    Violation("request for " + Printable(r->directory_number) +
              " delivered and neither finished nor requeued when Run returned");
  }
  if (!pending_result_.empty()) Violation("a result code not followed by FinishRequest");
  if (command_mode_) {
    // A stop may cut a line short; what went out of it must still be clean.
    const std::string tail = written_.substr(written_checked_);
    // For "EXCAC:DIR=201,CA" the number is the three characters before the comma. With no comma
    // the count becomes huge and substr takes the rest of the tail.
    if (StartsWith(tail, "EXCAC:DIR=") && !FieldIsClean(tail.substr(10, tail.find(',') - 10))) {
      Violation("unfinished command whose field breaks out: " + Printable(tail));
    }
  } else {
    // Any read result but a byte empties held_, so text left here means Run returned after a byte
    // without reading on to the stop.
    if (!held_.empty()) Violation("run ended with a line held: " + Printable(held_));
    CheckLogAgainstFraming();
  }
}

}  // namespace pbx::sweeps
