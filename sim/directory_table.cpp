/*
 * Keeps, for each directory number, the categories it may have and the one it has now. Parse fills
 * the table from text, one directory a line, and the other methods look entries up by exact text.
 * Categories are stored without leading zeros, so callers must pass them in that form.
 */
#include "sim/directory_table.h"

#include <sstream>
#include <vector>

namespace pbxsim {
namespace {

bool AllDigits(const std::string& text, size_t max_length) {
  // The length limit also protects the stoi calls, which get at most four digits.
  if (text.empty() || text.size() > max_length) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "1,5" or "1-3,7" into the set of category texts.
bool ParseCategories(const std::string& list, std::set<std::string>& out,
                     std::string& first) {
  std::stringstream items(list);
  std::string item;
  // An empty item between commas, as in "1,,5", is refused by AllDigits.
  while (std::getline(items, item, ',')) {
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      if (!AllDigits(item, 4)) return false;
      out.insert(std::to_string(std::stoi(item)));
      // The default is the category listed first, not the smallest: "5,1" gives "5".
      if (first.empty()) first = std::to_string(std::stoi(item));
      continue;
    }
    const std::string lo = item.substr(0, dash), hi = item.substr(dash + 1);
    // A second dash ends up in hi, so "1-2-3" fails the digit test, and so does a range with one
    // side empty. The digit tests come first because stoi throws on text without a number.
    if (!AllDigits(lo, 4) || !AllDigits(hi, 4) || std::stoi(lo) > std::stoi(hi))
      return false;
    for (int c = std::stoi(lo); c <= std::stoi(hi); ++c) out.insert(std::to_string(c));
    if (first.empty()) first = std::to_string(std::stoi(lo));
  }
  return !out.empty();
}

}  // namespace

DirectoryTable DirectoryTable::Default() {
  DirectoryTable table;
  for (int dir = 200; dir <= 299; ++dir) {
    Entry& entry = table.entries_[std::to_string(dir)];
    for (int c = 1; c <= 20; ++c) entry.allowed.insert(std::to_string(c));
    entry.category = "1";
  }
  return table;
}

// Adds to the entries already present. On an error the lines before the bad one stay in the table.
bool DirectoryTable::Parse(const std::string& text, std::string& error) {
  std::stringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // Without a "#", find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::stringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.empty()) continue;
    Entry entry;
    std::string first;
    const auto bad = [&](const char* what) {
      error = "directory table line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (fields.size() > 3) return bad("expected <dir> <categories> [<initial>]");
    if (!AllDigits(fields[0], 16)) return bad("directory number must be 1 to 16 digits");
    if (fields.size() < 2 || !ParseCategories(fields[1], entry.allowed, first))
      return bad("categories must be numbers or ranges, comma-separated");
    entry.category = first;
    if (fields.size() == 3) {
      if (!AllDigits(fields[2], 4) || !entry.allowed.count(std::to_string(std::stoi(fields[2]))))
        return bad("initial category must be one of the allowed ones");
      entry.category = std::to_string(std::stoi(fields[2]));
    }
    // A directory listed again replaces its earlier entry completely, including the allowed set.
    entries_[fields[0]] = entry;
  }
  return true;
}

bool DirectoryTable::Known(const std::string& dir) const { return entries_.count(dir) != 0; }

bool DirectoryTable::Allowed(const std::string& dir, const std::string& category) const {
  const auto it = entries_.find(dir);
  return it != entries_.end() && it->second.allowed.count(category) != 0;
}

std::string DirectoryTable::Category(const std::string& dir) const {
  const auto it = entries_.find(dir);
  return it == entries_.end() ? std::string() : it->second.category;
}

// Does not check the category against the allowed set, so callers ask Allowed first. An unknown
// directory is ignored and not added.
void DirectoryTable::SetCategory(const std::string& dir, const std::string& category) {
  const auto it = entries_.find(dir);
  if (it != entries_.end()) it->second.category = category;
}

std::string DirectoryTable::Dump() const {
  std::string out;
  // Writes only the current category. Parse would read "205 7" as a directory with 7 as its one
  // allowed category.
  for (const auto& [dir, entry] : entries_) out += dir + " " + entry.category + "\n";
  return out;
}

}  // namespace pbxsim
