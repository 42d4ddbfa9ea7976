// The policy at work: budgets and rules as each call is stored, schedules,
// new periods and ended exemptions once a minute.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "common/text.h"
#include "host/policy/calendar.h"
#include "host/policy/policy.h"
#include "host/requests/requests.h"

namespace pbxhost::policy {
namespace {

// How far back a starting host holds the calls against the policy again.
constexpr std::chrono::minutes kRecheckWindow{60};

// Takes a policy key apart: "budget|phones|214|month 2024-05|bar" gives the budget's name at index
// 1, the extension at 2, the period at 3 and the action at 4. Keys differ in length, so callers
// check the size before they index. An empty part at the very end is dropped, as getline yields
// nothing after the last separator.
std::vector<std::string> Split(const std::string& key) {
  std::vector<std::string> parts;
  std::stringstream in(key);
  std::string part;
  while (std::getline(in, part, '|')) parts.push_back(part);
  return parts;
}

std::string Cut(const std::string& text) {
  return text.size() <= kReasonLength ? text : text.substr(0, kReasonLength);
}

std::string ClockText(int minute) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
  return text;
}

// The department is tested first, so it decides the text whatever else the coverage holds.
std::string CoverageText(const Coverage& c) {
  if (!c.department.empty()) return "department " + c.department;
  if (c.Each()) return "each extension on its own";
  std::string out;
  for (const std::string& e : c.extensions) out += (out.empty() ? "" : ", ") + e;
  return out;
}

// The group key of a budget that covers its extensions together.
std::string SubjectKey(const Budget& b, const std::string& extension) {
  if (b.covers.Each()) return extension;
  if (!b.covers.department.empty()) return "department " + b.covers.department;
  return "listed";
}

std::string SubjectText(const Budget& b, const std::string& extension) {
  if (b.covers.Each()) return extension;
  return CoverageText(b.covers);
}

// Requests that finished without taking effect. One that was given up is not among them: its state
// at the exchange is unknown, so BarredByPolicy still has to reckon with it.
bool Ended(const Request& r) {
  return r.state == "finished" &&
         (r.outcome == Outcome::kRefused || r.outcome == Outcome::kCancelled ||
          r.outcome == Outcome::kNotSent || r.outcome == Outcome::kUnknownCode);
}

}  // namespace

AlertSink::~AlertSink() = default;

void LogAlertSink::Raise(const PolicyAlert& alert) {
  log_("alert (" + alert.kind + "): " + alert.subject);
}

// The log line depends on `added`, so raising an alert again whose key the outbox already holds
// stays silent.
void OutboxAlertSink::Raise(const PolicyAlert& alert) {
  bool added = false;
  outbox_.AddAlert({alert.key, exchange_, alert.kind, alert.subject, alert.body}, &added);
  if (added) log_("alert (" + alert.kind + "): " + alert.subject);
}

// The name of the period is part of the policy keys, so two dates of one period must give the same
// text. A week is named by its Monday: 2024-05-16, a Thursday (3), gives "week 2024-05-13". The
// date may carry a time, since the first ten characters are enough. Changing these texts would
// make the keys already stored look like those of another period.
std::string PeriodOf(Period period, const std::string& date) {
  switch (period) {
    case Period::kDay:
      return "day " + date.substr(0, 10);
    case Period::kWeek: {
      const long long day = ParseDay(date).value_or(0);
      return "week " + DayText(day - Weekday(day));
    }
    case Period::kMonth:
      return "month " + date.substr(0, 7);
  }
  return "";
}

// Both dates belong to the period. A month's last day is found as the day before the next month's
// first, so 2024-02 ends on 2024-02-29 without a table of lengths, and December looks to January
// of the next year.
void PeriodDates(Period period, const std::string& date, std::string* first, std::string* last) {
  const long long day = ParseDay(date).value_or(0);
  switch (period) {
    case Period::kDay:
      *first = *last = DayText(day);
      return;
    case Period::kWeek:
      *first = DayText(day - Weekday(day));
      *last = DayText(day - Weekday(day) + 6);
      return;
    case Period::kMonth: {
      const LocalTime t = DateOfDay(day);
      const long long start = DayNumber(t.year, t.month, 1);
      const long long next = t.month == 12 ? DayNumber(t.year + 1, 1, 1)
                                           : DayNumber(t.year, t.month + 1, 1);
      *first = DayText(start);
      *last = DayText(next - 1);
      return;
    }
  }
}

PolicyEngine::PolicyEngine(const Policy& policy, Store& store, std::string exchange,
                           std::vector<Profile> profiles, AlertSink& alerts, Clock& clock,
                           std::function<void(const std::string&)> log)
    : policy_(policy),
      store_(store),
      exchange_(std::move(exchange)),
      profiles_(std::move(profiles)),
      alerts_(alerts),
      clock_(clock),
      log_(std::move(log)) {}

// Runs after the call is in the store, because the sums and counts are read back from there. A
// call that could not be evaluated in full waits in pending_ for the next Tick.
void PolicyEngine::OnCallStored(const CallRecord& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!Evaluate(call)) pending_.push_back(call);
}

void PolicyEngine::OnCallsStored(const std::vector<CallRecord>& calls) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole batch is stored before its first call is evaluated, so the store's sums already hold
  // the later calls. later_ to later_end_ marks them for SpentBy to take off again. With three
  // calls of 40 cents the store says 120, but the first is judged at 40, the second at 80 and the
  // third at 120. The range points into `calls` and is emptied after each call, so it does not
  // outlive the vector.
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    later_ = it + 1;
    later_end_ = calls.end();
    const bool done = Evaluate(*it);
    later_ = later_end_ = {};
    if (!done) pending_.push_back(*it);
  }
}

