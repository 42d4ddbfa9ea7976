// [[statements]] tables read and checked, and which period of one is due.
#include <toml++/toml.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "common/text.h"
#include "host/billing/filter.h"
#include "host/billing/statement.h"

namespace pbxhost {
namespace {

// The position in the list is the number kept in `s.weekday`, monday being 0. DuePeriod subtracts
// it from `Weekday(today)`, so the order here and the numbering of Weekday have to agree.
constexpr const char* kWeekdays[] = {"monday", "tuesday", "wednesday", "thursday",
                                     "friday", "saturday", "sunday"};

[[noreturn]] void Refuse(const std::string& source, int line, const std::string& what) {
  throw FilterError(source + ":" + std::to_string(line) + ": [[statements]] " + what);
}

// A missing key gives the same empty text as `key = ""`, so callers test only for empty. A value
// of another type is refused instead of being taken as missing.
std::string Text(const toml::table& t, const char* key, const std::string& source, int line) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return "";
  const std::optional<std::string> value = node->value<std::string>();
  if (!value) Refuse(source, line, std::string(key) + " must be a text");
  return *value;
}

bool GoodName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Checks the shape only: the first '@' needs something on both sides, and blanks, control
// characters, brackets, commas and quotes are refused. Where char is signed, bytes above 0x7F
// compare below the space and are refused too.
bool GoodAddress(const std::string& a) {
  const size_t at = a.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= a.size()) return false;
  for (const char c : a) {
    if (c <= ' ' || c == '<' || c == '>' || c == ',' || c == '"' || c == 0x7F) return false;
  }
  return true;
}

// Takes "YYYY-MM". January becomes month 0 and so turns into December of the year before:
// "2026-01" gives "2025-12".
std::string PreviousMonth(const std::string& month) {
  int y = std::stoi(month.substr(0, 4)), m = std::stoi(month.substr(5, 2)) - 1;
  if (m == 0) {
    m = 12;
    --y;
  }
  char text[16];
  // The remainders change nothing for a four-digit year and a month 1..12; they bound the width of
  // what is printed into the 16 bytes.
  std::snprintf(text, sizeof text, "%04d-%02d", y % 10000, m % 100);
  return text;
}

}  // namespace

