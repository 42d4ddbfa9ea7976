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

#include "pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

// Results of ChangeCategory.
constexpr int kCategoryVerdict = 0;      // the exchange carried the change out or refused it
constexpr int kCategoryNoVerdict = 1;    // no answer, or the sign-on failed; the request stays pending
constexpr int kCategoryStop = -1;        // a stop was read
constexpr int kCategoryNotSendable = 2;  // the texts would change the command; nothing was written

constexpr int kCommandBufferSize = 1024;  // the command and its NUL
constexpr int kAnswerLineLimit = 1024;    // printable bytes kept per answer line

// Whether a directory number and a category can stand in the command as they
// are: neither holds ";", ",", "=" or a byte below 0x20 (which would end the
// command, add parameters to it or end the line), and the whole command with
// its NUL fits in 1024 bytes.
bool IsSendableCommand(const char* directory_number, const char* category);

// Checks the texts first: a command that is not sendable is logged as
// "Nije poslano: Neispravan broj ili kategorija" and answered
// kCategoryNotSendable with nothing written, not even the sign-on. Then signs
// on (SignOn's 1 or -1 is returned as it is), sends the command and its CR,
// reads the answer until a verdict, logs the outcome and empties the input.
// The two texts are read only; they stay owned by the caller. A text whose
// storage is missing reads as empty.
int ChangeCategory(const DriverContext& context, Platform& platform, HostString directory_number,
                   HostString category);

}  // namespace pbx