// A rule or budget that throws is logged and the rest still run; the result is then false and the
// caller keeps the call. The retry goes through every rule and budget again, also those that
// succeeded, and relies on the keys in Queue and Alert to do nothing twice.
bool PolicyEngine::Evaluate(const CallRecord& call) {
  bool done = true;
  // Rules first: a call that looks like fraud is barred before the budgets
  // are summed.
  for (const Rule& rule : policy_.rules) {
    try {
      EvaluateRule(rule, call);
    } catch (const std::exception& e) {
      log_("policy: rule " + rule.name + ", call of " + call.extension + ": " + e.what());
      done = false;
    }
  }
  for (const Budget& budget : policy_.budgets) {
    try {
      if (Covers(budget, call.extension)) EvaluateBudget(budget, call.extension, &call);
    } catch (const std::exception& e) {
      log_("policy: budget " + budget.name + ", call of " + call.extension + ": " + e.what());
      done = false;
    }
  }
  return done;
}

void PolicyEngine::Tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Calls whose rules or budgets the store could not answer for: again,
  // each action still once by its key.
  std::vector<CallRecord> pending;
  // The list is swapped out first, since calls that fail again are appended to pending_ while the
  // old list is being walked.
  pending.swap(pending_);
  for (const CallRecord& call : pending) {
    if (!Evaluate(call)) pending_.push_back(call);
  }
  // When the store stays unreachable the list is kept to kMaxPending by dropping from the front,
  // which holds the calls waiting longest.
  if (pending_.size() > kMaxPending) {
    pending_.erase(pending_.begin(),
                   pending_.end() - static_cast<std::ptrdiff_t>(kMaxPending));
  }
  // The order matters: a new period's permits are queued before the schedules run, so
  // BarredByPolicy finds the permit as the newest request and no longer the old period's bar. Each
  // step has its own catch, so one that fails does not hold up those after it; it gets its next
  // turn with the next Tick.
  for (void (PolicyEngine::*step)() :
       {&PolicyEngine::RestoreBudgets, &PolicyEngine::EndedExemptions,
        &PolicyEngine::RunSchedules, &PolicyEngine::SendGivenUpAgain}) {
    try {
      (this->*step)();
    } catch (const std::exception& e) {
      log_(std::string("policy: ") + e.what());
    }
  }
}

