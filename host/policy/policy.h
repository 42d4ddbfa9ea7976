// The policy room: what the host does by itself with the calls it stores.
//
// The config file's [[budget]], [[rule]] and [[schedule]] tables (read
// here, beside the settings) say when an extension is warned about,
// barred, let go again or set to a profile:
//
//   [[budget]]                       # spend per period
//   name = "sales-month"
//   extensions = ["201", "210-219"]  # or department = "Sales"; neither:
//                                    # each extension on its own
//   period = "month"                 # day, week (from Monday), month
//   limit = "150.00"                 # money, the tariff's currency; or
//                                    # limitPulses = 3000
//   warnPercent = 80                 # optional: one alert past it
//   barProfile = "local"
//   restoreProfile = "open"          # at the next period's start
//
//   [[rule]]                         # one call, or a few, that look wrong
//   name = "premium"
//   action = "bar"                   # or "alert"
//   barProfile = "barred"            # with "bar"
//   prefixes = ["0900", "0901"]      # one condition of: prefixes;
//                                    # calls + withinMinutes; outside
//                                    # (+ destination); seconds
//
//   [[schedule]]                     # a profile at a time of the week
//   name = "night"
//   extensions = ["201"]             # or department = "Sales"
//   at = "mon-fri 19:00"
//   profile = "local"
//
// A policy that cannot mean one thing (an unknown profile, two schedules
// of one extension at one time to different profiles, a department not in
// the directory, a bad period, a limit that is not a decimal, an unknown
// key) is refused whole with "FILE:LINE: reason", and the host does not
// start (exit 2), as with the tariff file.
//
// Every action the policy takes is a request queued through QueueRequest
// (host/requests/requests.h), as `pbxhost request` queues one, with the
// origin rule, budget or schedule, the rule's or budget's name as who
// asked and the figure that tripped it as why; each carries a key (the
// rule or budget, the extension, the period) that the queue holds once,
// so a restart, a call stored again from the spool or a store that failed
// half-way never queues it twice. Alerts go to an AlertSink, each with a
// key of its own, raised once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/rating/rating.h"
#include "host/settings/settings.h"
#include "host/store/store.h"
#include "host/system/system.h"

namespace pbxhost::policy {

class PolicyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Period { kDay, kWeek, kMonth };
const char* PeriodName(Period period);  // "day", "week", "month"

// Days of the week as bits, Monday the lowest (bit 0) to Sunday (bit 6).
using Weekdays = unsigned;
inline constexpr Weekdays kEveryDay = 0x7f;
// "every day", "mon,tue,wed".
std::string DaysText(Weekdays days);

// Whom a budget or schedule covers: listed extensions and ranges, or a
// department of the directory, or (a budget only) neither: each extension
// on its own.
struct Coverage {
  std::vector<std::string> extensions;  // "201", "210-219", as written
  std::string department;
  bool Each() const { return extensions.empty() && department.empty(); }
  // Whether a listed extension or range holds `extension` (not for a
  // department).
  bool Lists(const std::string& extension) const;
  // The listed extensions, ranges spelt out.
  std::vector<std::string> Listed() const;
};

struct Budget {
  std::string name;
  Coverage covers;
  Period period = Period::kMonth;
  std::optional<rating::Money> limit;  // or limit_pulses
  std::optional<long long> limit_pulses;
  int warn_percent = 0;  // 0: no warning
  std::string bar_profile;
  std::string restore_profile;
  int line = 0;
};

// A time window of the week: its days, and [from, to) minutes of the day
// (from > to crosses midnight).
struct Window {
  Weekdays days = kEveryDay;
  int from = 0;
  int to = 24 * 60;
  bool Holds(int weekday, int minute) const;  // weekday 0 Monday .. 6 Sunday
};

enum class RuleAction { kAlert, kBar };

struct Rule {
  std::string name;
  RuleAction action = RuleAction::kAlert;
  std::string bar_profile;  // kBar
  // One condition of these.
  std::vector<std::string> prefixes;
  int calls = 0;           // with within_minutes: a burst of outgoing calls
  int within_minutes = 0;
  std::optional<Window> outside;  // a call outside these hours
  std::string destination;        // with outside: only to this tariff destination
  long long seconds = 0;          // a call longer than this
  int line = 0;
};

struct Schedule {
  std::string name;
  Coverage covers;  // never "each"
  Weekdays days = kEveryDay;
  int minute = 0;  // of the day
  std::string profile;
  int line = 0;
};

struct Policy {
  std::string source;  // the file it was read from
  std::vector<Budget> budgets;
  std::vector<Rule> rules;
  std::vector<Schedule> schedules;
  bool empty() const { return budgets.empty() && rules.empty() && schedules.empty(); }
};

// The policy of the config file `settings` were read from (none without
// one), its profiles checked against the settings' [profiles]. Throws
// PolicyError "FILE:LINE: reason".
Policy LoadPolicy(const Settings& settings);
// The same from a file's text; `name` stands for the file in messages.
Policy ParsePolicy(std::string_view text, std::string_view name,
                   const std::vector<Profile>& profiles);
// What only the directory can tell: each department named is in it, and
// no two schedules set one extension at one time to different profiles
// through a department. Throws PolicyError.
void CheckAgainstDirectory(const Policy& policy, Directory& directory, const std::string& exchange);

// What the collection host checks before it starts: the policy read, and
// the departments it names in the directory of `settings`' database.
// Throws PolicyError.
void CheckPolicy(const Settings& settings);

// The extensions of the directory (the exchange's own entries, else the
// shared ones) whose department is `department`, sorted.
std::vector<std::string> DepartmentExtensions(Directory& directory, const std::string& exchange,
                                              const std::string& department);

// What the policy says to people (an e-mail, a webhook, the console):
// raised once per key. The sink may be handed a key again after a
// restart that came between raising it and noting it; it keeps one.
struct PolicyAlert {
  std::string key;   // "budget|sales|201|month 2027-01|warn": the budget or rule, extension, period
  std::string kind;  // "budget-warn", "budget-bar", "rule-alert", "rule-bar"
  std::string subject;  // one line
  std::string body;     // a few lines
};

class AlertSink {
 public:
  virtual ~AlertSink();
  virtual void Raise(const PolicyAlert& alert) = 0;
};

// A sink that only logs (until alerts are delivered elsewhere).
class LogAlertSink : public AlertSink {
 public:
  explicit LogAlertSink(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
  void Raise(const PolicyAlert& alert) override;

 private:
  std::function<void(const std::string&)> log_;
};

// The collection host's sink: each alert logged and put in the store's
// alert outbox (one per key, however often raised), which the alert
// delivery sends on. Throws StoreError when the store fails (the engine
// raises it again later).
class OutboxAlertSink : public AlertSink {
 public:
  OutboxAlertSink(AlertOutbox& outbox, std::string exchange,
                  std::function<void(const std::string&)> log)
      : outbox_(outbox), exchange_(std::move(exchange)), log_(std::move(log)) {}
  void Raise(const PolicyAlert& alert) override;

