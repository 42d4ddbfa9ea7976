/*
 * Checks directory entries and carries imports, single changes and removals to the store.
 * CheckedEntry is the gate for them all: it trims an entry, tests each field and throws
 * DirectoryError, so a store call that writes comes after it has passed. An import goes through
 * ReadDirectoryCsv, which parses the whole text and checks each row before ImportDirectory hands
 * the list over in one call. A change reads the stored entry, lays the given fields over it and
 * checks the result again. Removal uses the same check to bring its key to the stored form.
 */
#include "host/billing/directory.h"

#include <map>
#include <utility>

#include "common/text.h"
#include "host/billing/csv_reader.h"
#include "host/billing/filter.h"

namespace pbxhost {
namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  // A text of spaces alone ends here; substr would throw on npos as its start.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Characters, not bytes (the text is UTF-8).
size_t Characters(const std::string& text) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9, so C3 counts and A9
  // does not.
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// C0 controls, DEL, and the C1 controls U+0080 to U+009F (C2 80 to C2 9F).
bool HasControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Needs only the upper bound because CheckText has already refused bad UTF-8, where C2 is
    // followed by 80 to BF. C2 A0, the no-break space, passes.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// The order matters: HasControl and Characters both rely on the text being valid UTF-8. `field` is
// the name used in the message and the first of the values.
void CheckText(const std::string& text, const char* field, size_t max_characters) {
  if (FirstNonUtf8(text) != std::string::npos) {
    throw DirectoryError(0, std::string("the ") + field + " " + pbxcommon::Shown(text) +
                                " is not UTF-8",
                         DirectoryCheck::kNotUtf8, {field, pbxcommon::Shown(text)});
  }
  if (HasControl(text)) {
    throw DirectoryError(0, std::string("the ") + field + " " + pbxcommon::Shown(text) +
                                " holds a control character",
                         DirectoryCheck::kControl, {field, pbxcommon::Shown(text)});
  }
  if (Characters(text) > max_characters) {
    throw DirectoryError(0, std::string("the ") + field + " " + pbxcommon::Shown(text) +
                                " is longer than " + std::to_string(max_characters) +
                                " characters",
                         DirectoryCheck::kTooLong,
                         {field, pbxcommon::Shown(text), std::to_string(max_characters)});
  }
}

// Takes the dot as well; where a dot may stand is for IsEmailAddress to check.
bool LocalCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+/=?^_`{|}~.-").find(c) != std::string_view::npos;
}

bool DomainLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (const char c : label) {
    // Bytes from 0x80 up pass one by one, so the limit of 63 counts bytes, not characters. That
    // they form valid UTF-8 is not tested here; CheckedEntry runs CheckText first.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// Changes ASCII letters only, so the bytes of multi-byte characters stay as they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string HeaderText() {
  std::string text;
  for (const char* column : kDirectoryColumns) text += (text.empty() ? "" : ",") + std::string(column);
  return text;
}

constexpr size_t kColumns = std::size(kDirectoryColumns);

// The reverse of SpreadsheetSafe (output.h), which every CSV of pbxhost
// applies: "'=x" reads back as "=x", so that a list written out reads back
// in as it was.
std::string Unguarded(const std::string& field) {
  // The apostrophe goes only when a formula character follows it: "'+1" becomes "+1", while "'tis"
  // keeps its own.
  if (field.size() >= 2 && field[0] == '\'' &&
      std::string_view("=+-@\t\r").find(field[1]) != std::string_view::npos) {
    return field.substr(1);
  }
  return field;
}

}  // namespace

DirectoryError::DirectoryError(int line, const std::string& reason, DirectoryCheck check,
                               std::vector<std::string> values)
    : std::runtime_error(line > 0 ? "line " + std::to_string(line) + ": " + reason : reason),
      line_(line),
      reason_(reason),
      check_(check),
      values_(std::move(values)) {}

bool IsEmailAddress(const std::string& text) {
  const size_t at = text.find('@');
  if (at == std::string::npos || text.find('@', at + 1) != std::string::npos) return false;
  const std::string_view local = std::string_view(text).substr(0, at);
  std::string_view domain = std::string_view(text).substr(at + 1);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return false;
  }
  for (const char c : local) {
    if (!LocalCharacter(c)) return false;
  }
  if (domain.size() > 253) return false;
  int labels = 0;
  // Takes one label a turn: "example.com" gives "example", then "com", and passes with two;
  // "localhost" gives one and fails. An empty label, from two dots in a row or a dot at the end,
  // is refused by DomainLabel.
  for (;;) {
    const size_t dot = domain.find('.');
    if (!DomainLabel(domain.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

DirectoryEntry CheckedEntry(DirectoryEntry e) {
  // Trimming comes before the checks, so the limits apply to the text without its outer spaces.
  // Only spaces go: a tab at the end of a name stays and is refused as a control character.
  for (std::string* field :
       {&e.exchange, &e.extension, &e.name, &e.department, &e.cost_centre, &e.email}) {
    *field = Trimmed(*field);
  }
  // Only the upper limit is tested, because an empty exchange is valid and means the shared
  // directory.
  bool exchange_ok = e.exchange.size() <= 64;
  for (const char c : e.exchange) {
    exchange_ok = exchange_ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_');
  }
  if (!exchange_ok) {
    throw DirectoryError(0, "the exchange " + pbxcommon::Shown(e.exchange) +
                                " must be 1 to 64 letters, digits, '.', '-' or '_' (or none: "
                                "the shared directory)",
                         DirectoryCheck::kExchange, {pbxcommon::Shown(e.exchange)});
  }
  if (!IsDialString(e.extension)) {
    throw DirectoryError(0, "the extension " + pbxcommon::Shown(e.extension) +
                                " must be 1 to 16 digits, '*' or '#'",
                         DirectoryCheck::kExtension, {pbxcommon::Shown(e.extension)});
  }
  CheckText(e.name, "name", kDirectoryFieldCharacters);
  CheckText(e.department, "department", kDirectoryFieldCharacters);
  CheckText(e.cost_centre, "cost centre", kDirectoryFieldCharacters);
  CheckText(e.email, "e-mail", kEmailCharacters);
  if (!e.email.empty() && !IsEmailAddress(e.email)) {
    throw DirectoryError(0, "the e-mail " + pbxcommon::Shown(e.email) +
                                " is not an address such as ana.horvat@example.com",
                         DirectoryCheck::kEmail, {pbxcommon::Shown(e.email)});
  }
  return e;
}

std::vector<DirectoryEntry> ReadDirectoryCsv(std::string_view text, const std::string& exchange) {
  std::vector<CsvRecord> records;
  try {
    records = ReadCsv(text);
  } catch (const CsvError& e) {
    // Rebuilt from the bare reason, since what() already starts with "line N: " and would repeat
    // it.
    throw DirectoryError(e.line(), e.reason());
  }
  if (records.empty()) throw DirectoryError(1, "no header row (" + HeaderText() + ")");
  const CsvRecord& header = records.front();
  std::string found;
  for (const std::string& column : header.fields) {
    found += (found.empty() ? "" : ",") + Lower(Trimmed(column));
  }
  // Compared as one joined string, so a missing, extra or reordered column is refused too.
  if (found != HeaderText()) {
    throw DirectoryError(header.line, "the header row must be " + HeaderText() + ", not " +
                                          pbxcommon::Shown(found));
  }
  std::vector<DirectoryEntry> entries;
  std::map<std::string, int> lines;  // extension -> the row it is on
  for (size_t i = 1; i < records.size(); ++i) {
    const CsvRecord& r = records[i];
    // Must come before the fields are read by index below.
    if (r.fields.size() != kColumns) {
      throw DirectoryError(r.line, std::to_string(r.fields.size()) + " fields, not the " +
                                       std::to_string(kColumns) + " of the header (" +
                                       HeaderText() + ")");
    }
    DirectoryEntry entry;
    try {
      // The guard comes off before CheckedEntry, so the limits apply to the restored text. The
      // extension is passed as it is: digits, '*' and '#' are not among the characters that get a
      // guard.
      entry = CheckedEntry({exchange, r.fields[0], Unguarded(r.fields[1]), Unguarded(r.fields[2]),
                            Unguarded(r.fields[3]), Unguarded(r.fields[4])});
    } catch (const DirectoryError& e) {
      // CheckedEntry knows no line and throws with 0; the row's line is put in here.
      throw DirectoryError(r.line, e.reason());
    }
    // Keyed by the trimmed extension, so "12" and " 12" clash. A failed emplace leaves the first
    // row's line in place, which the message names.
    if (const auto [at, added] = lines.emplace(entry.extension, r.line); !added) {
      throw DirectoryError(r.line, "the extension " + entry.extension + " is on line " +
                                       std::to_string(at->second) + " already");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

DirectoryImport ImportDirectory(Directory& directory, std::string_view text,
                                const std::string& exchange) {
  // Throws before the store is touched, so a refused text changes nothing.
  const std::vector<DirectoryEntry> entries = ReadDirectoryCsv(text, exchange);
  std::map<std::string, bool> known;
  for (const DirectoryEntry& e : directory.ListDirectory()) {
    // The listing may hold other exchanges' entries; the same extension there is a different entry
    // and must not count as replaced.
    if (e.exchange == exchange) known[e.extension] = true;
  }
  DirectoryImport result;
  // Counted before the write, after which each extension would be known. The rows hold no
  // extension twice, so added and replaced sum to the number of rows: 5 rows with 2 known give 3
  // and 2.
  for (const DirectoryEntry& e : entries) ++(known.count(e.extension) > 0 ? result.replaced : result.added);
  directory.PutDirectoryEntries(entries);
  return result;
}

ChangedEntry ChangeDirectoryEntry(Directory& directory, const DirectoryChange& change) {
  // The extension first: it is the key of the look-up.
  const DirectoryEntry key = CheckedEntry({change.exchange, change.extension, "", "", "", ""});
  const std::optional<DirectoryEntry> current =
      directory.GetDirectoryEntry(key.exchange, key.extension);
  ChangedEntry out;
  out.added = !current;
  // For a new extension this starts from the key, whose other fields are empty.
  DirectoryEntry e = current.value_or(key);
  for (const auto& [given, field] :
       {std::pair{&change.name, &e.name}, std::pair{&change.department, &e.department},
        std::pair{&change.cost_centre, &e.cost_centre}, std::pair{&change.email, &e.email}}) {
    // The outer test asks whether the field was given, not whether it holds text: an empty string
    // clears the field, nullopt keeps the stored value.
    if (*given) *field = **given;
  }
  // The merged entry is checked whole, kept fields included, and before the write, so a refusal
  // leaves the stored entry as it was.
  out.entry = CheckedEntry(e);
  directory.SetDirectoryEntry(out.entry);
  return out;
}

bool RemoveFromDirectory(Directory& directory, const std::string& exchange,
                         const std::string& extension) {
  // Trims and checks the key the way entries are stored, so " 12 " removes the entry of "12".
  const DirectoryEntry key = CheckedEntry({exchange, extension, "", "", "", ""});
  return directory.RemoveDirectoryEntry(key.exchange, key.extension);
}

std::string DirectoryListName(const std::string& exchange) {
  return exchange.empty() ? "the shared directory" : "exchange " + exchange + "'s own directory";
}

}  // namespace pbxhost