// Collects the calls received within the window and puts them ahead of those already pending; the
// Tick that follows evaluates them. Calls that were dealt with before the restart come up again,
// and their keys keep them from acting twice. False means the store could not be read, and the
// timer then tries again a minute later.
bool PolicyEngine::RecheckRecent(std::chrono::minutes window) {
  const long long now = MinuteOf(clock_.Now());
  const long long from = now - window.count();
  // At 2024-05-16 00:20 with a window of 60 minutes, the filter starts at 2024-05-14 and `since`
  // is "2024-05-15 23:20:00". The filter goes by whole days and is wide on purpose; the comparison
  // with received_at below does the exact cut.
  CallFilter f;
  f.exchange = exchange_;
  // A call is received when it ends: it may have started a day before.
  f.from = DayText(from / 1440 - 1);
  f.include_suspect = true;
  // The seconds are added so that the text has the full "YYYY-MM-DD HH:MM:SS" form, in which
  // comparing texts compares times.
  const std::string since = MinuteText(from) + ":00";
  try {
    std::vector<CallRecord> recent;
    for (CallRecord& c : store_.ListCalls(f)) {
      if (c.received_at >= since) recent.push_back(std::move(c));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.insert(pending_.begin(), recent.begin(), recent.end());
    return true;
  } catch (const std::exception& e) {
    log_(std::string("policy: cannot read the calls of the last minutes: ") + e.what());
    return false;
  }
}

// Only a department needs the store, and a failing store throws from here into the caller's catch.
// An entry found for this exchange decides, even if it names another department; the second lookup
// is made only when the first finds none.
bool PolicyEngine::Covers(const Budget& budget, const std::string& extension) {
  if (budget.covers.Each()) return true;
  if (budget.covers.department.empty()) return budget.covers.Lists(extension);
  std::optional<DirectoryEntry> entry = store_.GetDirectoryEntry(exchange_, extension);
  if (!entry) entry = store_.GetDirectoryEntry("", extension);
  return entry && entry->department == budget.covers.department;
}

// The extensions an action falls on. For a department or a list these are all the members, not
// just the one whose call set it off, while a budget on each extension acts on that extension
// alone.
std::vector<std::string> PolicyEngine::Covered(const Coverage& covers,
                                               const std::string& extension) {
  if (covers.Each()) return {extension};
  if (!covers.department.empty()) {
    return DepartmentExtensions(store_, exchange_, covers.department);
  }
  return covers.Listed();
}

// Sums the report rows that belong to the budget between two dates, both included. A department's
// budget reads department rows; a list reads extension rows and picks its own from them.
PolicyEngine::Spend PolicyEngine::SpentBy(const Budget& budget, const std::string& extension,
                                          const std::string& first, const std::string& last) {
  ReportQuery q;
  q.filter.exchange = exchange_;
  q.filter.from = first;
  q.filter.to = last;
  q.group = budget.covers.department.empty() ? ReportGroup::kExtension : ReportGroup::kDepartment;
  if (budget.covers.Each()) q.filter.extension = extension;
  Spend spend;
  for (const ReportRow& row : store_.Report(q)) {
    const bool counts = budget.covers.Each() ? row.key == extension
                        : budget.covers.department.empty()
                            ? budget.covers.Lists(row.key)
                            : row.key == budget.covers.department;
    if (!counts) continue;
    spend.cents += row.cost_cents;
    spend.pulses += row.pulses;
  }
  // A batch's calls after the one at hand are stored, but not yet spent.
  for (auto it = later_; it != later_end_; ++it) {
    const CallRecord& c = *it;
    // What is taken off has to match what the report added: suspect calls, calls outside the dates
    // and calls of extensions the budget does not cover are passed over. Taking one of them off
    // would make the spend too low and delay a bar.
    if (c.suspect || c.start_date < first || c.start_date > last) continue;
    if (budget.covers.Each() ? c.extension != extension : !Covers(budget, c.extension)) continue;
    spend.cents -= c.price.cost_cents.value_or(0);
    spend.pulses -= c.pulses;
  }
  return spend;
}

std::string PolicyEngine::SpendText(const Budget& budget, const Spend& spend) const {
  if (budget.limit_pulses) return std::to_string(spend.pulses) + " pulses";
  return rating::Money::FromMicros(spend.cents * rating::Money::kMicrosPerCent).Text();
}

// limit_pulses, when set, decides the unit here and in the three methods around this one. Without
// it the money limit is read unchecked, so a budget must carry one of the two.
std::string PolicyEngine::LimitText(const Budget& budget) const {
  if (budget.limit_pulses) return std::to_string(*budget.limit_pulses) + " pulses";
  return budget.limit->Text();
}

// Multiplies before dividing and drops the fraction: 999 of 1000 pulses is 99 %, and both 1000 and
// 1005 are 100 %. Over therefore compares the amounts themselves and not this figure. The limit
// must be above zero, as it is the divisor.
int PolicyEngine::Percent(const Budget& budget, const Spend& spend) const {
  if (budget.limit_pulses) return static_cast<int>(spend.pulses * 100 / *budget.limit_pulses);
  return static_cast<int>(spend.cents * rating::Money::kMicrosPerCent * 100 /
                          budget.limit->micros());
}

// Spending exactly the limit is still within it; the first pulse or cent beyond it is over.
bool PolicyEngine::Over(const Budget& budget, const Spend& spend) const {
  if (budget.limit_pulses) return spend.pulses > *budget.limit_pulses;
  return spend.cents * rating::Money::kMicrosPerCent > budget.limit->micros();
}

// Ended exemptions are returned too. The caller compares `until` with the present, and needs the
// ended ones to tell a bar after an exemption from the first bar of the period.
std::optional<Exemption> PolicyEngine::ExemptionOf(const std::string& extension) {
  for (const Exemption& e : store_.Exemptions(exchange_)) {
    if (e.extension == extension) return e;
  }
  return std::nullopt;
}

// Reads the spend of the current period, warns, and bars when the limit is passed. `call` is null
// when an exemption has ended and no call set this off. It can run after every call over the
// limit, because Queue and Alert let each key through once.
void PolicyEngine::EvaluateBudget(const Budget& budget, const std::string& extension,
                                  const CallRecord* call) {
  const std::string now = DateTimeText(clock_.Now());
  const std::string period = PeriodOf(budget.period, now);
  // A call of a period that is over (held in the spool across its end)
  // counts for that period, which acts no more.
  if (call != nullptr && PeriodOf(budget.period, call->start_date) != period) return;
  std::string first, last;
  PeriodDates(budget.period, now, &first, &last);
  const Spend spend = SpentBy(budget, extension, first, last);
  const int percent = Percent(budget, spend);
  const std::string subject = SubjectText(budget, extension);
  // The stem of the alert keys, for example "budget|phones|department Sales|month 2024-05";
  // "|warn", "|exempt" or "|bar" is added to it. As the period is part of it, a new period warns
  // and bars afresh. Budgets() builds the same stem to find the warning's mark, so the two must
  // change together.
  const std::string key = "budget|" + budget.name + "|" + SubjectKey(budget, extension) + "|" +
                          period;
  const std::string figure = "spent " + SpendText(budget, spend) + " of " +
                             LimitText(budget) + " (" + std::to_string(percent) + " %) in " +
                             period;
  const bool over = Over(budget, spend);
  // A warn_percent of 0 turns the warning off. One long call can pass both the warning and the
  // limit, and then raises both alerts.
  if (budget.warn_percent > 0 && percent >= budget.warn_percent) {
    Alert({key + "|warn", "budget-warn",
           "budget " + budget.name + ": " + subject + " has " + figure,
           "Budget " + budget.name + " (" + CoverageText(budget.covers) + "), " + subject +
               ": " + figure + ".\nAt " + LimitText(budget) + " the extensions are barred to " +
               budget.bar_profile + "."});
  }
  if (!over) return;
  std::vector<std::string> barred, spared;
  std::string barred_after;  // the latest exemption that ended before a bar
  for (const std::string& e : Covered(budget.covers, extension)) {
    const std::optional<Exemption> exemption = ExemptionOf(e);
    // An exemption ending at this very second no longer counts, in step with EndedExemptions,
    // which takes it up from the same moment.
    if (exemption && exemption->until > now) {
      spared.push_back(e);
      continue;
    }
    // An exemption that ended within this period: the budget may bar
    // again, under a key of its own.
    const std::string after =
        exemption && exemption->until >= first ? "|after " + exemption->until : "";
    // A bar queued before the exemption has already used the key ending in "|bar", and Queue would
    // turn the same key away. With an exemption until 2024-05-10 12:00:00 the new key ends in
    // "|bar|after 2024-05-10 12:00:00". The suffix comes after "bar", so that RestoreBudgets and
    // Budgets still find "bar" at index 4.
    Queue("bar", e, budget.bar_profile, RequestOrigin::kBudget, budget.name, figure,
          "budget|" + budget.name + "|" + e + "|" + period + "|bar" + after);
    // Noted whether or not Queue made a new request, so the alert lists the members barred earlier
    // as well.
    barred.push_back(e);
    barred_after = std::max(barred_after, after);
  }
  std::string body = "Budget " + budget.name + " (" + CoverageText(budget.covers) + "), " +
                     subject + ": " + figure + ".";
  if (!barred.empty()) {
    body += "\nBarred to " + budget.bar_profile + ":";
    for (const std::string& e : barred) body += " " + e;
  }
  if (!spared.empty()) {
    body += "\nExempt, not barred:";
    for (const std::string& e : spared) body += " " + e;
  }
  if (barred.empty()) {
    // Every one of them exempt: said so, under a key of its own, so that
    // the bar when an exemption has ended has its alert too.
    Alert({key + "|exempt", "budget-bar",
           "budget " + budget.name + ": " + subject + " over the limit, exempt (not barred), " +
               figure,
           body});
    return;
  }
  body += "\nThey are permitted to " + budget.restore_profile + " at the next " +
          PeriodName(budget.period) + "'s start.";
  // A bar after an exemption ended within the period: an alert of its own.
  Alert({key + "|bar" + barred_after, "budget-bar",
         "budget " + budget.name + ": " + subject + " barred, " + figure, body});
}

// A rule trips on one kind of condition, the first one set in the order prefixes, number of calls,
// hours, duration. `why` stays empty when it does not trip, and doubles as the reason of the
// request and the text of the alert.
void PolicyEngine::EvaluateRule(const Rule& rule, const CallRecord& call) {
  std::string why;
  const std::string start = call.start_date + " " + call.start_time;
  if (!rule.prefixes.empty()) {
    for (const std::string& p : rule.prefixes) {
      if (call.dialled_number.rfind(p, 0) == 0) {
        why = "call to " + call.dialled_number + " (prefix " + p + ") at " + start;
        break;
      }
    }
  } else if (rule.calls > 0) {
    const std::optional<long long> minute = ParseMinute(start);
    if (!minute) return;
    // The window keeps the seconds of the call: for a start at 14:30:20 and 10 minutes, `since` is
    // 14:20:20 of that day. Both ends count, and so does the call itself, which is already stored.
    // Later calls of the same batch fall out by the comparison with `start`. The filter's first
    // day comes from the window's start, so a window across midnight reaches into the day before.
    const long long from = *minute - rule.within_minutes;
    CallFilter f;
    f.exchange = exchange_;
    f.extension = call.extension;
    f.from = DayText(from >= 0 ? from / 1440 : 0);
    f.to = call.start_date;
    f.include_suspect = true;
    long long count = 0;
    const std::string since = MinuteText(from) + call.start_time.substr(5);
    for (const CallRecord& c : store_.ListCalls(f)) {
      const std::string at = c.start_date + " " + c.start_time;
      if (at >= since && at <= start) ++count;
    }
    if (count >= rule.calls) {
      why = std::to_string(count) + " calls within " + std::to_string(rule.within_minutes) +
            " min, the last at " + start;
    }
  } else if (rule.outside) {
    const std::optional<long long> minute = ParseMinute(start);
    if (!minute) return;
    const long long day = *minute / 1440;
    const bool inside = rule.outside->Holds(Weekday(day), static_cast<int>(*minute % 1440));
    // A rule without a destination applies to any call outside the hours; otherwise the
    // destination found when the call was priced must be the same.
    if (!inside && (rule.destination.empty() || call.price.destination == rule.destination)) {
      why = "call to " + call.dialled_number +
            (rule.destination.empty() ? "" : " (" + rule.destination + ")") + " at " + start +
            ", outside the allowed hours";
    }
  } else if (rule.seconds > 0 && call.duration_seconds > rule.seconds) {
    why = "call to " + call.dialled_number + " of " + std::to_string(call.duration_seconds) +
          " s (over " + std::to_string(rule.seconds) + " s) at " + start;
  }
  if (why.empty()) return;
  // One action per rule, extension and day of the call: a second trip on the same day neither bars
  // nor alerts again, and the reason kept is that of the first.
  const std::string key = "rule|" + rule.name + "|" + call.extension + "|day " + call.start_date;
  const bool bar = rule.action == RuleAction::kBar;
  if (bar) Queue("bar", call.extension, rule.bar_profile, RequestOrigin::kRule, rule.name, why, key);
  Alert({key + (bar ? "|bar" : "|alert"), bar ? "rule-bar" : "rule-alert",
         "rule " + rule.name + ": " + call.extension + (bar ? " barred, " : ", ") + why,
         "Rule " + rule.name + " tripped by extension " + call.extension + ": " + why + "." +
             (bar ? "\nBarred to " + rule.bar_profile + "; a person permits it again." : "")});
}

// Permits again what a budget barred in an earlier period. It goes by the stored requests and not
// by memory, so it also works when the host was down as the period changed. The budget's name in
// the key is the link between the bar and its budget.
void PolicyEngine::RestoreBudgets() {
  const std::string now = DateTimeText(clock_.Now());
  for (const Budget& budget : policy_.budgets) {
    const std::string period = PeriodOf(budget.period, now);
    for (const Request& r : store_.PolicyRequests(exchange_, "budget|" + budget.name + "|")) {
      const std::vector<std::string> parts = Split(r.policy_key);
      // Leaves out the restore requests, which carry "restore" at index 4, and the bars of the
      // running period. The restore key has no "|after" part, so two bars of one extension in the
      // same period end in a single permit.
      if (parts.size() < 5 || parts[4] != "bar" || parts[3] == period) continue;
      Queue("permit", parts[2], budget.restore_profile, RequestOrigin::kBudget, budget.name,
            "a new " + std::string(PeriodName(budget.period)) + " (" + period + "): the bar of " +
                parts[3] + " ends",
            "budget|" + budget.name + "|" + parts[2] + "|" + parts[3] + "|restore");
    }
  }
}

// Holds an extension against its budgets as soon as its exemption is over, without waiting for its
// next call. `until` is part of the key, so an exemption granted anew has an end of its own.
void PolicyEngine::EndedExemptions() {
  if (policy_.budgets.empty()) return;
  const std::string now = DateTimeText(clock_.Now());
  for (const Exemption& e : store_.Exemptions(exchange_)) {
    if (e.until > now) continue;
    const std::string key = "exempt-end|" + e.extension + "|" + e.until;
    if (done_.count(key) != 0) continue;
    if (!store_.PolicyMarks(exchange_, key).empty()) {
      done_.insert(key);
      continue;
    }
    for (const Budget& budget : policy_.budgets) {
      if (Covers(budget, e.extension)) EvaluateBudget(budget, e.extension, nullptr);
    }
    // The mark is written after the budgets were evaluated. If one of them throws, neither the
    // mark nor done_ is set, and the next Tick does the work again.
    store_.AddPolicyMark({exchange_, key, "ended", "the exemption until " + e.until + " ended", ""});
    done_.insert(key);
  }
}

// Walks from the newest request back, so the list must run from oldest to newest. The first one
// that is neither scheduled nor ended decides: a person's permit after a rule's bar gives false,
// and so does a person's own bar.
bool PolicyEngine::BarredByPolicy(const std::vector<Request>& requests,
                                  const std::string& extension) const {
  for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
    if (r->directory_number != extension || r->state == "scheduled" || Ended(*r)) continue;
    return r->code == "67" &&
           (r->origin == RequestOrigin::kBudget || r->origin == RequestOrigin::kRule);
  }
  return false;
}

