/*
 * Turns outside text into printable form, with EscapeControls as the base of the other functions.
 * Shown cuts the raw text before it escapes and quotes it. TameArguments first swaps raw arguments
 * for their Shown form and leaves the rest of the message to OneLine.
 */
#include "common/text.h"

#include <cstdio>

namespace pbxcommon {

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed, and bytes from 0x80 up would then count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      // Room for four characters and the terminating zero: byte 0x1B gives \x1B.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string OneLine(std::string_view message) {
  std::string out;
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += EscapeControls(std::string_view(&c, 1));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string TameArguments(std::string message, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An empty string is found at every position, so the replacing loop below would never end.
    if (arg.empty()) continue;
    if (arg.size() <= kShownBytes && EscapeControls(arg) == arg) continue;
    const std::string shown = Shown(arg);
    for (size_t at = message.find(arg); at != std::string::npos;
         at = message.find(arg, at + shown.size())) {
      message.replace(at, arg.size(), shown);
    }
  }
  return OneLine(message);
}

std::string Shown(std::string_view text, std::size_t max_bytes) {
  const bool cut = text.size() > max_bytes;
  if (cut) {
    // Never split a UTF-8 sequence: back up to the start of a character.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // With a limit of 64 and a two-byte character at offsets 63 and 64, 63 bytes are kept. The
    // limit counts bytes before escaping, so the result can be longer.
    text = text.substr(0, end);
  }
  return "\"" + EscapeControls(text) + "\"" + (cut ? "..." : "");
}

}  // namespace pbxcommon
