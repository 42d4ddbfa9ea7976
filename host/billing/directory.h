// The directory's rules, shared by `pbxhost directory` and the console, so
// that both take and refuse the same entries with the same words: what an
// entry may hold, the import of a CSV file, a change of one entry.
//
// The directory itself is the store's (host/store/store.h, Directory): one
// list every exchange shares (exchange ""), and an exchange's own entries
// where its extension numbers mean other people.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/store.h"

namespace pbxhost {

// Which check of CheckedEntry refused an entry, for a reader that words
// it in another language: its values are what the reason names, in order
// (the field, the value as shown, the limit; the value alone for the
// exchange, the extension and the e-mail address).
enum class DirectoryCheck { kOther, kExchange, kExtension, kNotUtf8, kControl, kTooLong, kEmail };

class DirectoryError : public std::runtime_error {
 public:
  // `line` 0: not a line of a file.
  DirectoryError(int line, const std::string& reason, DirectoryCheck check = DirectoryCheck::kOther,
                 std::vector<std::string> values = {});
  int line() const { return line_; }
  const std::string& reason() const { return reason_; }
  DirectoryCheck check() const { return check_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  int line_;
  std::string reason_;
  DirectoryCheck check_;
  std::vector<std::string> values_;
};

// The header row of an import file, and the columns of `directory list`'s
// CSV and JSON: a list written out reads back in.
inline constexpr const char* kDirectoryColumns[] = {"extension", "name", "department",
                                                    "cost_centre", "email"};
inline constexpr size_t kDirectoryFieldCharacters = 100;  // name, department, cost centre
inline constexpr size_t kEmailCharacters = 254;

// The entry as the store takes it: spaces before and after each field
// taken off, then checked. The exchange is "" (the shared directory) or a
// name as the `exchange` setting takes it (1 to 64 letters, digits, '.',
// '-', '_'); the extension is 1 to 16 digits, '*' or '#';
// the name, department and cost centre are at most 100 characters, the
// e-mail at most 254 and an address (IsEmailAddress) or empty; no field
// holds a control character or bytes that are not UTF-8. Throws
// DirectoryError (line 0) naming the field.
DirectoryEntry CheckedEntry(DirectoryEntry entry);

// A plain check, not the whole of RFC 5322: LOCAL@DOMAIN, the local part 1
// to 64 letters, digits and !#$%&'*+/=?^_`{|}~.- (no dot first, last or
// twice in a row), the domain two or more labels of letters, digits,
// hyphens (not first or last) or non-ASCII letters, each 1 to 63 long.
bool IsEmailAddress(const std::string& text);

// The entries of an import file's text for `exchange`'s list ("" the
// shared one): RFC 4180 (host/billing/csv_reader.h), the header row
// `extension,name,department,cost_centre,email` (spaces and case aside),
// then one row per entry. A field that pbxhost's CSV writer kept from a
// spreadsheet's formulas ("'=x", see SpreadsheetSafe) reads as it was
// ("=x"). The whole text is read and every row checked
// before anything is given back: a row that the CSV reader refuses, that
// has another number of fields than the header, whose entry CheckedEntry
// refuses, or whose extension an earlier row has already, throws
// DirectoryError with its line.
std::vector<DirectoryEntry> ReadDirectoryCsv(std::string_view text, const std::string& exchange);

struct DirectoryImport {
  size_t added = 0;     // extensions the list did not have
  size_t replaced = 0;  // entries a row replaced
};
// ReadDirectoryCsv, then its entries into the list in one transaction: a
// row of an extension the list has replaces that entry, the list's other
// entries stay. Nothing is changed when the text is refused
// (DirectoryError) or the store fails (StoreError).
DirectoryImport ImportDirectory(Directory& directory, std::string_view text,
                                const std::string& exchange);

// A change of one entry: each field given replaces the entry's (an empty
// one clears it), the fields not given stay as they are; an extension the
// list does not have yet gets an entry.
struct DirectoryChange {
  std::string exchange;  // "" the shared list
  std::string extension;
  std::optional<std::string> name;
  std::optional<std::string> department;
  std::optional<std::string> cost_centre;
  std::optional<std::string> email;
};
struct ChangedEntry {
  DirectoryEntry entry;  // as stored
  bool added = false;    // a new entry, not a changed one
};
// Throws DirectoryError for an entry CheckedEntry refuses, with nothing
// changed.
ChangedEntry ChangeDirectoryEntry(Directory& directory, const DirectoryChange& change);

// Whether the list had the extension's entry, now removed. Throws
// DirectoryError for an extension that cannot be one.
bool RemoveFromDirectory(Directory& directory, const std::string& exchange,
                         const std::string& extension);

// For messages: "the shared directory", "exchange pbx1's own directory".
std::string DirectoryListName(const std::string& exchange);

}  // namespace pbxhost