// Finds for each extension the latest schedule time that has passed and acts on that one alone.
// After a stop of three days the host thus sends one permit per extension and not every one it
// missed.
void PolicyEngine::RunSchedules() {
  if (policy_.schedules.empty()) return;
  const long long now = MinuteOf(clock_.Now());
  // Each extension's latest time of a schedule, within the last week.
  struct Due {
    long long at = -1;
    const Schedule* schedule = nullptr;
  };
  std::map<std::string, Due> due;
  for (const Schedule& s : policy_.schedules) {
    long long at = -1;
    // Eight days are tried, because today's time may still lie ahead: for a schedule on Thursdays
    // at 18:00, on a Thursday at 09:00, the match is d = 7, the Thursday before. The lowest bit of
    // `days` is Monday, as in Weekday.
    for (long long d = 0; d <= 7 && at < 0; ++d) {
      const long long day = now / 1440 - d;
      if ((s.days & (1u << Weekday(day))) != 0 && day * 1440 + s.minute <= now) {
        at = day * 1440 + s.minute;
      }
    }
    if (at < 0) continue;
    for (const std::string& e : Covered(s.covers, "")) {
      // When two schedules name the same minute, the one listed first in the policy is kept.
      Due& d = due[e];
      if (at > d.at) d = {at, &s};
    }
  }
  std::optional<std::vector<Request>> requests;  // read once, when needed
  for (const auto& [extension, d] : due) {
    const Schedule& s = *d.schedule;
    const std::string key = "schedule|" + s.name + "|" + extension + "|" + MinuteText(d.at);
    if (done_.count(key) != 0) continue;
    if (!store_.PolicyRequests(exchange_, key).empty() ||
        !store_.PolicyMarks(exchange_, key).empty()) {
      done_.insert(key);
      continue;
    }
    // One reading serves the whole loop: an extension occurs once in `due`, so a permit queued
    // here cannot change the answer for those that follow.
    if (!requests) requests = store_.FindRequests({exchange_, "", ""});
    if (BarredByPolicy(*requests, extension)) {
      // A schedule never lifts a budget's or a rule's bar.
      const std::string text = "schedule " + s.name + " at " + MinuteText(d.at) + " passed over " +
                               extension + ": barred by a budget or rule";
      // The mark closes this time of the schedule. If the bar is lifted an hour later, the
      // extension waits for the schedule's next time.
      store_.AddPolicyMark({exchange_, key, "passed", text, ""});
      log_("policy: " + text);
      done_.insert(key);
      continue;
    }
    Queue("permit", extension, s.profile, RequestOrigin::kSchedule, s.name,
          "at " + MinuteText(d.at) + " (" + ClockText(s.minute) + ")", key);
  }
}

