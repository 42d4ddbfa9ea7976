// The category-change command: one change of an extension's category on the
// exchange, from sign-on to verdict.
//
// Command:  "EXCAC:DIR=<directory number>,CAT=<category>;" and then a CR,
//           sent separately, both through SendBytes.
// Answer:   read line by line. A line holds the bytes 0x20-0x7F that arrive
//           before the next CR, up to 1024 of them (further ones are
//           dropped); every other byte is skipped, so LF ends nothing. Each
//           complete line is searched for "EXECUTED" first, then for
//           "NOT ACCEPTED" (case-sensitive, anywhere in the line); a line
//           with neither is discarded.
#pragma once

#include "commands/dialogue.h"
#include "pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

// Results of ChangeCategory.
enum class CategoryResult {
  kVerdict,      // the exchange carried the change out or refused it
  kNoVerdict,    // no answer, or the sign-on failed; the request stays pending
  kStop,         // a stop was read
  kNotSendable,  // the texts would change the command; nothing was written
};

// What a failed sign-on means for the change: no answer leaves the request
// pending, a stop ends the work. (kOk has no meaning here: the change goes
// on after it.)
constexpr CategoryResult FromFailedSignOn(DialogueResult result) {
  return result == DialogueResult::kStop ? CategoryResult::kStop : CategoryResult::kNoVerdict;
}

constexpr int kCommandBufferSize = 1024;  // the command and its NUL
constexpr int kAnswerLineLimit = 1024;    // printable bytes kept per answer line

// Whether a directory number and a category can stand in the command as they
// are: neither holds ";", ",", "=" or a byte below 0x20 (which would end the
// command, add parameters to it or end the line), nor DEL or a byte
// 0x80-0xFF (on a 7-bit line 0xBB, 0xAC, 0xBD and 0x8D arrive as ";", ",",
// "=" and CR), nor a verdict word (an exchange that echoes the command would
// hand it back as a verdict that it never gave); and the whole command with
// its NUL fits in 1024 bytes.
bool IsSendableCommand(const char* directory_number, const char* category);

// Checks the texts first: a command that is not sendable is logged as
// "Nije poslano: Neispravan broj ili kategorija" and answered
// kNotSendable with nothing written, not even the sign-on. Then signs on
// (a failed sign-on gives FromFailedSignOn of its result), sends the command and its CR,
// reads the answer until a verdict, logs the outcome and empties the input.
// The two texts are read only; they stay owned by the caller. A text whose
// storage is missing reads as empty.
CategoryResult ChangeCategory(const DriverContext& context, Platform& platform,
                              HostString directory_number, HostString category);

}  // namespace pbx
