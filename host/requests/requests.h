// Queuing a permit or bar request, the one way both `pbxhost request` and
// the web console do it (and, later, whatever else asks for a change): the
// same checks, the same texts, the same rows. A command host checks a
// fetched request with the same rules.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/settings/settings.h"
#include "host/store/store.h"
#include "host/system/system.h"

namespace pbxhost {

struct QueuedRequest {
  std::int64_t id = 0;
  std::int64_t revert_id = 0;  // the way back of a temporary change; 0 none
  // "request #7 queued for exchange main: permit 201, category 5", and
  // for a temporary change when and to what it goes back, and which
  // earlier way back it cancelled.
  std::string message;
  // The ask's policy_key was queued before: nothing was queued now, `id`
  // is that earlier request's, and the message says so.
  bool already = false;
};

// What is asked for: one permit or bar of an extension, by a person (or,
// later, by the host's own policy).
struct RequestAsk {
  std::string action;  // "permit" or "bar"
  std::string directory_number;
  // The class of service: a name of [profiles], or the category itself;
  // exactly one of the two.
  std::string profile;
  std::string category;
  // A temporary change: "HH:MM" (today, or tomorrow once that time has
  // passed today) or "YYYY-MM-DD HH:MM", either with ":SS"; "" for none.
  // At that time a request queued by the host takes the extension back to
  // the profile (or category) of the last request the exchange carried out
  // for it, or to `back_to`.
  std::string until;
  std::string back_to;  // a name of [profiles]; only with `until`
  RequestOrigin origin = RequestOrigin::kUnknown;
  std::string requested_by;  // the Unix user, the console's account
  std::string reason;        // optional: one line of at most kReasonLength characters
  // The host's policy: the key of its action (NewRequest::policy_key), so
  // that it is queued once however often it is asked for; "" none.
  std::string policy_key;
};

inline constexpr std::size_t kReasonLength = 200;

// Request arguments, checked at `pbxhost request` time and again when a
// request is fetched from the queue (a row may have been put in by hand).
// Why the two cannot go into a request, or "" when they can: a number is 1
// to 16 digits, a category 1 to 8 letters or digits, and the command they
// make holds no verdict word of the exchange ("EXECUTED", "NOT ACCEPTED"),
// which an exchange that echoes would make look like its answer. The
// reason echoes the texts escaped and cut (Shown).
std::string RequestArgumentsProblem(const std::string& number, const std::string& category);

// Which check refused a request, for a reader that words it in another
// language; its values are what the message names, in order: the action
// or the number as shown (kAction, kDirectoryNumber), the length and the
// reason as shown (kReason).
enum class RequestCheck { kOther, kAction, kDirectoryNumber, kProfileAndCategory, kNoClass, kReason };
// The SettingsError of a request's checks.
class RequestError : public SettingsError {
 public:
  RequestError(const std::string& message, RequestCheck check, std::vector<std::string> values)
      : SettingsError(message), check_(check), values_(std::move(values)) {}
  RequestCheck check() const { return check_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  RequestCheck check_;
  std::vector<std::string> values_;
};
// Throw SettingsError (settings.h) with the reason: a command line gives
// it exit status 2, the console a 400.
void ValidateDirectoryNumber(const std::string& number);
void ValidateCategory(const std::string& category);
void ValidateRequestArguments(const std::string& number, const std::string& category);

// The profile named `name` among `profiles`; SettingsError naming `what`
// ("profile", "--back-to") and the profiles there are when there is none.
const Profile& ProfileNamed(const std::vector<Profile>& profiles, const std::string& name,
                            const std::string& what);

// `until` as a due time "YYYY-MM-DD HH:MM:SS" after `now`; `*tomorrow` set
// when "HH:MM" had passed today. SettingsError for any other form, a day
// that does not exist, or a time that has passed.
std::string DueTime(const std::string& until, const LocalTime& now, bool* tomorrow);

// Queues what `ask` asks for on `exchange`, with `profiles` the names it
// may use: "permit" is request code "66", "bar" code "67". A temporary
// change queues its way back in the same transaction, scheduled for its
// time (`clock` says when "now" is); a person's request cancels the way
// back of an earlier temporary change of the extension (store.h,
// EnqueueRequest). Throws SettingsError (settings.h) with `pbxhost
// request`'s words for anything it refuses, StoreError from the queue.
QueuedRequest QueueRequest(RequestQueue& queue, const std::string& exchange,
                           const std::vector<Profile>& profiles, const RequestAsk& ask,
                           Clock& clock);
// QueueRequest's checks that need no queue, with its words: all but
// whether the history of the extension can say where a temporary change
// goes back to.
void CheckRequestAsk(const std::vector<Profile>& profiles, const RequestAsk& ask, Clock& clock);
// A permit or bar of a category, of no known origin, queued now.
QueuedRequest QueueRequest(RequestQueue& queue, const std::string& exchange,
                           const std::string& action, const std::string& directory_number,
                           const std::string& category);

// "permit" for "66", "bar" for "67", else the code itself.
std::string RequestAction(const std::string& code);

// "profile open (category 5)", or "category 5" without a profile.
std::string ClassOfService(const Request& request);
// QueuedRequest::message for a request in the queue: "request #7 queued
// for exchange main: permit 201, profile open (category 5)".
std::string QueuedText(const Request& request);
// For a scheduled one: "request #8 scheduled for 2026-03-21 18:00:00: bar
// 201, profile local (category 3), the way back of request #7".
std::string ScheduledText(const Request& request);

}  // namespace pbxhost
