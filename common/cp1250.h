// Windows-1250, the driver's code page, as UTF-8 for the host's log, its
// store and its pages.
#pragma once

#include <string>
#include <string_view>

namespace pbxcommon {

// Windows-1250 to UTF-8. The five byte values the code page leaves undefined
// become U+FFFD. Control characters other than tab become '?', so that no
// byte from the exchange can steer the operator's terminal.
std::string Cp1250ToUtf8(std::string_view text);
// The same for a text the driver hands over; a null pointer is the empty
// text.
std::string Cp1250CStringToUtf8(const char* text);

}  // namespace pbxcommon
