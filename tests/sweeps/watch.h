// A watch between the driver and a host: it forwards every callback of the
// host's DriverContext, can put faults on the channel (a result instead of a
// read, once or from a read on) and a stop, and checks what the driver does
// against the rules that hold in every run:
//
//   - every log text is terminated, bounded and stamped with a valid time;
//   - nothing goes to the exchange in collection mode, and in command mode
//     only the probe, the wake-up, the sign-on texts and commands whose two
//     fields hold none of ";", ",", "=", a control byte, DEL, a byte
//     0x80-0xFF or a verdict word;
//   - no sign-on text appears in a log line;
//   - every framed line is logged as the framing rules say (a model of them
//     runs on the bytes the driver was given), with one decoder line after
//     each full record;
//   - once a stop has taken effect, no fetch, no write and at most the reads
//     the stop rules allow;
//   - every delivered request ends finished, requeued or given up, and none
//     is left in hand when Run returns.
//
// Nothing here aborts: each broken rule becomes a line in violations(). The
// sweeps expect none; the fuzzers abort on the first.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pbxdriver.h"
#include "pbxdriver_callbacks.hpp"

namespace pbx::sweeps {

class WatchedPlatform;

// Read `at` (counted from 1 over every ReadByte the driver makes) answers
// `result` without asking the host; with `persistent` every read from there
// on does. The host's own script is not consumed by such a read.
struct ReadFault {
  int at = 0;
  int result = PBX_READ_TIMEOUT;
  bool persistent = false;
};

// What the framing rules make of the bytes read: one entry per reported line.
struct FramedLine {
  enum Kind { kFull, kShort, kPartial } kind;
  std::string text;
  int read = 0;  // the read that ended it
};

// The outcome of one delivered request, in delivery order.
struct RequestOutcome {
  enum Kind { kInHand, kFinished, kRequeued, kGivenUp, kUnknownCode } kind = kInHand;
  std::string code;
  std::string directory_number;
  std::string category;
  int attempts_delivered = 0;
  int attempts_at_end = 0;  // as the record held it at requeue or finish
};

class Watch {
 public:
  // `inner` is the host's context; it must outlive the watch.
  explicit Watch(const DriverContext& inner);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The context to hand to the driver: a copy of the host's, with every
  // callback routed through the watch.
  DriverContext& context() { return context_; }

  // --- Faults and stops ------------------------------------------------------
  std::vector<ReadFault> faults;
  // With a persistent fault: the watch raises the stop at the Nth
  // StopRequested poll after the fault began (0: never). Lets a sweep end a
  // run whose channel never recovers, as a host would.
  int stop_polls_after_fault = 0;
  // Safety nets for runs that could go on for ever: the stop is raised at
  // this read or this poll (0: never).
  int stop_at_read = 0;
  int stop_at_poll = 0;
  // Reads allowed after a -99 read; collection mode allows none, command
  // mode one (a wake-up attempt ended by the stop is followed by the line
  // check of the next, and the prompt wait after a sign-on text's line end
  // reads once whatever that line end's echo read gave).
  int reads_allowed_after_stop() const;
  // Called before every read, with its number; a test's clock moves here.
  std::function<void(int)> before_read;
  // Called at every SetWaiting with its flag, and after every log line with
  // its text; a test's clock moves here.
  std::function<void(int)> on_waiting;
  std::function<void(const std::string&)> on_log;
  // The request record the driver last handed to FetchRequest (nullptr
  // before the first fetch).
  const CommandRequest* record() const { return record_; }
  // Tells the watch the platform wrapper, so that trace appends are checked
  // against the lines framed and the failure lines logged.
  void Attach(WatchedPlatform* platform);

  // Whether a decoder line is required after each full record.
  bool expect_decoder_line = true;
  // Sign-on texts that must never be logged, besides those the watch sees
  // pass through GetSignOnText1/2.
  std::vector<std::string> secrets;

  // --- What happened -------------------------------------------------------
  int reads() const { return reads_; }
  int byte_reads() const { return byte_reads_; }
  int reads_after_stop() const { return reads_after_stop_; }
  int polls() const { return polls_; }
  bool stopped() const { return stop_; }
  int stop_read() const { return stop_read_; }  // the read that gave -99 (0: none)
  int writes() const { return writes_; }
  int dispatches() const { return dispatches_; }  // "Poslano je" lines
  const std::vector<std::string>& logs() const { return logs_; }
  const std::vector<FramedLine>& framed() const { return framed_; }
  const std::vector<RequestOutcome>& requests() const { return requests_; }
  const std::string& written() const { return written_; }
  int trace_failures_logged() const { return trace_failures_; }

  // Call after RunDriver / Run returned: closes the checks that need the
  // whole run (a request left in hand, a line still held, the log against
  // the framed lines).
  void Finish();
  const std::vector<std::string>& violations() const { return violations_; }
  // Every violation on its own line, or "" for none.
  std::string Report() const;

 private:
  friend class WatchedPlatform;
  void Violation(std::string what);
  void NoteStop();
  void ModelRead(int result, unsigned char byte);
  void CheckLogText(const Timestamp* time, const char* text);
  void CheckWritten();
  void CheckCommandLine(const std::string& line);
  void CheckLogAgainstFraming();
  RequestOutcome* InHand();

  // The callbacks, bound to the context by pbxdriver::BindCallbacks; each
  // checks and forwards to the host's.
  friend class pbxdriver::CallbackAccess;
  void GetSignOnText1(char* buffer, int capacity);
  void GetSignOnText2(char* buffer, int capacity);
  int FetchRequest(CommandRequest* request);
  void RequeueRequest(CommandRequest* request);
  void FinishRequest(CommandRequest* request);
  void SetRequestResult(const char* code, CommandRequest* request);
  int ReadByte(unsigned char* byte);
  void WriteBytes(const unsigned char* bytes, int length);
  int StopRequested();
  void StoreCallRecord(int kind, const Timestamp* start_date,
                       const Timestamp* start_time, const TimeSpan* duration,
                       const char* extension, int pulses, int zero1,
                       int zero2, const char* dialled_number);
  void Log(const Timestamp* time, const char* text);
  void SetWaiting(int waiting);

  const DriverContext& inner_;
  DriverContext context_{};
  WatchedPlatform* platform_ = nullptr;
  const CommandRequest* record_ = nullptr;
  bool command_mode_ = false;

  int reads_ = 0;
  int byte_reads_ = 0;
  int reads_after_stop_ = 0;
  int polls_ = 0;
  int polls_after_fault_ = 0;
  bool fault_running_ = false;
  bool stop_ = false;
  bool stop_by_poll_ = false;
  int stop_read_ = 0;
  int writes_ = 0;
  int dispatches_ = 0;
  int trace_failures_ = 0;
  bool finished_ = false;

  // Framing model.
  std::string held_;
  std::vector<FramedLine> framed_;
  std::string channel_bytes_;

  std::vector<std::string> logs_;
  std::vector<std::string> signon_texts_;
  std::string written_;
  std::size_t written_checked_ = 0;
  std::vector<RequestOutcome> requests_;
  std::string pending_result_;  // a result code awaiting its FinishRequest
  std::string host_texts_;      // request fields the host delivered, joined
  std::vector<std::size_t> stores_after_log_;  // logs_.size() at each StoreCallRecord
  std::size_t longest_host_text_ = 0;

  std::vector<std::string> violations_;
};

}  // namespace pbx::sweeps