// Sends a given-up request once more when the exchange has shown since that it answers. An
// executed or a refused request both prove that, so the latest finish of either is the measure.
void PolicyEngine::SendGivenUpAgain() {
  // The requests of the last week; the exchange answered when one of them
  // got a verdict.
  const long long today = MinuteOf(clock_.Now()) / 1440;
  const std::vector<Request> requests = store_.FindRequests({exchange_, DayText(today - 7), ""});
  std::string answered;
  for (const Request& r : requests) {
    if (r.state == "finished" &&
        (r.outcome == Outcome::kExecuted || r.outcome == Outcome::kRefused)) {
      answered = std::max(answered, r.finished_at);
    }
  }
  if (answered.empty()) return;
  std::map<std::string, const Request*> newest;
  for (const Request& r : requests) {
    if (r.state == "scheduled" || (r.state == "finished" && r.outcome == Outcome::kCancelled)) {
      continue;
    }
    // Later requests overwrite earlier ones, so the newest per extension remains, provided the
    // list runs from oldest to newest. A newer request that counts thereby replaces a given-up
    // one, which is then not sent again. The pointers lead into `requests`, which must stay
    // unchanged while they are used.
    newest[r.directory_number] = &r;
  }
  for (const auto& [extension, r] : newest) {
    // Given up at 10:05 with an answer at 10:20 is sent again; with the last answer at 10:00 it
    // waits.
    if (r->outcome != Outcome::kGivenUp || r->finished_at >= answered) continue;
    // A person's request is sent again as the host's, so that it cancels
    // no way back of theirs.
    const bool person = ByAPerson(r->origin);
    RequestAsk ask;
    ask.action = RequestAction(r->code);
    ask.directory_number = extension;
    ask.profile = r->profile;
    ask.category = r->profile.empty() ? r->category : "";
    ask.origin = person ? RequestOrigin::kUnknown : r->origin;
    ask.requested_by = person ? r->requested_by + " (sent again)" : r->requested_by;
    ask.reason = Cut("sent again: request #" + std::to_string(r->id) +
                     " was given up (state unknown at the exchange), which has answered since");
    // Keyed by the request's number, so each one is sent again once. If the new request is given
    // up too, it has a number of its own and may be followed by another.
    ask.policy_key = "again|#" + std::to_string(r->id);
    if (done_.count(ask.policy_key) != 0) continue;
    const QueuedRequest queued = QueueRequest(store_, exchange_, profiles_, ask, clock_);
    done_.insert(ask.policy_key);
    if (!queued.already) log_("policy: " + queued.message + ", " + ask.reason);
  }
}

