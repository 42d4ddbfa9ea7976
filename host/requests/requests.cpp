/*
 * Turns an ask to permit or bar a directory number, for good or until a given time, into a request
 * on an exchange's queue, and words the answers and refusals. Both QueueRequest overloads lead to
 * Queue, which lets Check test the ask and fill in the request, works out the request that later
 * undoes a temporary change, hands both to the RequestQueue in one call and builds its message
 * from the result. CheckRequestAsk stops after Check. Refusals raised here are thrown before
 * EnqueueRequest is called. Nothing is kept between calls: queue, profiles and clock belong to the
 * caller.
 */
#include "host/requests/requests.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/text.h"

namespace pbxhost {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw SettingsError(message); }
// Also carries which check failed and the values used in the text, so a catcher can tell refusals
// apart without parsing the message.
[[noreturn]] void Fail(const std::string& message, RequestCheck check,
                       std::vector<std::string> values = {}) {
  throw RequestError(message, check, std::move(values));
}

// "open, local or barred"
std::string Names(const std::vector<Profile>& profiles) {
  std::string out;
  for (size_t i = 0; i < profiles.size(); ++i) {
    // The separator goes before a name, and the last one gets " or ": of three names, i = 1 adds
    // ", " and i = 2 adds " or ". A single name stands alone.
    if (i > 0) out += i + 1 == profiles.size() ? " or " : ", ";
    out += profiles[i].name;
  }
  return out;
}

