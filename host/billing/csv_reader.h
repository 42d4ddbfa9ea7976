// A reader of CSV as RFC 4180 has it, for files that people make in a
// spreadsheet or an editor (the directory's import): UTF-8 text, fields
// split by commas, records ended by CRLF or by LF alone, the last one with
// or without a line end. A field that starts with a quote runs to the next
// quote that is not doubled, and may hold commas, doubled quotes ("" for
// one) and line ends. Spaces belong to the field. A byte-order mark at the
// start is skipped, and an empty line is no record (a record of one empty
// field is written "").
//
// What it refuses, with the line it is on: bytes that are not UTF-8, a
// quoted field that is never closed (the line it opens on), text between
// a closing quote and the next comma or line end, a quote inside a field
// that does not start with one, a CR that no LF follows outside quotes.
// Fields are given as they are: what they may hold is the caller's to say.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pbxhost {

class CsvError : public std::runtime_error {
 public:
  CsvError(int line, const std::string& reason);
  int line() const { return line_; }
  const std::string& reason() const { return reason_; }

 private:
  int line_;
  std::string reason_;
};

struct CsvRecord {
  int line = 0;  // the line it starts on, from 1
  std::vector<std::string> fields;
};

// Every record of `text`, in order. Throws CsvError ("line N: ...").
std::vector<CsvRecord> ReadCsv(std::string_view text);

// The offset of the first byte of `text` that is not part of a valid UTF-8
// sequence (overlong forms, surrogates and values past U+10FFFF are not),
// or npos when there is none.
size_t FirstNonUtf8(std::string_view text);

}  // namespace pbxhost
