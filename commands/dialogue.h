// The byte-level dialogue with the exchange's command interface: sending
// with or without echo, probing the line, waiting for the prompt and
// signing on.
//
// Bytes of the dialogue:
//   "S"      line probe; the same byte read back means the line is alive
//   "SSSS;"  wake-up sequence of the command interface, followed by CR
//   ";"      appended to each sign-on text
//   CR       ends every line sent
//   "<"      the exchange's prompt (read)
//
// All waiting happens inside the host's ReadByte (which answers -3 after its
// own read time-out) and in one 100 ms pause per sign-on attempt, taken
// through the platform. StopRequested is never polled here: a stop arrives
// only as a -99 read. Nothing keeps state beyond one call; every category
// change signs on anew and no sign-off is ever sent.
#pragma once

#include "pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

// Results of the dialogue operations.
enum class DialogueResult {
  kOk,        // done: bytes sent, line alive, prompt read, signed on
  kNoAnswer,  // the exchange did not answer as expected (logged)
  kStop,      // a stop was read, or the channel failed (CheckLine)
};

constexpr int kProbeLimit = 10;          // probes per CheckLine
constexpr int kPromptMissLimit = 3;      // failed reads at which WaitForPrompt gives up
constexpr int kSignOnAttempts = 3;       // wake-up attempts per SignOn
constexpr int kWakeUpPauseMs = 100;      // pause before each wake-up
constexpr int kSignOnTextBufferSize = 256;  // handed to GetSignOnText* with capacity 255
constexpr int kSendBufferSize = 1024;

// Writes `length` bytes, one WriteBytes call of one byte each. With echoMode
// set, reads one echo byte after every write, without looking at it; only a
// -99 on such a read ends the sending (the rest stays unsent). Length 0 or
// less writes nothing.
// kOk: every byte written; kStop: a stop was read while swallowing an echo.
DialogueResult SendBytes(const DriverContext& context, const unsigned char* data, int length);

// Empties pending input, then, unless input came and the exchange echoes,
// writes up to 10 single "S" probes directly (no echo swallowed), reading one
// byte after each, until an "S" comes back.
// kOk: line alive; kNoAnswer: no answer to 10 probes (logged);
// kStop: a stop, or emptying the input ended in anything but -3.
DialogueResult CheckLine(const DriverContext& context, Platform& platform);

// Reads until "<". Bytes outside 0x20-0x7F are skipped; any other printable
// byte sets the miss counter back to 0; every failed read (-3 or a failure
// value) counts a miss.
// kOk: prompt read; kNoAnswer: the third miss (logged); kStop: a stop.
DialogueResult WaitForPrompt(const DriverContext& context, Platform& platform);

// Wakes the command interface in up to three attempts (CheckLine, 100 ms
// pause, "SSSS;" and CR, WaitForPrompt), then sends each non-empty sign-on
// text from the host with ";" appended in one WriteBytes call, then a CR,
// then waits for the prompt. The texts are credentials: they are never
// logged, and the buffers that held them are wiped before returning.
// kOk: signed on; otherwise the result of the step that failed.
DialogueResult SignOn(const DriverContext& context, Platform& platform);

}  // namespace pbx