// `count` digits at `at` of `text`, as a number; nullopt if they are not.
std::optional<int> Digits(const std::string& text, size_t at, size_t count) {
  // Lets callers ask for digits past the end of a short text: the answer is nullopt, and the loop
  // below stays inside the string.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "HH:MM" or "HH:MM:SS" from `at` to the end of `text` into `t`.
bool ReadTimeOfDay(const std::string& text, size_t at, LocalTime* t) {
  const size_t length = text.size() - at;
  // With the length fixed at 5 or 8, the places of both colons read below exist.
  if (length != 5 && length != 8) return false;
  const auto hour = Digits(text, at, 2);
  const auto minute = Digits(text, at + 3, 2);
  const auto second = length == 8 ? Digits(text, at + 6, 2) : std::optional<int>(0);
  if (!hour || !minute || !second || text[at + 2] != ':' || (length == 8 && text[at + 5] != ':')) {
    return false;
  }
  if (*hour > 23 || *minute > 59 || *second > 59) return false;
  // Written only once everything has passed, so a refused text leaves `t` as it was. The date in
  // `t` is not touched in either case.
  t->hour = *hour;
  t->minute = *minute;
  t->second = *second;
  return true;
}

// A date that exists: one that survives the way to a day number and back.
bool IsRealDay(const LocalTime& t) {
  // The ranges come first so that only plausible fields are converted. They let 2027-02-30
  // through, but no day number reads back as 30 February, so the comparison below refuses it.
  if (t.year < 1900 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return false;
  const std::optional<LocalTime> back = FromOleDate(ToOleDate(t));
  return back && back->year == t.year && back->month == t.month && back->day == t.day;
}

LocalTime NextDay(const LocalTime& t) {
  // Counts from noon, half a day away from either date change, so a small rounding error in the
  // day number cannot land on the wrong date. The time of day is put back afterwards: 2027-12-31
  // 07:00 becomes 2028-01-01 07:00.
  Timestamp day = ToOleDate({t.year, t.month, t.day, 12, 0, 0});
  day.value += 1;
  LocalTime next = FromOleDate(day).value_or(t);
  next.hour = t.hour;
  next.minute = t.minute;
  next.second = t.second;
  return next;
}

// At most `length` characters of UTF-8 (bytes that start one), none of
// them a control character.
bool IsOneLine(const std::string& text, size_t length) {
  size_t characters = 0;
  for (const char ch : text) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would count as
    // control characters below. As an example of the count, the two bytes C3 A9 are one character,
    // since A9 only continues it.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    if ((c & 0xC0) != 0x80) ++characters;
  }
  return characters <= length;
}

// Anything other than "permit" becomes the code for bar, so the action has to be checked first, as
// Check does.
std::string ActionCode(const std::string& action) { return action == "permit" ? "66" : "67"; }

// What an ask comes to once checked: the request, and for a temporary
// change its due time and the profile it goes back to when one was named.
struct Checked {
  // Complete except for the exchange, which Queue fills in.
  NewRequest request;
  // Empty for a lasting change; Queue schedules a way back only when it is set.
  std::string due_at;
  bool tomorrow = false;
  // Points into the caller's list of profiles, so it is good only while that list lives unchanged.
  const Profile* back_to = nullptr;
};

// Throws at the first thing wrong and does not touch the queue, so it can also run on its own as a
// trial. The action is tested before ActionCode uses it, and a profile is turned into its category
// before the category is validated.
Checked Check(const std::vector<Profile>& profiles, const RequestAsk& ask, Clock* clock) {
  if (ask.action != "permit" && ask.action != "bar") {
    Fail("action " + pbxcommon::Shown(ask.action) + " must be permit or bar", RequestCheck::kAction,
         {pbxcommon::Shown(ask.action)});
  }
  ValidateDirectoryNumber(ask.directory_number);
  if (!ask.profile.empty() && !ask.category.empty()) {
    Fail("a request names a profile or a category, not both", RequestCheck::kProfileAndCategory);
  }
  if (ask.profile.empty() && ask.category.empty()) {
    Fail("a request needs a profile or a category", RequestCheck::kNoClass);
  }
  Checked out;
  NewRequest& request = out.request;
  request.code = ActionCode(ask.action);
  request.directory_number = ask.directory_number;
  if (!ask.profile.empty()) {
    const Profile& p = ProfileNamed(profiles, ask.profile, "profile");
    request.profile = p.name;
    request.category = p.category;
  } else {
    request.category = ask.category;
  }
  // Covers both ways in: a category taken from a profile has to pass the same test as one given
  // directly.
  ValidateCategory(request.category);
  if (!IsOneLine(ask.reason, kReasonLength)) {
    Fail("the reason must be one line of at most " + std::to_string(kReasonLength) +
             " characters, not " + pbxcommon::Shown(ask.reason),
         RequestCheck::kReason, {std::to_string(kReasonLength), pbxcommon::Shown(ask.reason)});
  }
  request.origin = ask.origin;
  request.requested_by = ask.requested_by;
  request.reason = ask.reason;
  request.policy_key = ask.policy_key;
  if (ask.until.empty()) {
    if (!ask.back_to.empty()) Fail("--back-to needs --until");
    return out;
  }
  // The clock is null only from the overload that takes a bare category, and that one leaves
  // `until` unset, so it returns above.
  if (clock == nullptr) Fail("--until needs the time of day");
  out.due_at = DueTime(ask.until, clock->Now(), &out.tomorrow);
  if (!ask.back_to.empty()) out.back_to = &ProfileNamed(profiles, ask.back_to, "--back-to");
  return out;
}

QueuedRequest Queue(RequestQueue& queue, const std::string& exchange,
                    const std::vector<Profile>& profiles, const RequestAsk& ask, Clock* clock) {
  Checked checked = Check(profiles, ask, clock);
  NewRequest& request = checked.request;
  request.exchange = exchange;
  std::optional<ScheduledRevert> revert;
  std::string back_note;  // where the way back comes from
  if (!checked.due_at.empty()) {
    ScheduledRevert r;
    r.due_at = checked.due_at;
    if (checked.back_to != nullptr) {
      // Back the other way: a temporary permit ends with a bar.
      r.code = ask.action == "permit" ? "67" : "66";
      r.category = checked.back_to->category;
      r.profile = checked.back_to->name;
    } else {
      // With no profile named, the way back repeats the last request carried out for this number,
      // with its code as well as its class. A temporary permit may therefore end in another
      // permit, with the earlier category.
      const std::optional<Request> last = queue.LastExecuted(exchange, ask.directory_number);
      // Without such a request there is nothing to go back to. Refusing here comes before anything
      // is queued, so no change is left without its end.
      if (!last) {
        Fail("--until: no request for " + ask.directory_number +
             " has been carried out on exchange " + exchange +
             ", so the host cannot know what to take it back to; give --back-to PROFILE");
      }
      r.code = last->code;
      r.category = last->category;
      r.profile = last->profile;
      back_note = ", as request #" + std::to_string(last->id) + " set it";
    }
    r.reason = ask.reason.empty() ? "end of a temporary change"
                                  : "end of a temporary change: " + ask.reason;
    revert = r;
  }

  // Change and way back go in together, so the queue can link the two; the pointer is null for a
  // lasting change.
  const Enqueued done = queue.EnqueueRequest(request, revert ? &*revert : nullptr);
  // The policy key matched an earlier request, so the answer gives that request's id and no way
  // back.
  if (done.already) {
    QueuedRequest out{done.id, 0, "request #" + std::to_string(done.id) + " for " +
                                      request.directory_number + " was queued before (" +
                                      request.policy_key + ")",
                      true};
    return out;
  }
  Request queued;
  queued.id = done.id;
  queued.exchange = exchange;
  queued.code = request.code;
  queued.directory_number = request.directory_number;
  queued.category = request.category;
  queued.profile = request.profile;
  QueuedRequest out{done.id, done.revert_id, QueuedText(queued), false};
  if (revert) {
    // Holds just the fields that ClassOfService reads, with the code beside them.
    Request back;
    back.code = revert->code;
    back.category = revert->category;
    back.profile = revert->profile;
    out.message += "; request #" + std::to_string(done.revert_id) + " takes " +
                   ask.directory_number + " back to " + ClassOfService(back) + back_note +
                   ", at " + revert->due_at + (checked.tomorrow ? " (tomorrow)" : "");
  }
  // Ways back still waiting that this request replaces. They are named so that the reader knows an
  // earlier end time no longer holds.
  for (const Request& c : done.cancelled) {
    out.message += "; request #" + std::to_string(c.id) + ", the way back of request #" +
                   std::to_string(c.revert_of) + " due at " + c.due_at + ", is cancelled";
  }
  return out;
}

}  // namespace

