#include "commands/dialogue.h"

#include <cstddef>
#include <cstring>

#include "platform/host_calls.h"
#include "values/cp1250.h"

namespace pbx {
namespace {

constexpr auto kLineDownMessage = Cp1250("Linija prema telefonskoj centrali nije aktivna");
constexpr auto kNoPromptMessage = Cp1250("Telefonska centrala ne prihvaća komande");

constexpr unsigned char kProbe = 'S';
constexpr unsigned char kPrompt = '<';
constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kWakeUp[] = {'S', 'S', 'S', 'S', ';'};
constexpr unsigned char kTextEnd = ';';
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7F;

// Stores through a volatile pointer are part of the program's observable
// behaviour, so the compiler cannot drop them as dead stores, as it may a
// memset of an object whose life is about to end.
void Wipe(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// The buffers of one sign-on. They hold the host's sign-on texts, so they
// start zeroed (a host that stores nothing gives an empty text rather than
// stack contents) and are wiped on every way out of SignOn.
struct SignOnBuffers {
  char text1[kSignOnTextBufferSize] = {};
  char text2[kSignOnTextBufferSize] = {};
  unsigned char send[kSendBufferSize] = {};

  SignOnBuffers() = default;
  SignOnBuffers(const SignOnBuffers&) = delete;
  SignOnBuffers& operator=(const SignOnBuffers&) = delete;
  ~SignOnBuffers() {
    Wipe(text1, sizeof text1);
    Wipe(text2, sizeof text2);
    Wipe(send, sizeof send);
  }
};

void LogNow(const DriverContext& context, Platform& platform, const char* text) {
  LogLine(context, platform.Now(), text);
}

// Asks the host for one sign-on text. The host is to store a terminator;
// ending the buffer at its last byte keeps a host that does not from making
// the text run past the buffer.
void FetchSignOnText(const DriverContext& context, GetSignOnTextFn fetch, char* buffer) {
  fetch(context.host, buffer, kSignOnTextBufferSize - 1);
  buffer[kSignOnTextBufferSize - 1] = '\0';
}

// The text with ";" appended, in one WriteBytes call: the exchange takes a
// sign-on line whole, and its echo is left for the prompt wait to pass over.
void WriteSignOnText(const DriverContext& context, const char* text, unsigned char* send) {
  const std::size_t length = std::strlen(text);  // at most 255
  std::memcpy(send, text, length);
  send[length] = kTextEnd;
  context.WriteBytes(context.host, send, static_cast<int>(length + 1));
}

// One wake-up attempt after a live line: pause, "SSSS;", CR, first prompt.
DialogueResult WakeUp(const DriverContext& context, Platform& platform, unsigned char* send) {
  platform.Sleep(kWakeUpPauseMs);
  std::memcpy(send, kWakeUp, sizeof kWakeUp);
  DialogueResult result = SendBytes(context, send, sizeof kWakeUp);
  if (result != DialogueResult::kOk) return result;
  send[0] = kCr;
  result = SendBytes(context, send, 1);
  if (result != DialogueResult::kOk) return result;
  return WaitForPrompt(context, platform);
}

}  // namespace

DialogueResult SendBytes(const DriverContext& context, const unsigned char* data, int length) {
  for (int i = 0; i < length; ++i) {
    const unsigned char one = data[i];
    context.WriteBytes(context.host, &one, 1);
    if (context.echoMode != 0) {
      // The echo is not compared with what was sent: only a stop matters.
      unsigned char echo = 0;
      if (ReadOneByte(context, &echo) == PBX_READ_STOP) return DialogueResult::kStop;
    }
  }
  return DialogueResult::kOk;
}

DialogueResult CheckLine(const DriverContext& context, Platform& platform) {
  unsigned char byte = 0;
  bool input_came = false;
  int result = PBX_READ_BYTE;
  while ((result = ReadOneByte(context, &byte)) == PBX_READ_BYTE) input_came = true;
  if (result != PBX_READ_TIMEOUT) return DialogueResult::kStop;
  // An echoing exchange that was still talking is alive; a probe would only
  // be echoed back and prove nothing more.
  if (input_came && context.echoMode != 0) return DialogueResult::kOk;

  for (int probe = 0; probe < kProbeLimit; ++probe) {
    const unsigned char s = kProbe;
    context.WriteBytes(context.host, &s, 1);
    result = ReadOneByte(context, &byte);
    if (result == PBX_READ_BYTE && byte == kProbe) return DialogueResult::kOk;
    if (result == PBX_READ_STOP) return DialogueResult::kStop;
  }
  LogNow(context, platform, kLineDownMessage.c_str());
  return DialogueResult::kNoAnswer;
}

DialogueResult WaitForPrompt(const DriverContext& context, Platform& platform) {
  int misses = 0;
  for (;;) {
    unsigned char byte = 0;
    const int result = ReadOneByte(context, &byte);
    if (result == PBX_READ_BYTE) {
      if (byte == kPrompt) return DialogueResult::kOk;
      // Control bytes (line ends, NULs) are not a sign of life worth
      // waiting for; printable output is.
      if (byte >= kFirstPrintable && byte <= kLastPrintable) misses = 0;
      continue;
    }
    if (result == PBX_READ_STOP) return DialogueResult::kStop;
    if (++misses >= kPromptMissLimit) {
      LogNow(context, platform, kNoPromptMessage.c_str());
      return DialogueResult::kNoAnswer;
    }
  }
}

DialogueResult SignOn(const DriverContext& context, Platform& platform) {
  SignOnBuffers buffers;

  DialogueResult result = DialogueResult::kNoAnswer;
  for (int attempt = 0; attempt < kSignOnAttempts; ++attempt) {
    const DialogueResult line = CheckLine(context, platform);
    if (line != DialogueResult::kOk) return line;
    result = WakeUp(context, platform, buffers.send);
    if (result == DialogueResult::kOk) break;
  }
  if (result != DialogueResult::kOk) return result;

  FetchSignOnText(context, context.GetSignOnText1, buffers.text1);
  if (buffers.text1[0] != '\0') {
    WriteSignOnText(context, buffers.text1, buffers.send);
    // The CR's echo read may see a stop; the prompt wait that follows sees
    // it again and decides.
    buffers.send[0] = kCr;
    SendBytes(context, buffers.send, 1);
    result = WaitForPrompt(context, platform);
    if (result != DialogueResult::kOk) return result;
  }

  FetchSignOnText(context, context.GetSignOnText2, buffers.text2);
  if (buffers.text2[0] == '\0') return DialogueResult::kOk;
  WriteSignOnText(context, buffers.text2, buffers.send);
  buffers.send[0] = kCr;
  result = SendBytes(context, buffers.send, 1);
  if (result != DialogueResult::kOk) return result;
  return WaitForPrompt(context, platform);
}

}  // namespace pbx