 private:
  AlertOutbox& outbox_;
  std::string exchange_;
  std::function<void(const std::string&)> log_;
};

// "day 2027-01-18", "week 2027-01-18" (its Monday), "month 2027-01": the
// period of `budget` holding `date`.
std::string PeriodOf(Period period, const std::string& date);
// The first and last dates of that period.
void PeriodDates(Period period, const std::string& date, std::string* first, std::string* last);

// Where a budget stands for one extension, or for all it covers together.
struct BudgetState {
  std::string budget;
  std::string subject;  // the extension, "Sales" (a department), or "201, 210-219"
  std::string period;
  std::string spent;    // "12.40" or "120 pulses"
  std::string limit;
  int percent = 0;
  std::string state;    // "ok", "warned", "barred", "exempt"
  Period period_kind = Period::kMonth;  // of `period`, which starts on
  std::string period_first;             // this day, "2027-01-01"
};

// The policy at work for one exchange: as each call is stored, and once a
// minute (Tick). Safe to call from several threads (the driver's, the
// spool's drain, the timer).
class PolicyEngine {
 public:
  // All outlive the engine. `log` says what it did and what failed.
  PolicyEngine(const Policy& policy, Store& store, std::string exchange,
               std::vector<Profile> profiles, AlertSink& alerts, Clock& clock,
               std::function<void(const std::string&)> log);

  // A call the store has just taken (not a duplicate): its budgets and
  // rules. Never throws: a store that fails is logged, and the call is
  // held against them again at the next tick (the last kMaxPending such
  // calls are kept), each action still taken once.
  void OnCallStored(const CallRecord& call);
  static constexpr size_t kMaxPending = 10000;
  // The calls of one batch the store has just taken, in their order: each
  // as OnCallStored would take it had they been stored one by one (a
  // budget's spend for one leaves out the batch's later calls).
  void OnCallsStored(const std::vector<CallRecord>& calls);
  // Schedules due, budgets' new periods (the extensions they barred
  // permitted again), exemptions that ended; and an extension whose last
  // request was given up (its state unknown at the exchange) gets that
  // request again, once, when the exchange has answered another since.
  // Never throws.
  void Tick();
  // The calls received in the `window` before now, held against the rules
  // and budgets again at the next Tick: a call stored by a run that
  // stopped before its actions were queued (the store failed for the
  // policy's own reads, then the host was killed) gets them now; any
  // action taken already is not taken again (its key). False when the
  // store could not list them (try again).
  bool RecheckRecent(std::chrono::minutes window);

  // Where every budget stands now, by budget and subject.
  std::vector<BudgetState> Budgets();

