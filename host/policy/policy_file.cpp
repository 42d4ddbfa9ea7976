// Reading and checking the policy's tables of the config file.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "common/text.h"
#include "host/policy/policy.h"

namespace pbxhost::policy {
namespace {

// Longest name of a budget, rule or schedule, counted in bytes.
constexpr size_t kMaxName = 64;
constexpr long long kMaxRange = 10000;  // extensions in one "210-219"

// The keys CheckKeys lets through in a [[budget]] table. A new key has to be added here as well as
// read in ReadBudget, or a file that uses it is refused as having an unknown key.
const std::set<std::string_view> kBudgetKeys = {
    "name",  "extensions",  "department",  "period",        "limit",
    "limitPulses", "warnPercent", "barProfile", "restoreProfile"};
const std::set<std::string_view> kRuleKeys = {"name",     "action",        "barProfile",
                                              "prefixes", "calls",         "withinMinutes",
                                              "outside",  "destination",   "seconds"};
const std::set<std::string_view> kScheduleKeys = {"name", "extensions", "department", "at",
                                                  "profile"};

// Index 0 is Monday, the same order as the bits of Weekdays, so the index of a name is also its
// bit number in ParseDays and DaysText.
constexpr const char* kDayNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Accepts '*' and '#' beside the digits, since both are keys on a telephone; it serves single
// extensions and a rule's prefixes. The ends of a range go through AllDigits instead, because they
// are counted with.
bool IsNumber(const std::string& s) {
  if (s.empty() || s.size() > 16) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return false;
  }
  return true;
}

// False for an empty text, so callers may pass a true result to std::stoi or std::stoll once they
// have also bounded its length.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<int> DayIndex(const std::string& name) {
  for (int i = 0; i < 7; ++i) {
    if (name == kDayNames[i]) return i;
  }
  return std::nullopt;
}

// "mon-fri", "sat,sun", "every", "fri-mon": the days, or nullopt.
std::optional<Weekdays> ParseDays(const std::string& text) {
  if (text == "every" || text == "daily") return kEveryDay;
  Weekdays days = 0;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t dash = item.find('-');
    // Without a dash, substr(0, npos) is the whole item, and `to` below takes the same day: "sat"
    // is read as "sat-sat".
    const std::optional<int> from = DayIndex(item.substr(0, dash));
    const std::optional<int> to =
        dash == std::string::npos ? from : DayIndex(item.substr(dash + 1));
    if (!from || !to) return std::nullopt;
    // Walks round the week and tests for the end after setting the bit, so a single day sets one
    // bit and a range may pass Sunday. "fri-mon" goes 4, 5, 6, 0 and gives 0x71; a plain loop from
    // 4 up to 0 would set nothing.
    for (int d = *from;; d = (d + 1) % 7) {
      days |= 1u << d;
      if (d == *to) break;
    }
  }
  if (days == 0) return std::nullopt;
  return days;
}