// Gives a request to the store once per key and returns true only if it is new. done_ spares the
// store a question it has answered before; after a restart it is empty, and `already` from the
// store takes its place. The key is remembered after QueueRequest returns, so an exception leaves
// it free for the next attempt.
bool PolicyEngine::Queue(const std::string& action, const std::string& extension,
                         const std::string& profile, RequestOrigin origin, const std::string& by,
                         const std::string& reason, const std::string& key) {
  if (done_.count(key) != 0) return false;
  RequestAsk ask;
  ask.action = action;
  ask.directory_number = extension;
  ask.profile = profile;
  ask.origin = origin;
  ask.requested_by = by;
  ask.reason = Cut(reason);
  ask.policy_key = key;
  const QueuedRequest queued = QueueRequest(store_, exchange_, profiles_, ask, clock_);
  done_.insert(key);
  if (queued.already) return false;
  log_("policy: " + queued.message + ", by " + RequestOriginName(origin) + " " + by + ": " +
       ask.reason);
  return true;
}

void PolicyEngine::Alert(const PolicyAlert& alert) {
  // An alert's key may be a request's too (a budget's bar of one
  // extension): they are remembered apart.
  const std::string done = "alert " + alert.key;
  if (done_.count(done) != 0) return;
  // The mark in the store outlasts a restart, which done_ does not, so an alert from before the
  // restart is recognised here.
  if (!store_.PolicyMarks(exchange_, alert.key).empty()) {
    done_.insert(done);
    return;
  }
  // Raised before it is noted: a restart in between raises it again, and
  // the sink keeps one per key.
  alerts_.Raise(alert);
  store_.AddPolicyMark({exchange_, alert.key, "alert", alert.subject, ""});
  done_.insert(done);
}

// Computes the state from the store at the time of asking, under the same lock as the evaluation.
// A budget on each extension yields one entry for each extension seen, any other budget a single
// entry for the group.
std::vector<BudgetState> PolicyEngine::Budgets() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string now = DateTimeText(clock_.Now());
  std::vector<BudgetState> out;
  std::map<std::string, Exemption> exempt;
  for (const Exemption& e : store_.Exemptions(exchange_)) exempt[e.extension] = e;
  for (const Budget& b : policy_.budgets) {
    const std::string period = PeriodOf(b.period, now);
    std::string first, last;
    PeriodDates(b.period, now, &first, &last);
    const std::vector<Request> bars = store_.PolicyRequests(exchange_, "budget|" + b.name + "|");
    std::vector<std::string> subjects;
    if (b.covers.Each()) {
      std::set<std::string> seen;
      ReportQuery q;
      q.filter.exchange = exchange_;
      q.filter.from = first;
      q.filter.to = last;
      for (const ReportRow& row : store_.Report(q)) seen.insert(row.key);
      // Adds the extensions barred in this period, so that one is listed even if the report has no
      // row for it.
      for (const Request& r : bars) {
        if (Split(r.policy_key).size() > 3 && Split(r.policy_key)[3] == period) {
          seen.insert(r.directory_number);
        }
      }
      subjects.assign(seen.begin(), seen.end());
    } else {
      subjects.push_back("");
    }
    for (const std::string& extension : subjects) {
      const Spend spend = SpentBy(b, extension, first, last);
      BudgetState s;
      s.budget = b.name;
      s.subject = SubjectText(b, extension);
      s.period = period;
      s.period_kind = b.period;
      s.period_first = first;
      s.spent = SpendText(b, spend);
      s.limit = LimitText(b);
      s.percent = Percent(b, spend);
      bool barred = false;
      // For a group, the bar of one member is enough to show the whole budget as barred. It is the
      // bar's request that counts here, whatever its outcome.
      for (const Request& r : bars) {
        const std::vector<std::string> parts = Split(r.policy_key);
        if (parts.size() < 5 || parts[3] != period || parts[4] != "bar") continue;
        if (b.covers.Each() && parts[2] != extension) continue;
        barred = true;
      }
      const std::string key = "budget|" + b.name + "|" + SubjectKey(b, extension) + "|" + period;
      const bool warned = !store_.PolicyMarks(exchange_, key + "|warn").empty();
      const auto ex = exempt.find(extension);
      // The order sets the precedence: exempt, barred, warned, ok. An extension barred earlier and
      // now exempt shows as exempt. A group does not show as exempt, since exemptions belong to
      // single extensions.
      if (b.covers.Each() && ex != exempt.end() && ex->second.until > now) {
        s.state = "exempt";
      } else if (barred) {
        s.state = "barred";
      } else if (warned) {
        s.state = "warned";
      } else {
        s.state = "ok";
      }
      out.push_back(s);
    }
  }
  return out;
}