 private:
  struct Spend {
    long long cents = 0;
    long long pulses = 0;
  };
  bool Evaluate(const CallRecord& call);  // false: something failed
  void EvaluateBudget(const Budget& budget, const std::string& extension, const CallRecord* call);
  void EvaluateRule(const Rule& rule, const CallRecord& call);
  void RestoreBudgets();
  void EndedExemptions();
  void RunSchedules();
  void SendGivenUpAgain();
  bool Covers(const Budget& budget, const std::string& extension);
  std::vector<std::string> Covered(const Coverage& covers, const std::string& extension);
  Spend SpentBy(const Budget& budget, const std::string& extension, const std::string& first,
                const std::string& last);
  std::string SpendText(const Budget& budget, const Spend& spend) const;
  std::string LimitText(const Budget& budget) const;
  int Percent(const Budget& budget, const Spend& spend) const;
  bool Over(const Budget& budget, const Spend& spend) const;
  std::optional<Exemption> ExemptionOf(const std::string& extension);
  bool BarredByPolicy(const std::vector<Request>& requests, const std::string& extension) const;
  // Queues a policy request once; true when it was new.
  bool Queue(const std::string& action, const std::string& extension, const std::string& profile,
             RequestOrigin origin, const std::string& by, const std::string& reason,
             const std::string& key);
  void Alert(const PolicyAlert& alert);

  const Policy& policy_;
  Store& store_;
  const std::string exchange_;
  const std::vector<Profile> profiles_;
  AlertSink& alerts_;
  Clock& clock_;
  std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::set<std::string> done_;  // keys known to be queued or noted, this run
  std::vector<CallRecord> pending_;  // calls to hold against the policy again
  // While a batch's call is evaluated: the batch's calls after it, whose
  // spend is not yet the budget's.
  std::vector<CallRecord>::const_iterator later_, later_end_;
};

// `pbxhost exempt`: `extension` is let out of the budgets until `until`
// ("YYYY-MM-DD" or "YYYY-MM-DD HH:MM"), and permitted at once to
// `profile`, or else to the restoreProfile of the budget that barred it
// last (or of the first budget covering it). Throws SettingsError (exit 2)
// for what it refuses, StoreError from the store. The message says what
// was queued.
std::string Exempt(const Policy& policy, Store& store, const Settings& settings,
                   const std::string& extension, const std::string& until,
                   const std::string& reason, const std::string& profile,
                   const std::string& requested_by, Clock& clock);

// What `pbxhost policy check` prints: the policy read and whom each
// budget, rule and schedule covers (a department's members when there is
// a directory).
std::string Describe(const Policy& policy, Directory* directory, const std::string& exchange);
// Whether a budget or schedule names a department.
bool NamesDepartments(const Policy& policy);

// A billing writer in front of another (the store, or the pricing writer)
// that hands each call the store took (kOk, not kDuplicate) to the engine.
class PolicyWriter : public BillingWriter {
 public:
  PolicyWriter(BillingWriter& next, PolicyEngine& engine) : next_(next), engine_(engine) {}
  std::string Describe() const override { return next_.Describe(); }
  WriteResult AddLine(const RecordLine& line) override { return next_.AddLine(line); }
  WriteResult AddCall(const CallRecord& call) override;
  WriteResult AddLineAndCall(const RecordLine& line, const CallRecord& call) override;
  // The batch below; each call it stored now (not a duplicate) to the
  // engine, in the batch's order.
  WriteResult AddBatch(const std::vector<BillingEntry>& entries,
                       std::vector<bool>* new_calls) override;

 private:
  BillingWriter& next_;
  PolicyEngine& engine_;
};

// The engine's minute: Tick at once and then at each minute's start, on a
// thread of its own, until destroyed.
class PolicyTimer {
 public:
  PolicyTimer(PolicyEngine& engine, Clock& clock);
  ~PolicyTimer();
  PolicyTimer(const PolicyTimer&) = delete;
  PolicyTimer& operator=(const PolicyTimer&) = delete;

 private:
  void Loop();
  PolicyEngine& engine_;
  Clock& clock_;
  StopFlag done_;
  std::thread thread_;
};

// What the collection host runs: the policy of its settings, its engine
// over the store, the writer to put in front of the store and the timer.
// Made only when there is a policy.
class PolicyHost {
 public:
  // `below` is the writer the policy writer hands calls on to (the
  // pricing writer). Throws PolicyError.
  PolicyHost(const Settings& settings, Store& store, BillingWriter& below, Clock& clock,
             std::function<void(const std::string&)> log, AlertSink* alerts = nullptr);  // nullptr: the store's outbox
  ~PolicyHost();
  BillingWriter& writer() { return writer_; }
  // The minute timer, from now on (once the host's log is open), and its
  // end (before the log closes).
  void Start();
  void Stop() { timer_.reset(); }

 private:
  Policy policy_;
  Clock& clock_;
  OutboxAlertSink outbox_sink_;
  PolicyEngine engine_;
  PolicyWriter writer_;
  std::optional<PolicyTimer> timer_;
};

// The collection host's policy, when its config file has one; nullptr for
// none (and, saying why through `log`, for a file that became unreadable
// since CheckPolicy read it).
std::unique_ptr<PolicyHost> MakePolicyHost(const Settings& settings, Store& store,
                                           BillingWriter& below, Clock& clock,
                                           std::function<void(const std::string&)> log);

}  // namespace pbxhost::policy
