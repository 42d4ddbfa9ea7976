// Text that comes from outside (arguments, settings, the database, the
// exchange) made safe to put into one line of an error or of the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pbxcommon {

// Control bytes (below 0x20, and 0x7F) as \n, \r, \t or \xHH, and a
// backslash as \\, so that no text can end a line early or steer a
// terminal. Other bytes (UTF-8 included) pass unchanged.
std::string EscapeControls(std::string_view text);

// `text` escaped and in double quotes, cut to at most `max_bytes` bytes of
// the original (then "..." follows the closing quote), for echoing a value
// in an error message.
constexpr std::size_t kShownBytes = 64;
std::string Shown(std::string_view text, std::size_t max_bytes = kShownBytes);

// A message for one line of standard error: control bytes become escapes
// (a backslash stays as it is, unlike EscapeControls, so paths read well).
std::string OneLine(std::string_view message);

// A command-line parser's message, which quotes arguments as they were
// typed: each argument of argv that is long or unprintable is put in its
// shown form, then the whole is made OneLine.
std::string TameArguments(std::string message, int argc, const char* const* argv);

}  // namespace pbxcommon
