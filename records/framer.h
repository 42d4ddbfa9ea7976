// The framing of call-record lines, one byte at a time: no host, no log and
// no trace here, only the byte rules and the line they build.
//
//   - CR and LF end a line that holds characters and are skipped otherwise;
//   - other bytes below 0x20 are skipped;
//   - a space while 0 or 1 characters are held restarts the line (the held
//     character, if any, is given up);
//   - anything else (a later space, 0x21-0xFF) is stored while fewer than 60
//     characters are held, and dropped after that.
#pragma once

#include <cstring>

#include "records/record_line.h"

namespace pbx {

// What one pushed byte did.
enum class FramerStep {
  kStored,     // the byte is the line's next character
  kSkipped,    // a control byte, or a line end with nothing held
  kRestarted,  // a space at the start: the line begins afresh
  kDropped,    // the line already holds 60 characters
  kLineEnded,  // CR or LF after at least one character: the line is complete
};

class LineFramer {
 public:
  // Frames into `line`, a buffer of kLineBufferSize bytes that the caller
  // owns and that must outlive the framer.
  explicit LineFramer(char* line) : line_(line) {}

  // Clears the whole buffer and begins a new line.
  void Start() {
    std::memset(line_, 0, kLineBufferSize);
    length_ = 0;
  }

  FramerStep Push(unsigned char byte) {
    if (byte == kCr || byte == kLf) {
      return length_ > 0 ? FramerStep::kLineEnded : FramerStep::kSkipped;
    }
    if (byte < kSpace) return FramerStep::kSkipped;
    if (byte == kSpace && length_ <= 1) {
      // A line never starts with a space, nor with one character and a
      // space: the exchange's "* " style prefixes are given up whole.
      length_ = 0;
      line_[0] = '\0';
      return FramerStep::kRestarted;
    }
    if (length_ >= kRecordLength) return FramerStep::kDropped;
    line_[length_++] = static_cast<char>(byte);
    return FramerStep::kStored;
  }

  // The characters held so far, 0 to 60; the buffer holds them as a
  // NUL-terminated text at every moment.
  int length() const { return length_; }
  const char* line() const { return line_; }

 private:
  static constexpr unsigned char kCr = 0x0D;
  static constexpr unsigned char kLf = 0x0A;
  static constexpr unsigned char kSpace = 0x20;

  char* line_;
  int length_ = 0;
};

}  // namespace pbx
