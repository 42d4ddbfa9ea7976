// The shape a config file may have, checked on its text before the TOML
// parser sees it. The parser descends recursively into dotted keys and
// nested arrays and tables, so a file of one key with 50,000 parts, or of
// 50,000 nested brackets, would overflow the stack and crash every command;
// such a file is refused here with its line, as a setting error (exit
// status 2). The limits are far beyond what any of the host's settings
// needs (a key of two parts, one level of tables, no arrays).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pbxhost {

inline constexpr std::size_t kConfigMaxBytes = 1 << 20;  // 1 MiB
inline constexpr int kConfigMaxKeyDots = 8;               // "a.b.c" has 2
inline constexpr std::size_t kConfigMaxKeyBytes = 256;    // one part of a key
inline constexpr int kConfigMaxNesting = 4;               // arrays and inline tables
inline constexpr int kConfigMaxKeys = 1000;               // keys and table headers

// Throws SettingsError "PATH:LINE: ..." for the first place where `text`
// passes a limit above ("PATH: ..." for its size). Reads the text as TOML
// is written (strings, comments, table headers, inline tables) without
// checking it further: what is not TOML is left to the parser.
void CheckConfigShape(std::string_view text, const std::string& path);

}  // namespace pbxhost