// Gives the schedules in file order, or none when there is no `statements` key. The first fault
// found throws FilterError, so a caller never gets part of a list.
std::vector<StatementSchedule> ParseStatementSchedules(const std::string& text,
                                                       const std::string& source) {
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(source));
  } catch (const toml::parse_error& e) {
    throw FilterError(source + ":" + std::to_string(e.source().begin.line) + ": " +
                      std::string(e.description()));
  }
  std::vector<StatementSchedule> out;
  const toml::node* node = root.get("statements");
  if (node == nullptr) return out;
  const toml::array* array = node->as_array();
  if (array == nullptr || !array->is_array_of_tables()) {
    throw FilterError(source + ": statements must be tables ([[statements]])");
  }
  std::set<std::string> names;
  for (const toml::node& n : *array) {
    const toml::table& t = *n.as_table();
    StatementSchedule s;
    s.line = static_cast<int>(t.source().begin.line);
    // The list is closed, so a misspelt key such as "weekdays" is refused, not silently ignored. A
    // new key has to be added here before it can be read below.
    static const std::set<std::string> kKeys = {"name", "department", "extension", "every", "day",
                                                "weekday", "to", "manager", "format"};
    for (const auto& [key, value] : t) {
      if (kKeys.count(std::string(key.str())) == 0) {
        Refuse(source, s.line, "has no key " + pbxcommon::Shown(std::string(key.str())));
      }
    }
    s.name = Text(t, "name", source, s.line);
    if (!GoodName(s.name)) {
      Refuse(source, s.line, "name must be 1 to 64 letters, digits, '.', '-' or '_'");
    }
    if (!names.insert(s.name).second) Refuse(source, s.line, "name " + s.name + " is there twice");
    s.department = Text(t, "department", source, s.line);
    s.extension = Text(t, "extension", source, s.line);
    // Both sides are equal when both keys are given or neither is; either case is refused.
    if (s.department.empty() == s.extension.empty()) {
      Refuse(source, s.line, s.name + ": give one of department and extension");
    }
    if (!s.extension.empty()) {
      // The extension is held to the rule for call filters by way of a filter made just for this.
      // The error is thrown again with the table's line and name added.
      CallFilter f;
      f.extension = s.extension;
      try {
        CheckCallFilter(f);
      } catch (const FilterError& e) {
        Refuse(source, s.line, s.name + ": " + e.what());
      }
    }
    const std::string every = Text(t, "every", source, s.line);
    if (every == "week") {
      s.weekly = true;
      const std::string weekday = Text(t, "weekday", source, s.line);
      bool found = false;
      for (int i = 0; i < 7; ++i) {
        if (weekday == kWeekdays[i]) {
          s.weekday = i;
          found = true;
        }
      }
      if (!found) Refuse(source, s.line, s.name + ": weekday must be monday .. sunday");
      if (t.get("day") != nullptr) Refuse(source, s.line, s.name + ": day is for every = \"month\"");
    } else if (every == "month") {
      const toml::node* day = t.get("day");
      // A missing day means the 1st, while a day of the wrong kind, such as a text, gives no value
      // and is refused. Up to 28 the day exists in each month, February included.
      const std::optional<int64_t> value = day ? day->value<int64_t>() : std::optional<int64_t>(1);
      if (!value || *value < 1 || *value > 28) {
        Refuse(source, s.line, s.name + ": day must be a day of the month, 1..28");
      }
      s.day = static_cast<int>(*value);
      if (t.get("weekday") != nullptr) {
        Refuse(source, s.line, s.name + ": weekday is for every = \"week\"");
      }
    } else {
      Refuse(source, s.line, s.name + ": every must be \"month\" or \"week\"");
    }
    if (const toml::node* to = t.get("to")) {
      const toml::array* list = to->as_array();
      if (list == nullptr) Refuse(source, s.line, s.name + ": to must be a list of addresses");
      for (const toml::node& a : *list) {
        const std::optional<std::string> address = a.value<std::string>();
        if (!address || !GoodAddress(*address)) {
          Refuse(source, s.line, s.name + ": to holds something that is no e-mail address");
        }
        s.to.push_back(*address);
      }
    }
    s.manager = Text(t, "manager", source, s.line);
    if (!s.manager.empty()) {
      CallFilter f;
      f.extension = s.manager;
      try {
        CheckCallFilter(f);
      } catch (const FilterError& e) {
        Refuse(source, s.line, s.name + ": manager: " + e.what());
      }
    }
    // A missing `to` and an empty list look the same here; either is accepted as long as a manager
    // is named.
    if (s.to.empty() && s.manager.empty()) {
      Refuse(source, s.line, s.name + ": say whom it goes to: to = [...] or manager = \"EXT\"");
    }
    s.format = Text(t, "format", source, s.line);
    if (s.format.empty()) s.format = "pdf";
    if (s.format != "pdf" && s.format != "csv" && s.format != "html") {
      Refuse(source, s.line, s.name + ": format must be pdf, csv or html");
    }
    out.push_back(s);
  }
  return out;
}

// An empty path means no schedules and is no error; a path that cannot be opened is one.
std::vector<StatementSchedule> LoadStatementSchedules(const std::string& config_file) {
  if (config_file.empty()) return {};
  std::ifstream in(config_file, std::ios::binary);
  if (!in) throw FilterError("config file " + pbxcommon::Shown(config_file) + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  return ParseStatementSchedules(text.str(), config_file);
}

// `today` is "YYYY-MM-DD", cut by position. The key stays the same from one due day until the
// next, whichever day between them is asked about.
StatementPeriod DuePeriod(const StatementSchedule& s, const std::string& today) {
  StatementPeriod p;
  p.query.department = s.department;
  p.query.extension = s.extension;
  if (s.weekly) {
    // Days since the last due weekday, 0 to 6; adding 7 keeps the remainder from going negative.
    // On Wednesday 2026-03-11 with friday (2 - 4 + 7 = 5), due is 2026-03-06 and the period is
    // 2026-02-27 to 2026-03-05: the seven days before the due day, without it.
    const int back = (Weekday(today) - s.weekday + 7) % 7;
    const std::string due = AddDays(today, -back);
    p.query.from = AddDays(due, -7);
    p.query.to = AddDays(due, -1);
    // A week across two months counts under the month of its first day.
    p.query.month = p.query.from.substr(0, 7);
    p.key = p.query.from;
  } else {
    std::string month = PreviousMonth(today.substr(0, 7));
    // Before the due day, last month's statement is not due yet, so the month before it still is.
    // With day 5, 2026-03-04 gives 2026-01 and 2026-03-05 gives 2026-02.
    if (std::stoi(today.substr(8, 2)) < s.day) month = PreviousMonth(month);
    p.query.month = month;
    p.key = month;
  }
  return p;
}

}  // namespace pbxhost
