// Text that comes from outside (arguments, settings, the database, the
// exchange) made safe to put into one line of an error or of the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pbxhost {

// Control bytes (below 0x20, and 0x7F) as \n, \r, \t or \xHH, and a
// backslash as \\, so that no text can end a line early or steer a
// terminal. Other bytes (UTF-8 included) pass unchanged.
std::string EscapeControls(std::string_view text);

// `text` escaped and in double quotes, cut to at most `max_bytes` bytes of
// the original (then "..." follows the closing quote), for echoing a value
// in an error message.
constexpr std::size_t kShownBytes = 64;
std::string Shown(std::string_view text, std::size_t max_bytes = kShownBytes);

}  // namespace pbxhost