// "HH:MM" into minutes of the day; "24:00" when `end`.
std::optional<int> ParseClock(const std::string& text, bool end) {
  // The shape is checked first: exactly two digits on either side of the colon, so "7:00" is
  // refused and std::stoi below can neither throw nor overflow.
  if (text.size() != 5 || text[2] != ':' || !AllDigits(text.substr(0, 2)) ||
      !AllDigits(text.substr(3))) {
    return std::nullopt;
  }
  const int h = std::stoi(text.substr(0, 2));
  const int m = std::stoi(text.substr(3));
  // "24:00" makes sense as the end of a window, which is exclusive: 1440 lets "18:00-24:00" hold
  // the minute 23:59. As a start or a schedule's time it is refused, and midnight is written
  // "00:00".
  if (end && h == 24 && m == 0) return 24 * 60;
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// "[DAYS ]REST": the days (every day without) and the rest.
bool SplitDays(const std::string& text, Weekdays* days, std::string* rest) {
  // Splits at the first space. The rest is handed back unchecked, so a second space ends up in it
  // and fails the caller's own format check.
  const size_t space = text.find(' ');
  if (space == std::string::npos) {
    *days = kEveryDay;
    *rest = text;
    return true;
  }
  const std::optional<Weekdays> d = ParseDays(text.substr(0, space));
  // Returns before touching the outputs, so on false `days` and `rest` keep what they held.
  if (!d) return false;
  *days = *d;
  *rest = text.substr(space + 1);
  return true;
}


// Typed access to the TOML tables for the Read functions below. Each getter checks what it reads
// and on a bad value throws through Refuse, with the file's name and the line of the offending
// node, so a value that is returned has passed its checks. It keeps a reference to the profiles,
// which must outlive it.
class Reader {
 public:
  Reader(std::string_view name, const std::vector<Profile>& profiles)
      : name_(name), profiles_(profiles) {}

  // Throws, and is marked noreturn: callers test for a null node or an empty optional, call Refuse
  // and then use the value without an else.
  [[noreturn]] void Refuse(int line, const std::string& reason) const {
    throw PolicyError(name_ + ":" + std::to_string(line) + ": " + reason);
  }
  [[noreturn]] void Refuse(const toml::node& at, const std::string& reason) const {
    Refuse(Line(at), reason);
  }
  static int Line(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

  // A misspelt optional key, such as "warnPercnt", would otherwise be ignored and the policy would
  // run without it. The line given is that of the key itself, not of the table.
  void CheckKeys(const toml::table& table, const std::set<std::string_view>& known,
                 const char* where) const {
    for (const auto& [key, value] : table) {
      if (known.count(key.str()) == 0) {
        Refuse(static_cast<int>(key.source().begin.line),
               "unknown key " + pbxcommon::Shown(key.str()) + " in " + where);
      }
    }
  }

  std::string String(const toml::node& node, const char* key) const {
    // value_exact does no conversion, so a number where a text belongs is refused: extensions =
    // [201] needs the quotes, which also keep leading zeros.
    const std::optional<std::string> text = node.value_exact<std::string>();
    if (!text) Refuse(node, std::string(key) + " must be a text in quotes");
    return *text;
  }

  std::optional<std::string> OptString(const toml::table& t, const char* key) const {
    const toml::node* node = t.get(key);
    if (node == nullptr) return std::nullopt;
    return String(*node, key);
  }

  // Both bounds are inclusive. Callers that cast the result to int rely on `max` being within
  // int's range.
  long long Whole(const toml::node& node, const char* key, long long min, long long max) const {
    const std::optional<int64_t> v = node.value_exact<int64_t>();
    if (!v) Refuse(node, std::string(key) + " must be a whole number");
    if (*v < min || *v > max) {
      Refuse(node, std::string(key) + " must be " + std::to_string(min) + " to " +
                       std::to_string(max) + ", not " + std::to_string(*v));
    }
    return *v;
  }

  std::vector<std::string> Strings(const toml::node& node, const char* key) const {
    const toml::array* array = node.as_array();
    // An empty list is refused rather than taken as absent. Otherwise extensions = [] in a budget
    // would read as no coverage given, and the budget would apply to each extension on its own.
    if (array == nullptr || array->empty()) {
      Refuse(node, std::string(key) + " must be a list of texts, [\"201\", \"210-219\"]");
    }
    std::vector<std::string> out;
    for (const toml::node& item : *array) out.push_back(String(item, key));
    return out;
  }

  // `seen` holds the names already read of this kind of table. Names must be unique within a kind
  // because the policy's keys and messages identify a budget or rule by its name.
  std::string Name(const toml::table& t, const char* what, std::set<std::string>* seen) const {
    const toml::node* node = t.get("name");
    if (node == nullptr) Refuse(t, std::string("a [[") + what + "]] needs a name");
    const std::string name = String(*node, "name");
    bool ok = !name.empty() && name.size() <= kMaxName;
    for (const char c : name) {
      // The character set leaves out '|', which separates the parts of an alert's key. The cast is
      // needed because std::isalnum is undefined for a negative char, as bytes above 127 can be.
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                  c == '.' || c == ' ');
    }
    if (!ok) {
      Refuse(*node, "name " + pbxcommon::Shown(name) + " must be 1 to " +
                        std::to_string(kMaxName) + " letters, digits, spaces, '-', '_' or '.'");
    }
    if (!seen->insert(name).second) {
      Refuse(*node, std::string("two [[") + what + "]] are named " + pbxcommon::Shown(name));
    }
    return name;
  }

  // Requires the key and an exact match with a configured profile, so an unknown profile stops the
  // load here instead of turning up when the policy has to bar or restore somebody.
  std::string ProfileOf(const toml::table& t, const char* key, const std::string& owner) const {
    const toml::node* node = t.get(key);
    if (node == nullptr) Refuse(t, owner + " needs " + key);
    const std::string name = String(*node, key);
    for (const Profile& p : profiles_) {
      if (p.name == name) return name;
    }
    std::string known;
    for (const Profile& p : profiles_) known += (known.empty() ? "" : ", ") + p.name;
    Refuse(*node, owner + ": " + key + " " + pbxcommon::Shown(name) +
                      (profiles_.empty() ? " is unknown: the config file has no [profiles]"
                                         : " is not one of [profiles]: " + known));
  }

  // Extensions and department exclude each other. With neither, the result is a Coverage whose
  // Each() is true, which is accepted when `each_allowed` is set: for budgets, not for schedules.
  Coverage Covers(const toml::table& t, const std::string& owner, bool each_allowed) const {
    Coverage c;
    const toml::node* list = t.get("extensions");
    if (list != nullptr) {
      c.extensions = Strings(*list, "extensions");
      for (const std::string& e : c.extensions) CheckExtension(*list, e, owner);
    }
    if (const std::optional<std::string> d = OptString(t, "department")) {
      if (list != nullptr) Refuse(*t.get("department"), owner + " names extensions or a department, not both");
      // An empty department is how Coverage marks that none was given, so an empty text must not
      // get through as if it named one.
      if (d->empty()) Refuse(*t.get("department"), owner + ": department must not be empty");
      c.department = *d;
    }
    if (!each_allowed && c.Each()) Refuse(t, owner + " needs extensions or a department");
    return c;
  }

  void CheckExtension(const toml::node& at, const std::string& e, const std::string& owner) const {
    const size_t dash = e.find('-');
    if (dash == std::string::npos) {
      if (!IsNumber(e)) {
        Refuse(at, owner + ": extension " + pbxcommon::Shown(e) +
                       " must be 1 to 16 digits, '*' or '#', or a range \"210-219\"");
      }
      return;
    }
    const std::string from = e.substr(0, dash), to = e.substr(dash + 1);
    // The order of these tests matters. Both ends are digits, of one length and at most 16 long
    // before they are compared or converted, so text order equals number order and std::stoll
    // cannot overflow. The difference is one less than the count: "0000-9999" differs by 9999, is
    // 10000 extensions and passes.
    if (!AllDigits(from) || !AllDigits(to) || from.size() != to.size() || from.size() > 16 ||
        from > to || std::stoll(to) - std::stoll(from) >= kMaxRange) {
      Refuse(at, owner + ": range " + pbxcommon::Shown(e) +
                     " must be two numbers of as many digits, the first not above the second, "
                     "at most " + std::to_string(kMaxRange) + " extensions");
    }
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  const std::vector<Profile>& profiles_;
};

// A key that is absent gives an empty list, since each kind of table is optional. The pointers
// returned point into `root`, which must stay alive and unchanged while they are used.
std::vector<const toml::table*> Tables(const Reader& r, const toml::table& root, const char* key) {
  std::vector<const toml::table*> out;
  const toml::node* node = root.get(key);
  if (node == nullptr) return out;
  const toml::array* array = node->as_array();
  if (array == nullptr) r.Refuse(*node, std::string(key) + " must be tables [[" + key + "]]");
  for (const toml::node& item : *array) {
    const toml::table* table = item.as_table();
    if (table == nullptr) r.Refuse(item, std::string(key) + " must be tables [[" + key + "]]");
    out.push_back(table);
  }
  return out;
}

Budget ReadBudget(const Reader& r, const toml::table& t, std::set<std::string>* names) {
  r.CheckKeys(t, kBudgetKeys, "a [[budget]]");
  Budget b;
  b.line = Reader::Line(t);
  b.name = r.Name(t, "budget", names);
  const std::string owner = "budget " + pbxcommon::Shown(b.name);
  b.covers = r.Covers(t, owner, true);
  const toml::node* period = t.get("period");
  if (period == nullptr) r.Refuse(t, owner + " needs a period: day, week or month");
  const std::string p = r.String(*period, "period");
  if (p == "day") {
    b.period = Period::kDay;
  } else if (p == "week") {
    b.period = Period::kWeek;
  } else if (p == "month") {
    b.period = Period::kMonth;
  } else {
    r.Refuse(*period, owner + ": period " + pbxcommon::Shown(p) + " must be day, week or month");
  }
  const toml::node* limit = t.get("limit");
  const toml::node* pulses = t.get("limitPulses");
  // True when both are missing or both are given; past this point exactly one of the two pointers
  // is set, which the branches below rely on.
  if ((limit == nullptr) == (pulses == nullptr)) {
    r.Refuse(t, owner + " needs a limit (money, \"150.00\") or limitPulses, one of the two");
  }
  if (limit != nullptr) {
    std::optional<rating::Money> money;
    // Money is taken from a quoted decimal or a TOML integer, so "150.00" and 150 both work. A
    // TOML float matches neither, leaves `money` empty and is refused with a hint, because a
    // binary fraction cannot hold most decimal amounts exactly.
    if (const std::optional<std::string> text = limit->value_exact<std::string>()) {
      money = rating::Money::Parse(*text);
    } else if (const std::optional<int64_t> whole = limit->value_exact<int64_t>()) {
      money = rating::Money::Parse(std::to_string(*whole));
    }
    if (!money || *money <= rating::Money()) {
      r.Refuse(*limit, owner + ": limit must be a decimal above 0 in quotes, such as \"150.00\"" +
                           std::string(limit->is_floating_point()
                                           ? " (a TOML number with a point is a binary fraction)"
                                           : ""));
    }
    b.limit = money;
  } else {
    b.limit_pulses = r.Whole(*pulses, "limitPulses", 1, 1'000'000'000'000LL);
  }
  if (const toml::node* warn = t.get("warnPercent")) {
    // Starts at 1 because 0 in warn_percent stands for no warning, and stops at 99 because the
    // warning has to come before the limit itself.
    b.warn_percent = static_cast<int>(r.Whole(*warn, "warnPercent", 1, 99));
  }
  b.bar_profile = r.ProfileOf(t, "barProfile", owner);
  b.restore_profile = r.ProfileOf(t, "restoreProfile", owner);
  return b;
}

Rule ReadRule(const Reader& r, const toml::table& t, std::set<std::string>* names) {
  r.CheckKeys(t, kRuleKeys, "a [[rule]]");
  Rule rule;
  rule.line = Reader::Line(t);
  rule.name = r.Name(t, "rule", names);
  const std::string owner = "rule " + pbxcommon::Shown(rule.name);
  // A missing action becomes an empty text, which falls through to the refusal below; there is no
  // default action.
  const std::string action = r.OptString(t, "action").value_or("");
  if (action == "bar") {
    rule.action = RuleAction::kBar;
    rule.bar_profile = r.ProfileOf(t, "barProfile", owner);
  } else if (action == "alert") {
    if (t.get("barProfile") != nullptr) r.Refuse(*t.get("barProfile"), owner + ": barProfile needs action = \"bar\"");
  } else {
    // Points at the action's own line when there is one, else at the table's. The cast gives both
    // arms of the conditional the same type.
    r.Refuse(t.get("action") ? *t.get("action") : static_cast<const toml::node&>(t),
             owner + ": action must be \"alert\" or \"bar\"");
  }
  // Counts the conditions the table gives; calls with withinMinutes count as one. Anything but one
  // is refused at the end, so whoever evaluates the rule can tell its kind from the one field that
  // is set.
  int conditions = 0;
  if (const toml::node* p = t.get("prefixes")) {
    ++conditions;
    rule.prefixes = r.Strings(*p, "prefixes");
    for (const std::string& prefix : rule.prefixes) {
      if (!IsNumber(prefix)) r.Refuse(*p, owner + ": prefix " + pbxcommon::Shown(prefix) + " must be digits");
    }
  }
  const toml::node* calls = t.get("calls");
  const toml::node* within = t.get("withinMinutes");
  if (calls != nullptr || within != nullptr) {
    ++conditions;
    if (calls == nullptr || within == nullptr) r.Refuse(t, owner + ": calls and withinMinutes go together");
    // At least 2, since a single call is no burst; this also keeps 0 free to mean that the rule
    // has no such condition.
    rule.calls = static_cast<int>(r.Whole(*calls, "calls", 2, 10000));
    rule.within_minutes = static_cast<int>(r.Whole(*within, "withinMinutes", 1, 1440));
  }
  if (const toml::node* o = t.get("outside")) {
    ++conditions;
    const std::string text = r.String(*o, "outside");
    Window w;
    std::string hours;
    const size_t dash = text.rfind('-');
    // After the days are split off, the hours must be exactly "HH:MM-HH:MM": 11 characters with
    // the dash at index 5. "mon-fri 07:00-19:00" leaves "07:00-19:00", which becomes from = 420
    // and to = 1140.
    bool ok = SplitDays(text, &w.days, &hours) && hours.size() == 11 && hours[5] == '-';
    std::optional<int> from, to;
    if (ok) {
      from = ParseClock(hours.substr(0, 5), false);
      to = ParseClock(hours.substr(6), true);
    }
    // Equal ends are refused because they could mean an empty window or a whole day. The whole day
    // is written "00:00-24:00", and from > to is kept for a window across midnight.
    if (!ok || dash == std::string::npos || !from || !to || *from == *to) {
      r.Refuse(*o, owner + ": outside " + pbxcommon::Shown(text) +
                       " must be [DAYS ]HH:MM-HH:MM, such as \"mon-fri 07:00-19:00\"");
    }
    w.from = *from;
    w.to = *to;
    rule.outside = w;
    rule.destination = r.OptString(t, "destination").value_or("");
  } else if (t.get("destination") != nullptr) {
    r.Refuse(*t.get("destination"), owner + ": destination goes with outside");
  }
  if (const toml::node* s = t.get("seconds")) {
    ++conditions;
    rule.seconds = r.Whole(*s, "seconds", 1, 7 * 86400);
  }
  if (conditions != 1) {
    r.Refuse(t, owner + " needs one condition: prefixes, calls + withinMinutes, outside or "
                        "seconds");
  }
  return rule;
}

Schedule ReadSchedule(const Reader& r, const toml::table& t, std::set<std::string>* names) {
  r.CheckKeys(t, kScheduleKeys, "a [[schedule]]");
  Schedule s;
  s.line = Reader::Line(t);
  s.name = r.Name(t, "schedule", names);
  const std::string owner = "schedule " + pbxcommon::Shown(s.name);
  s.covers = r.Covers(t, owner, false);
  const toml::node* at = t.get("at");
  if (at == nullptr) r.Refuse(t, owner + " needs at = \"mon-fri 19:00\"");
  const std::string text = r.String(*at, "at");
  std::string clock;
  std::optional<int> minute;
  // `minute` stays empty when either the days or the time is bad, so one refusal covers both.
  if (SplitDays(text, &s.days, &clock)) minute = ParseClock(clock, false);
  if (!minute) {
    r.Refuse(*at, owner + ": at " + pbxcommon::Shown(text) +
                      " must be [DAYS ]HH:MM, such as \"mon-fri 19:00\"");
  }
  s.minute = *minute;
  s.profile = r.ProfileOf(t, "profile", owner);
  return s;
}

// Two schedules whose extensions `common` says meet, at one time of the
// week, to different profiles.
void CheckClash(const std::string& source, const Schedule& a, const Schedule& b,
                const std::string& common) {
  // No clash when the times differ, when no day is shared, or when both set the same profile.
  // "mon-fri" (0x1f) and "fri,sat" (0x30) share 0x10, Friday, and clash if their minutes are equal
  // and their profiles differ. That the extensions meet is for the caller to establish; `common`
  // is just text for the message.
  if (a.minute != b.minute || (a.days & b.days) == 0 || a.profile == b.profile) return;
  char at[32];
  std::snprintf(at, sizeof at, "%02d:%02d", a.minute / 60, a.minute % 60);
  // The line in front is that of `b`, the later of the two as both callers pass them; the line of
  // `a` is named in the text.
  throw PolicyError(source + ":" + std::to_string(b.line) + ": schedules " +
                    pbxcommon::Shown(a.name) + " (line " + std::to_string(a.line) + ") and " +
                    pbxcommon::Shown(b.name) + " both set " + common + " at " + at + " on " +
                    DaysText(a.days & b.days) + ", to " + a.profile + " and to " + b.profile);
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

std::vector<std::string> Common(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  // Works on sorted copies, since std::set_intersection requires both ranges in order.
  std::vector<std::string> x = a, y = b, out;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  return out;
}

}  // namespace

std::string DaysText(Weekdays days) {
  if (days == kEveryDay) return "every day";
  std::string out;
  for (int d = 0; d < 7; ++d) {
    if ((days & (1u << d)) == 0) continue;
    if (!out.empty()) out += ",";
    out += kDayNames[d];
  }
  return out;
}

const char* PeriodName(Period period) {
  switch (period) {
    case Period::kDay: return "day";
    case Period::kWeek: return "week";
    case Period::kMonth: return "month";
  }
  return "";
}

// `weekday` must be 0 to 6, and `to` is outside the window: 07:00-19:00 holds 18:59 but not 19:00.
bool Window::Holds(int weekday, int minute) const {
  // A window that crosses midnight belongs to the day it starts on.
  if (from < to) return (days & (1u << weekday)) != 0 && minute >= from && minute < to;
  if (minute >= from) return (days & (1u << weekday)) != 0;
  // The part after midnight is looked up under the day before; adding 6 modulo 7 steps back one
  // day without going negative. For "mon-fri 22:00-06:00", Saturday 05:00 looks at (5 + 6) % 7 =
  // 4, Friday, and holds; Monday 05:00 looks at 6, Sunday, and does not.
  if (minute < to) return (days & (1u << ((weekday + 6) % 7))) != 0;
  return false;
}

bool Coverage::Lists(const std::string& extension) const {
  for (const std::string& e : extensions) {
    const size_t dash = e.find('-');
    if (dash == std::string::npos) {
      if (e == extension) return true;
      continue;
    }
    const std::string from = e.substr(0, dash), to = e.substr(dash + 1);
    // With equal lengths and digits throughout, comparing as text is comparing as numbers. The
    // length test keeps "2150" and "0215" out of "210-219", and it makes leading zeros count, as
    // they do in Listed.
    if (extension.size() == from.size() && AllDigits(extension) && extension >= from &&
        extension <= to) {
      return true;
    }
  }
  return false;
}

// Collects into a set, so an extension both listed and inside a range appears once, and the result
// is in text order. It relies on CheckExtension having passed the items: std::stoll would throw on
// other text, and a huge range would be spelt out in full.
std::vector<std::string> Coverage::Listed() const {
  std::set<std::string> out;
  for (const std::string& e : extensions) {
    const size_t dash = e.find('-');
    if (dash == std::string::npos) {
      out.insert(e);
      continue;
    }
    const std::string from = e.substr(0, dash);
    const long long a = std::stoll(from), b = std::stoll(e.substr(dash + 1));
    for (long long n = a; n <= b; ++n) {
      std::string text = std::to_string(n);
      // Puts back the leading zeros lost in the conversion: in "007-010", 7 becomes "7", gets 3 -
      // 1 = 2 zeros and is "007" again. std::min keeps the unsigned subtraction from wrapping
      // round.
      text.insert(0, from.size() - std::min(from.size(), text.size()), '0');
      out.insert(text);
    }
  }
  return {out.begin(), out.end()};
}

// Reads the three kinds of table in turn and stops at the first thing wrong, so the caller gets a
// whole policy or a PolicyError. Other top-level keys are left alone here, as the settings share
// the file.
Policy ParsePolicy(std::string_view text, std::string_view name,
                   const std::vector<Profile>& profiles) {
  const Reader r(name, profiles);
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(name));
  } catch (const toml::parse_error& e) {
    // Turns the TOML parser's own exception into a PolicyError of the same "FILE:LINE: reason"
    // form; Refuse does not return, so `root` is filled in whenever the code below runs.
    r.Refuse(static_cast<int>(e.source().begin.line), std::string(e.description()));
  }
  Policy p;
  p.source = std::string(name);
  std::set<std::string> names;
  for (const toml::table* t : Tables(r, root, "budget")) p.budgets.push_back(ReadBudget(r, *t, &names));
  // Cleared between the kinds: a budget and a rule may share a name, two budgets may not.
  names.clear();
  for (const toml::table* t : Tables(r, root, "rule")) p.rules.push_back(ReadRule(r, *t, &names));
  names.clear();
  for (const toml::table* t : Tables(r, root, "schedule")) {
    p.schedules.push_back(ReadSchedule(r, *t, &names));
  }
  // Schedules of listed extensions, or of one department, that meet.
  for (size_t i = 0; i < p.schedules.size(); ++i) {
    for (size_t j = i + 1; j < p.schedules.size(); ++j) {
      const Schedule& a = p.schedules[i];
      const Schedule& b = p.schedules[j];
      // Two schedules of one department meet whoever its members are, so no directory is needed. A
      // department against a list, or two different departments, depends on the members and is
      // left to CheckAgainstDirectory.
      if (!a.covers.department.empty() && a.covers.department == b.covers.department) {
        CheckClash(p.source, a, b, "department " + a.covers.department);
      } else if (a.covers.department.empty() && b.covers.department.empty()) {
        const std::vector<std::string> common = Common(a.covers.Listed(), b.covers.Listed());
        if (!common.empty()) CheckClash(p.source, a, b, Joined(common));
      }
    }
  }
  return p;
}

