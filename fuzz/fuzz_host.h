// A lean host for the fuzzers: a channel script taken from the input, a
// request queue, sign-on texts, a stop that stays raised; it records nothing
// but what the targets need. The watch (tests/sweeps/watch.h) stands between
// it and the driver and checks every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "pbxdriver.h"
#include "pbxdriver_callbacks.hpp"
#include "tests/support/fake_platform.h"

namespace pbx::fuzzing {

struct Request {
  std::string code;
  std::string directory_number;
  std::string category;
  int attempts = 0;
};

class FuzzHost {
 public:
  FuzzHost();
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  DriverContext& context() { return context_; }

  // One read each: a byte, or a result (-3, -99, a failure code).
  void Byte(unsigned char byte) { script_.push_back({PBX_READ_BYTE, byte}); }
  void Result(int result) { script_.push_back({result, 0}); }
  // What ReadByte answers once the script is used up.
  int after_script = PBX_READ_STOP;
  std::size_t script_size() const { return script_.size(); }

  // The host's clock, moved by the host's own waits: a read that answers -3
  // waited `timeout_read_ms`, a SetWaiting(1) took `pending_step_ms`.
  testing::FakePlatform* clock = nullptr;
  int timeout_read_ms = 0;
  int pending_step_ms = 0;

  std::deque<Request> queue;
  int fetch_when_empty = 1;
  std::string sign_on_text1;
  std::string sign_on_text2;

 private:
  struct Step {
    int result;
    unsigned char byte;
  };
  // The callbacks, bound to the context by pbxdriver::BindCallbacks.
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

  DriverContext context_{};
  std::vector<Step> script_;
  std::size_t next_ = 0;
  bool stop_ = false;
};

// Reads the input front to back; past its end every read gives 0.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Bytes(std::size_t n) {
    n = n < size_ - pos_ ? n : size_ - pos_;
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The read results an input can choose: a read time-out, failure codes, a
// stop.
int ResultOf(std::uint8_t selector);

// Prints the watch's findings and aborts when there are any.
void FailOn(const std::string& violations);

}  // namespace pbx::fuzzing
