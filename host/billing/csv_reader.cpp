/*
 * Turns CSV text into records in two passes over the same bytes. ReadCsv drops a byte-order mark
 * and has FirstNonUtf8 walk the text sequence by sequence; then a Reader parses it. The Reader's
 * position and line number are shared by its methods: Field stops at a comma, a line end or the
 * end of the text, and Records decides what follows. The first refusal throws CsvError, so no
 * partial list comes back.
 */
#include "host/billing/csv_reader.h"

#include <algorithm>
#include <cstdio>

namespace pbxhost {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The length of the UTF-8 sequence at text[i], or 0 when it is not a valid
// one.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b <= 0x7F) return 1;
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;   // no overlong form
    if (b == 0xED) high = 0x9F;  // no surrogate
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // A continuation byte with no lead, C0 and C1 (overlong forms only) and F5 upwards end here.
    return 0;
  }
  // The size is tested first, so a sequence cut off by the end of the text is refused without
  // reading past it.
  if (i + n > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::vector<CsvRecord> Records() {
    std::vector<CsvRecord> records;
    while (pos_ < text_.size()) {
      if (EndOfLine()) continue;  // an empty line
      CsvRecord record;
      // Taken before the fields are read, because a quoted field with line ends moves line_ on.
      record.line = line_;
      for (;;) {
        // Runs once more after each comma, even at the end of the text, so "a," gives two fields,
        // the second empty.
        record.fields.push_back(Field());
        if (pos_ >= text_.size()) break;
        if (text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        // Field stopped at a CR or LF here, so this either steps over the line end or throws for a
        // lone CR.
        EndOfLine();
        break;
      }
      records.push_back(std::move(record));
    }
    return records;
  }

 private:
  // Steps over a line end at the position; false when there is none. A CR
  // alone is refused.
  bool EndOfLine() {
    if (text_[pos_] == '\n') {
      ++pos_;
      ++line_;
      return true;
    }
    if (text_[pos_] != '\r') return false;
    if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '\n') {
      throw CsvError(line_, "a carriage return without a line feed after it");
    }
    pos_ += 2;
    ++line_;
    return true;
  }

  std::string Field() {
    std::string field;
    if (pos_ < text_.size() && text_[pos_] == '"') {
      const int opened = line_;
      for (++pos_;; ++pos_) {
        if (pos_ >= text_.size()) throw CsvError(opened, "a quoted field that is never closed");
        const char c = text_[pos_];
        if (c == '"') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
            field += '"';
            // This step and the loop's own pass both quotes: "a""b" in quotes reads as a"b.
            ++pos_;
            continue;
          }
          ++pos_;
          break;
        }
        // Only the LF counts, so a CRLF inside quotes is one line; both its bytes stay in the
        // field.
        if (c == '\n') ++line_;
        field += c;
      }
      if (pos_ < text_.size() && std::string_view(",\r\n").find(text_[pos_]) == std::string_view::npos) {
        throw CsvError(line_, "text after the closing quote of a field (a quote inside a "
                              "quoted field is written twice)");
      }
      return field;
    }
    while (pos_ < text_.size() && std::string_view(",\r\n").find(text_[pos_]) == std::string_view::npos) {
      if (text_[pos_] == '"') {
        throw CsvError(line_, "a quote inside a field that does not start with one (quote the "
                              "whole field and write the quote twice)");
      }
      field += text_[pos_++];
    }
    return field;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

CsvError::CsvError(int line, const std::string& reason)
    : std::runtime_error("line " + std::to_string(line) + ": " + reason),
      line_(line),
      reason_(reason) {}

size_t FirstNonUtf8(std::string_view text) {
  // The step is the sequence's length, so i stands on a lead byte each time round.
  for (size_t i = 0; i < text.size();) {
    const size_t n = SequenceLength(text, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::vector<CsvRecord> ReadCsv(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  if (const size_t bad = FirstNonUtf8(text); bad != std::string_view::npos) {
    const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + bad, '\n'));
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[bad]));
    throw CsvError(line, std::string("not UTF-8 (the byte ") + byte + ")");
  }
  // Bytewise parsing is sound after the check: in UTF-8 the bytes of a multi-byte character are
  // all 0x80 or above, so none can pass for a comma, quote or line end.
  return Reader(text).Records();
}

}  // namespace pbxhost