Policy LoadPolicy(const Settings& settings) {
  // Without a config file the policy is empty, which is not an error; a file that is named but
  // cannot be opened is.
  if (settings.config_file.empty()) return {};
  std::ifstream in(settings.config_file, std::ios::binary);
  if (!in) throw PolicyError("config file " + pbxcommon::Shown(settings.config_file) + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  return ParsePolicy(text.str(), settings.config_file, settings.profiles);
}

std::vector<std::string> DepartmentExtensions(Directory& directory, const std::string& exchange,
                                              const std::string& department) {
  // The exchange's own entry of an extension replaces the shared one.
  std::map<std::string, DirectoryEntry> entries;
  for (const DirectoryEntry& e : directory.ListDirectory()) {
    // An empty exchange marks a shared entry; entries of other exchanges are skipped.
    if (e.exchange != "" && e.exchange != exchange) continue;
    auto [at, added] = entries.emplace(e.extension, e);
    // emplace leaves an existing entry as it is, so the exchange's own entry is written over a
    // shared one here, and a shared one that comes later changes nothing. The result does not
    // depend on the listing's order.
    if (!added && e.exchange == exchange) at->second = e;
  }
  std::vector<std::string> out;
  // The department is compared after the merge. If the shared entry puts 201 in Sales and the
  // exchange's own puts it in Support, 201 belongs to Support alone.
  for (const auto& [extension, entry] : entries) {
    if (entry.department == department) out.push_back(extension);
  }
  return out;
}

void CheckAgainstDirectory(const Policy& policy, Directory& directory,
                           const std::string& exchange) {
  std::map<std::string, std::vector<std::string>> departments;
  // Looks a department up in the directory once and keeps the answer for the checks below. The
  // references returned stay valid as more are added, because std::map does not move its elements.
  auto members = [&](const std::string& d) -> const std::vector<std::string>& {
    auto at = departments.find(d);
    if (at == departments.end()) at = departments.emplace(d, DepartmentExtensions(directory, exchange, d)).first;
    return at->second;
  };
  auto check = [&](const Coverage& c, const std::string& owner, int line) {
    // A department counts as being in the directory when at least one extension of this exchange
    // has it, so one without members is refused as well.
    if (c.department.empty() || !members(c.department).empty()) return;
    throw PolicyError(policy.source + ":" + std::to_string(line) + ": " + owner +
                      ": department " + pbxcommon::Shown(c.department) +
                      " is not in the directory of exchange " + exchange +
                      " (pbxhost directory list)");
  };
  for (const Budget& b : policy.budgets) check(b.covers, "budget " + pbxcommon::Shown(b.name), b.line);
  for (const Schedule& s : policy.schedules) {
    check(s.covers, "schedule " + pbxcommon::Shown(s.name), s.line);
  }
  // Schedules that meet through a department.
  for (size_t i = 0; i < policy.schedules.size(); ++i) {
    for (size_t j = i + 1; j < policy.schedules.size(); ++j) {
      const Schedule& a = policy.schedules[i];
      const Schedule& b = policy.schedules[j];
      // Two plain lists do not involve the directory, and ParsePolicy has already compared them.
      if (a.covers.department.empty() && b.covers.department.empty()) continue;
      if (a.covers.department == b.covers.department) continue;  // checked as read
      // Both sides become plain lists of extensions, so a list can be held against a department
      // and one department against another. A schedule for "201" and one for Sales clash here if
      // 201 is in Sales and they set different profiles at a shared time.
      const std::vector<std::string> x =
          a.covers.department.empty() ? a.covers.Listed() : members(a.covers.department);
      const std::vector<std::string> y =
          b.covers.department.empty() ? b.covers.Listed() : members(b.covers.department);
      const std::vector<std::string> common = Common(x, y);
      if (!common.empty()) CheckClash(policy.source, a, b, Joined(common));
    }
  }
}

}  // namespace pbxhost::policy
