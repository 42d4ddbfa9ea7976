#include "commands/category.h"

#include <cstdio>
#include <cstring>

#include "commands/dialogue.h"
#include "pbxdriver_texts.h"
#include "platform/host_calls.h"
#include "values/cp1250.h"
#include "values/host_string.h"

namespace pbx {
namespace {

constexpr auto kNotSendableMessage = Cp1250Bytes(PBX_TEXT_NOT_SENDABLE);
constexpr auto kNotDoneMessage = Cp1250("Telefonska centrala nije izvršila promjenu kategorije");
constexpr auto kExecutedMessage = Cp1250Bytes(PBX_TEXT_EXECUTED);
constexpr auto kRefusedMessage = Cp1250Bytes(PBX_TEXT_REFUSED);

constexpr char kCommandFormat[] = "EXCAC:DIR=%s,CAT=%s;";
constexpr char kExecuted[] = "EXECUTED";
constexpr char kNotAccepted[] = "NOT ACCEPTED";

constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7F;
constexpr unsigned char kDel = 0x7F;  // and every byte above it: not for the command

bool StaysInItsField(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < kFirstPrintable || *p >= kDel || *p == ';' || *p == ',' || *p == '=') {
      return false;
    }
  }
  return std::strstr(text, kExecuted) == nullptr && std::strstr(text, kNotAccepted) == nullptr;
}

void LogNow(const DriverContext& context, Platform& platform, const char* text) {
  LogLine(context, platform.Now(), text);
}

// After a verdict the rest of the exchange's output (the echo of the
// command's tail, the next prompt) is of no use; the read that ends this
// does not change the verdict.
void EmptyInput(const DriverContext& context) {
  unsigned char byte = 0;
  while (ReadOneByte(context, &byte) == PBX_READ_BYTE) {
  }
}

// Reads answer lines until one holds a verdict word.
CategoryResult ReadVerdict(const DriverContext& context, Platform& platform) {
  char line[kAnswerLineLimit + 1];
  int length = 0;
  for (;;) {
    unsigned char byte = 0;
    const int result = ReadOneByte(context, &byte);
    if (result == PBX_READ_STOP) return CategoryResult::kStop;
    if (result != PBX_READ_BYTE) {
      // A verdict word in a line that no CR has ended yet does not count.
      LogNow(context, platform, kNotDoneMessage.c_str());
      return CategoryResult::kNoVerdict;
    }
    if (byte == kCr) {
      line[length] = '\0';
      length = 0;
      if (std::strstr(line, kExecuted) != nullptr) {
        LogNow(context, platform, kExecutedMessage.c_str());
        EmptyInput(context);
        return CategoryResult::kVerdict;
      }
      if (std::strstr(line, kNotAccepted) != nullptr) {
        LogNow(context, platform, kRefusedMessage.c_str());
        EmptyInput(context);
        return CategoryResult::kVerdict;
      }
      continue;
    }
    if (byte >= kFirstPrintable && byte <= kLastPrintable && length < kAnswerLineLimit) {
      line[length++] = static_cast<char>(byte);
    }
  }
}

}  // namespace

bool IsSendableCommand(const char* directory_number, const char* category) {
  if (!StaysInItsField(directory_number) || !StaysInItsField(category)) return false;
  const std::size_t fixed = sizeof kCommandFormat - 1 - 4;  // without the two "%s"
  return fixed + std::strlen(directory_number) + std::strlen(category) < kCommandBufferSize;
}

CategoryResult ChangeCategory(const DriverContext& context, Platform& platform,
                              HostString directory_number, HostString category) {
  const char* number = Text(directory_number);
  const char* cat = Text(category);
  if (!IsSendableCommand(number, cat)) {
    LogNow(context, platform, kNotSendableMessage.c_str());
    return CategoryResult::kNotSendable;
  }

  const DialogueResult signed_on = SignOn(context, platform);
  if (signed_on != DialogueResult::kOk) return FromFailedSignOn(signed_on);

  char command[kCommandBufferSize];
  const int length = std::snprintf(command, sizeof command, kCommandFormat, number, cat);
  // IsSendableCommand made sure that it fits.
  if (SendBytes(context, reinterpret_cast<const unsigned char*>(command), length) !=
      DialogueResult::kOk) {
    LogNow(context, platform, kNotDoneMessage.c_str());
    return CategoryResult::kStop;
  }
  const unsigned char cr = kCr;
  if (SendBytes(context, &cr, 1) != DialogueResult::kOk) {
    LogNow(context, platform, kNotDoneMessage.c_str());
    return CategoryResult::kStop;
  }
  return ReadVerdict(context, platform);
}

}  // namespace pbx
