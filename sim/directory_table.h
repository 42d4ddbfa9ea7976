// The exchange's table of directory numbers: which categories each one may
// take, and the category it has now.
#pragma once

#include <map>
#include <set>
#include <string>

namespace pbxsim {

class DirectoryTable {
 public:
  // 200 to 299, categories 1 to 20, each at category 1.
  static DirectoryTable Default();

  // Parses the table file's text: one directory a line,
  //   <dir> <categories> [<initial>]
  // categories a comma list of numbers and ranges ("1,5", "1-3,7"); the
  // initial category is the first allowed one when not given; '#' starts a
  // comment. Returns false with a message naming the line on bad input.
  bool Parse(const std::string& text, std::string& error);

  bool Known(const std::string& dir) const;
  bool Allowed(const std::string& dir, const std::string& category) const;
  std::string Category(const std::string& dir) const;  // empty when unknown
  void SetCategory(const std::string& dir, const std::string& category);

  // "<dir> <category>\n" per directory, in numeric order of the numbers.
  std::string Dump() const;

 private:
  struct Entry {
    std::set<std::string> allowed;
    std::string category;
  };
  struct NumericOrder {
    bool operator()(const std::string& a, const std::string& b) const {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
  };
  std::map<std::string, Entry, NumericOrder> entries_;
};

}  // namespace pbxsim