// Grants the exemption and asks for the permit that goes with it. Without a given profile it takes
// the restore profile of the budget whose bar is the newest, and failing that of the first budget
// covering the extension.
std::string Exempt(const Policy& policy, Store& store, const Settings& settings,
                   const std::string& extension, const std::string& until,
                   const std::string& reason, const std::string& profile,
                   const std::string& requested_by, Clock& clock) {
  ValidateDirectoryNumber(extension);
  std::string due = until;
  // Filled up to full length, because `until` is compared as text with the present time:
  // "2024-05-20" becomes "2024-05-20 00:00:00", so the exemption ends as that day begins.
  if (due.size() == 10) due += " 00:00";
  if (due.size() == 16) due += ":00";
  if (!ParseMinute(due) || due.size() != 19) {
    throw SettingsError("--until " + pbxcommon::Shown(until) +
                        " must be YYYY-MM-DD or YYYY-MM-DD HH:MM");
  }
  const std::string now = DateTimeText(clock.Now());
  if (due <= now) throw SettingsError("--until " + pbxcommon::Shown(until) + " has passed (it is " + now + ")");
  std::string to = profile;
  if (to.empty()) {
    // The budget that barred it last, else the first that covers it.
    const std::vector<Request> bars = store.PolicyRequests(settings.exchange, "budget|");
    // A bar whose budget is no longer in the policy leaves `to` empty, and the search goes on to
    // the bar before it.
    for (auto r = bars.rbegin(); r != bars.rend() && to.empty(); ++r) {
      if (r->directory_number != extension || r->code != "67") continue;
      const std::vector<std::string> parts = Split(r->policy_key);
      for (const Budget& b : policy.budgets) {
        if (parts.size() > 1 && b.name == parts[1]) to = b.restore_profile;
      }
    }
    for (const Budget& b : policy.budgets) {
      if (!to.empty()) break;
      bool covers = b.covers.Each() || b.covers.Lists(extension);
      if (!b.covers.department.empty()) {
        const std::vector<std::string> members =
            DepartmentExtensions(store, settings.exchange, b.covers.department);
        covers = std::find(members.begin(), members.end(), extension) != members.end();
      }
      if (covers) to = b.restore_profile;
    }
    if (to.empty()) {
      throw SettingsError("no budget covers " + extension + ": give --profile to permit it to");
    }
  }
  RequestAsk ask;
  ask.action = "permit";
  ask.directory_number = extension;
  ask.profile = to;
  ask.origin = RequestOrigin::kCommandLine;
  ask.requested_by = requested_by;
  ask.reason = Cut("exempt from the budgets until " + due + (reason.empty() ? "" : ": " + reason));
  // The request is checked before anything is written, so one that is turned down leaves no
  // exemption behind. The exemption is then stored ahead of the permit: a budget evaluated between
  // the two already spares the extension and does not bar it anew.
  CheckRequestAsk(settings.profiles, ask, clock);
  store.PutExemption({settings.exchange, extension, due, reason, requested_by, ""});
  const QueuedRequest queued = QueueRequest(store, settings.exchange, settings.profiles, ask, clock);
  return extension + " is exempt from the budgets until " + due + "; " + queued.message;
}

// Rules are not looked at, as they apply to every extension and have no coverage.
bool NamesDepartments(const Policy& policy) {
  bool any = false;
  for (const Budget& b : policy.budgets) any = any || !b.covers.department.empty();
  for (const Schedule& s : policy.schedules) any = any || !s.covers.department.empty();
  return any;
}

// `directory` may be null; a department is then named without its members.
std::string Describe(const Policy& policy, Directory* directory, const std::string& exchange) {
  std::string out = "policy of " + (policy.source.empty() ? std::string("(no config file)") : policy.source) +
                    ": " + std::to_string(policy.budgets.size()) + " budget(s), " +
                    std::to_string(policy.rules.size()) + " rule(s), " +
                    std::to_string(policy.schedules.size()) + " schedule(s)\n";
  auto whom = [&](const Coverage& c) {
    std::string text = CoverageText(c);
    if (!c.department.empty() && directory != nullptr) {
      const std::vector<std::string> members =
          DepartmentExtensions(*directory, exchange, c.department);
      text += " (";
      for (size_t i = 0; i < members.size(); ++i) text += (i ? ", " : "") + members[i];
      text += ")";
    } else if (!c.Each()) {
      text += " (" + std::to_string(c.Listed().size()) + " extension(s))";
    }
    return text;
  };
  for (const Budget& b : policy.budgets) {
    out += "budget " + b.name + ": " + whom(b.covers) + "; per " + PeriodName(b.period) +
           ", limit " + (b.limit_pulses ? std::to_string(*b.limit_pulses) + " pulses" : b.limit->Text()) +
           (b.warn_percent ? ", warn at " + std::to_string(b.warn_percent) + " %" : "") +
           "; bar to " + b.bar_profile + ", restore to " + b.restore_profile + "\n";
  }
  // The conditions are tested in the same order as in EvaluateRule, so the text names the one that
  // takes effect. An end of 1440, midnight, is shown as 00:00.
  for (const Rule& r : policy.rules) {
    std::string condition;
    if (!r.prefixes.empty()) {
      condition = "a call to";
      for (const std::string& p : r.prefixes) condition += " " + p + "...";
    } else if (r.calls > 0) {
      condition = std::to_string(r.calls) + " calls within " + std::to_string(r.within_minutes) +
                  " min from one extension";
    } else if (r.outside) {
      condition = "a call outside " + ClockText(r.outside->from) + "-" +
                  ClockText(r.outside->to % 1440) +
                  (r.destination.empty() ? "" : " to " + r.destination);
    } else {
      condition = "a call longer than " + std::to_string(r.seconds) + " s";
    }
    out += "rule " + r.name + ": every extension; " + condition + " -> " +
           (r.action == RuleAction::kBar ? "bar to " + r.bar_profile : std::string("alert")) +
           "\n";
  }
  for (const Schedule& s : policy.schedules) {
    out += "schedule " + s.name + ": " + whom(s.covers) + "; at " + ClockText(s.minute) + " " +
           DaysText(s.days) + " -> " + s.profile + "\n";
  }
  return out;
}

