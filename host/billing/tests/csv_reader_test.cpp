// The CSV reader: what RFC 4180 lets a file hold, read back field by
// field, and each thing it refuses with the line it is on.
#include "host/billing/csv_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/billing/output.h"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;

// Records as "LINE:field|field|...", one text each.
std::vector<std::string> Shown(const std::vector<CsvRecord>& records) {
  std::vector<std::string> out;
  for (const CsvRecord& r : records) {
    std::string text = std::to_string(r.line) + ":";
    // The bar goes between fields and not after them, so the text ",,", which holds three empty
    // fields, shows as "1:||". The number of bars is the number of fields less one, as long as no
    // field holds a bar itself.
    for (size_t i = 0; i < r.fields.size(); ++i) text += (i > 0 ? "|" : "") + r.fields[i];
    out.push_back(text);
  }
  return out;
}

TEST(CsvReaderTest, ReadsWhatRfc4180AllowsFieldByField) {
  const struct {
    const char* what;
    std::string text;
    // The number in front is the line of the text where the record starts, not the count of
    // records. Line ends inside quotes and empty lines count too: in "a\n\nb" the b is the second
    // record but is shown with 3.
    std::vector<std::string> records;
  } kCases[] = {
      {"CRLF", "a,b,c\r\n1,2,3\r\n", {"1:a|b|c", "2:1|2|3"}},
      {"LF alone", "a,b\n1,2\n", {"1:a|b", "2:1|2"}},
      {"no line end at the end", "a,b\r\n1,2", {"1:a|b", "2:1|2"}},
      {"a comma inside quotes", "\"Horvat, Ana\",x", {"1:Horvat, Ana|x"}},
      {"doubled quotes", "\"say \"\"hi\"\"\",x", {"1:say \"hi\"|x"}},
      {"a line end inside quotes", "\"two\nlines\",x\r\nnext,y", {"1:two\nlines|x", "3:next|y"}},
      {"CRLF inside quotes", "\"two\r\nlines\"\r\n", {"1:two\r\nlines"}},
      {"empty fields", ",,", {"1:||"}},
      {"a comma at the end", "a,\n", {"1:a|"}},
      {"an empty quoted field", "\"\",\"\"", {"1:|"}},
      {"a quoted field at the end of the text", "a,\"b\"", {"1:a|b"}},
      {"empty lines are no records", "a\n\nb\r\n\r\n", {"1:a", "3:b"}},
      {"a byte-order mark", "\xEF\xBB\xBF" "extension,name\n", {"1:extension|name"}},
      {"UTF-8", "Čakovec,Šime Đurić,€\n", {"1:Čakovec|Šime Đurić|€"}},
      {"spaces belong to the field", " a , b \n", {"1: a | b "}},
      {"nothing", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Shown(ReadCsv(c.text)), c.records);
  }
}

TEST(CsvReaderTest, RefusesWhatIsNotCsvWithItsLine) {
  const struct {
    const char* what;
    std::string text;
    int line;
    const char* reason;
  } kCases[] = {
      {"a quote never closed", "a,b\n\"open,\nnever\n", 2, "a quoted field that is never closed"},
      {"text after a closing quote", "a\n\"b\"c,d\n", 2, "text after the closing quote"},
      {"a quote inside a field", "a,b\"c\n", 1, "a quote inside a field that does not start"},
      {"a CR alone", "a,b\rc,d\n", 1, "a carriage return without a line feed"},
      {"a CR at the end", "a,b\r", 1, "a carriage return without a line feed"},
      {"Windows-1250", "ok\nHorvat,\x8Aime\n", 2, "not UTF-8 (the byte 0x8A)"},
      {"an overlong form", "\xC0\xAF", 1, "not UTF-8 (the byte 0xC0)"},
      {"a surrogate", "a\n\n\xED\xA0\x80", 3, "not UTF-8 (the byte 0xED)"},
      {"a sequence cut off", "a,\xC4", 1, "not UTF-8 (the byte 0xC4)"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 1, "not UTF-8"},
      {"the line of a field after a quoted line end", "\"a\nb\",c\n\"d\"e\n", 3, "text after"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      ReadCsv(c.text);
      // Reached only when ReadCsv throws nothing. Without it a reader that takes the bad text
      // would pass the case, as the checks stand in the catch block.
      ADD_FAILURE() << "read";
    } catch (const CsvError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_THAT(e.reason(), HasSubstr(c.reason));
      EXPECT_THAT(e.what(), HasSubstr("line " + std::to_string(c.line) + ": "));
    }
  }
}

// What the host writes (CsvField, as `calls --format csv` does) reads back
// as it was.
TEST(CsvReaderTest, ReadsBackWhatTheHostWrites) {
  const std::vector<std::string> fields = {"201", "", "Horvat, Ana", "say \"hi\"", "two\r\nlines",
                                           "Čakovec"};
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) text += (i > 0 ? "," : "") + CsvField(fields[i]);
  // The joined fields carry no line end of their own, so it is added after each copy. Two copies
  // show that the reader finds the end of a record whose fields hold a comma, quotes and a line
  // end.
  const std::vector<CsvRecord> records = ReadCsv(text + "\r\n" + text + "\r\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields, fields);
  EXPECT_EQ(records[1].fields, fields);
  EXPECT_EQ(records[1].line, 3);
}

}  // namespace
}  // namespace pbxhost