// The name must match exactly, and the first match wins. The result refers to an element of
// `profiles`, so the list has to outlive it. `what` opens the message and tells which input was
// wrong, such as "--back-to".
const Profile& ProfileNamed(const std::vector<Profile>& profiles, const std::string& name,
                            const std::string& what) {
  for (const Profile& p : profiles) {
    if (p.name == name) return p;
  }
  // A message of its own, because the list of names after the colon would be empty.
  if (profiles.empty()) {
    Fail(what + " " + pbxcommon::Shown(name) + ": the config file has no [profiles]");
  }
  Fail(what + " " + pbxcommon::Shown(name) + " is not one of [profiles]: " + Names(profiles));
}

// Up to 8 characters are read as a time of day, the length of HH:MM:SS, and anything longer as
// date and time. Times are compared as text, which relies on DateTimeText writing fixed-width
// fields from the year down.
std::string DueTime(const std::string& until, const LocalTime& now, bool* tomorrow) {
  *tomorrow = false;
  const std::string shown = pbxcommon::Shown(until);
  const std::string forms = "--until " + shown +
                            " must be HH:MM or YYYY-MM-DD HH:MM (seconds optional: HH:MM:SS)";
  LocalTime due = now;
  if (until.size() <= 8) {
    if (!ReadTimeOfDay(until, 0, &due)) Fail(forms);
    // `due` starts as a copy of `now`, so it has today's date. A time equal to now counts as
    // passed: at 10:00:30, "10:00" means tomorrow and "10:01" today.
    if (DateTimeText(due) <= DateTimeText(now)) {
      due = NextDay(due);
      *tomorrow = true;
    }
    return DateTimeText(due);
  }
  const auto year = Digits(until, 0, 4);
  const auto month = Digits(until, 5, 2);
  const auto day = Digits(until, 8, 2);
  // At least 9 characters are left here, so places 4 and 7 exist. The test for 11 has to stand
  // before place 10 is read; a date without a time, 10 characters long, stops there.
  if (!year || !month || !day || until[4] != '-' || until[7] != '-' || until.size() < 11 ||
      until[10] != ' ' || !ReadTimeOfDay(until, 11, &due)) {
    Fail(forms);
  }
  due.year = *year;
  due.month = *month;
  due.day = *day;
  if (!IsRealDay(due)) Fail("--until " + shown + " is not a day of the calendar");
  // A date given in full is not moved to the next day, so one that has passed, or is exactly now,
  // is refused.
  if (DateTimeText(due) <= DateTimeText(now)) {
    Fail("--until " + shown + " has passed (it is " + DateTimeText(now) + ")");
  }
  return DateTimeText(due);
}