// The call goes to the store first, and the engine hears of it only on kOk. A call that was not
// newly accepted is thus not held against the rules here.
WriteResult PolicyWriter::AddCall(const CallRecord& call) {
  const WriteResult r = next_.AddCall(call);
  if (r.status == WriteStatus::kOk) engine_.OnCallStored(call);
  return r;
}

WriteResult PolicyWriter::AddLineAndCall(const RecordLine& line, const CallRecord& call) {
  const WriteResult r = next_.AddLineAndCall(line, call);
  if (r.status == WriteStatus::kOk) engine_.OnCallStored(call);
  return r;
}

WriteResult PolicyWriter::AddBatch(const std::vector<BillingEntry>& entries,
                                   std::vector<bool>* new_calls) {
  // Collected in a vector of its own, since the engine needs the flags even when the caller passes
  // null. The loop stops at the shorter of the two lengths, so entries without a flag count as not
  // stored.
  std::vector<bool> stored;
  const WriteResult r = next_.AddBatch(entries, &stored);
  std::vector<CallRecord> calls;
  for (size_t i = 0; i < entries.size() && i < stored.size(); ++i) {
    if (stored[i]) calls.push_back(entries[i].call);
  }
  if (!calls.empty()) engine_.OnCallsStored(calls);
  if (new_calls != nullptr) *new_calls = std::move(stored);
  return r;
}

// The thread starts inside the constructor and may enter Loop before it returns. thread_ must
// therefore be initialised after everything Loop uses, done_ included.
PolicyTimer::PolicyTimer(PolicyEngine& engine, Clock& clock)
    : engine_(engine), clock_(clock), thread_([this] { Loop(); }) {}

// Raising done_ wakes the poll in Loop, so the join waits for a Tick in progress at most and not
// for the rest of the minute.
PolicyTimer::~PolicyTimer() {
  done_.Raise();
  thread_.join();
}

void PolicyTimer::Loop() {
  bool rechecked = false;
  while (!done_.raised()) {
    // Tried each minute until the store can be read once, and placed before Tick so that the calls
    // found are evaluated in the same pass.
    if (!rechecked) rechecked = engine_.RecheckRecent(kRecheckWindow);
    engine_.Tick();
    // To the next minute's start (a second past it).
    const int wait_s = 61 - clock_.Now().second;
    pollfd done{done_.wake_fd(), POLLIN, 0};
    clock_.Poll(&done, 1, std::chrono::milliseconds(wait_s * 1000));
  }
}

// Without `alerts` the outbox sink is used. The engine is handed policy_ and outbox_sink_, so both
// must be initialised before it, and a policy that cannot be loaded throws before any of the rest
// is built.
PolicyHost::PolicyHost(const Settings& settings, Store& store, BillingWriter& below, Clock& clock,
                       std::function<void(const std::string&)> log, AlertSink* alerts)
    : policy_(LoadPolicy(settings)),
      clock_(clock),
      outbox_sink_(store, settings.exchange, log),
      engine_(policy_, store, settings.exchange, settings.profiles,
              alerts != nullptr ? *alerts : outbox_sink_, clock, log),
      writer_(below, engine_) {}

PolicyHost::~PolicyHost() = default;

// Calls passed through the writer are evaluated without this, but retries, restores, ended
// exemptions and schedules wait for the timer.
void PolicyHost::Start() { timer_.emplace(engine_, clock_); }

// Returns null for an empty policy and for one that fails to load, and the caller must be ready to
// run without a policy host. Only a PolicyError is turned into a log line; other exceptions reach
// the caller.
std::unique_ptr<PolicyHost> MakePolicyHost(const Settings& settings, Store& store,
                                           BillingWriter& below, Clock& clock,
                                           std::function<void(const std::string&)> log) {
  try {
    if (LoadPolicy(settings).empty()) return nullptr;
    auto host = std::make_unique<PolicyHost>(settings, store, below, clock, log);
    log("policy of " + settings.config_file + " in force: budgets and rules as calls are stored");
    return host;
  } catch (const PolicyError& e) {
    log(std::string("policy not in force: ") + e.what());
    return nullptr;
  }
}

// Reports a problem by throwing. A policy without departments is accepted without opening the
// database, so it can be checked before one exists.
void CheckPolicy(const Settings& settings) {
  const Policy policy = LoadPolicy(settings);
  if (!NamesDepartments(policy)) return;
  OpenOptions open;
  // Checking must leave nothing behind: a missing database is an error here and is not created.
  open.create = false;
  open.writable = false;
  open.exchange = settings.exchange;
  std::unique_ptr<Store> store;
  try {
    store = OpenStore(settings.database, open);
  } catch (const StoreError& e) {
    throw PolicyError(policy.source + ": the policy names departments, and the directory cannot "
                                      "be read: " + e.what());
  }
  CheckAgainstDirectory(policy, *store, settings.exchange);
}

}  // namespace pbxhost::policy