// Runs the same checks as queueing and drops the result. A missing earlier request to go back to
// shows only in Queue, which has the queue to ask.
void CheckRequestAsk(const std::vector<Profile>& profiles, const RequestAsk& ask, Clock& clock) {
  Check(profiles, ask, &clock);
}

QueuedRequest QueueRequest(RequestQueue& queue, const std::string& exchange,
                           const std::vector<Profile>& profiles, const RequestAsk& ask,
                           Clock& clock) {
  return Queue(queue, exchange, profiles, ask, &clock);
}

QueuedRequest QueueRequest(RequestQueue& queue, const std::string& exchange,
                           const std::string& action, const std::string& directory_number,
                           const std::string& category) {
  RequestAsk ask;
  ask.action = action;
  ask.directory_number = directory_number;
  ask.category = category;
  // The ask has neither profile nor end time, so the empty list and the null clock are not used.
  return Queue(queue, exchange, {}, ask, nullptr);
}

// Returns the problem as text, empty when there is none, for callers that do not want an
// exception. The number is judged first, so its problem hides one in the category.
std::string RequestArgumentsProblem(const std::string& number, const std::string& category) {
  // The test for an empty number is needed, as a search for a non-digit finds nothing in it.
  if (number.empty() || number.size() > 16 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return "directory number " + pbxcommon::Shown(number) + " must be 1 to 16 digits";
  }
  // With a number of digits only the category could put a verdict word
  // into the command (CategoryProblem).
  return CategoryProblem(category);
}

void ValidateDirectoryNumber(const std::string& number) {
  // The "0" fills the place of the category, so a problem found here is about the number.
  // ValidateCategory does the reverse.
  const std::string problem = RequestArgumentsProblem(number, "0");
  if (!problem.empty()) Fail(problem, RequestCheck::kDirectoryNumber, {pbxcommon::Shown(number)});
}

void ValidateCategory(const std::string& category) {
  const std::string problem = RequestArgumentsProblem("0", category);
  if (!problem.empty()) Fail(problem);
}

void ValidateRequestArguments(const std::string& number, const std::string& category) {
  const std::string problem = RequestArgumentsProblem(number, category);
  if (!problem.empty()) Fail(problem);
}

std::string ClassOfService(const Request& r) {
  if (r.profile.empty()) return "category " + r.category;
  return "profile " + r.profile + " (category " + r.category + ")";
}

std::string QueuedText(const Request& r) {
  return "request #" + std::to_string(r.id) + " queued for exchange " + r.exchange + ": " +
         RequestAction(r.code) + " " + r.directory_number + ", " + ClassOfService(r);
}

std::string ScheduledText(const Request& r) {
  std::string text = "request #" + std::to_string(r.id) + " scheduled for " + r.due_at + ": " +
                     RequestAction(r.code) + " " + r.directory_number + ", " + ClassOfService(r);
  // 0 means that the request is not the way back of another.
  if (r.revert_of != 0) text += ", the way back of request #" + std::to_string(r.revert_of);
  return text;
}

std::string RequestAction(const std::string& code) {
  if (code == "66") return "permit";
  if (code == "67") return "bar";
  // A code other than the two is shown as it is, so texts about such a request can still be
  // written.
  return code;
}

}  // namespace pbxhost
