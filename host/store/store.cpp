/*
 * Gives the store interface its engine-independent parts: the names of its enums, the choice of
 * engine, and default methods built on the virtual ones. The name tables are read both ways, by
 * index to print a value and by search to parse one. The queue and archive helpers reduce to one
 * virtual call each. The batch writers call the single-entry writes one after another and merge
 * their results into one status.
 */
#include "host/store/store.h"

#include <iterator>

#include "host/store/pg_store.h"
#include "host/store/pg_uri.h"
#include "host/store/sqlite_store.h"

namespace pbxhost {
namespace {

// Each table follows its enum's declaration order, since the enumerator's number is the index; a
// value added to the enum needs its name at the same position here.
constexpr const char* kFateNames[] = {"stored",  "internal", "incoming", "wrong-date",
                                      "short",   "partial",  "unknown"};
// The empty first name belongs to kNone, so parsing "" yields kNone rather than nullopt.
constexpr const char* kOutcomeNames[] = {"",         "executed",     "refused",  "given-up",
                                         "not-sent", "unknown-code", "cancelled"};
constexpr const char* kOriginNames[] = {"",       "command-line", "console", "revert",
                                       "rule",   "budget",       "schedule"};

// N is deduced from the table, so the search covers exactly its entries. The match is exact and
// case-sensitive: "short" is found at index 4 and becomes LineFate::kShort.
template <typename Enum, size_t N>
std::optional<Enum> ParseName(const char* const (&names)[N], const std::string& name) {
  for (size_t i = 0; i < N; ++i) {
    if (name == names[i]) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

const char* LineFateName(LineFate fate) { return kFateNames[static_cast<int>(fate)]; }

std::optional<LineFate> ParseLineFate(const std::string& name) {
  return ParseName<LineFate>(kFateNames, name);
}

const char* OutcomeName(Outcome outcome) { return kOutcomeNames[static_cast<int>(outcome)]; }

std::optional<Outcome> ParseOutcome(const std::string& name) {
  return ParseName<Outcome>(kOutcomeNames, name);
}

const char* RequestOriginName(RequestOrigin origin) {
  return kOriginNames[static_cast<int>(origin)];
}

std::optional<RequestOrigin> ParseRequestOrigin(const std::string& name) {
  return ParseName<RequestOrigin>(kOriginNames, name);
}

bool ByAPerson(RequestOrigin origin) {
  return origin == RequestOrigin::kCommandLine || origin == RequestOrigin::kConsole;
}

std::optional<ArchivedMonth> BillingArchive::FindArchivedMonth(const std::string& month) {
  for (ArchivedMonth& m : ArchivedMonths()) {
    // The vector is a temporary that lives until the loop ends, so its element can be moved out.
    if (m.month == month) return std::move(m);
  }
  return std::nullopt;
}

std::int64_t RequestQueue::Enqueue(const std::string& exchange, const std::string& code,
                                   const std::string& directory_number,
                                   const std::string& category) {
  NewRequest r;
  r.exchange = exchange;
  r.code = code;
  r.directory_number = directory_number;
  r.category = category;
  // The origin stays kUnknown, which ByAPerson does not count as a person, and no revert is
  // scheduled.
  return EnqueueRequest(r, nullptr).id;
}

std::vector<Request> RequestQueue::ListRequests(const std::string& exchange) {
  RequestFilter filter;
  filter.exchange = exchange;
  return FindRequests(filter);
}

const char* AlertChannelName(AlertChannel channel) {
  return channel == AlertChannel::kEmail ? "email" : "webhook";
}

const char* DeliveryResultName(DeliveryResult result) {
  switch (result) {
    case DeliveryResult::kDone: return "done";
    case DeliveryResult::kUnchanged: return "unchanged";
    case DeliveryResult::kLeaseLost: return "lease lost";
    case DeliveryResult::kFailed: return "failed";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn about an
  // unhandled enumerator.
  return "?";
}

std::unique_ptr<Store> OpenStore(const std::string& database, const OpenOptions& options) {
  if (IsPgUri(database)) return OpenPgStore(database, options);
  return std::make_unique<SqliteStore>(database, options);
}

std::vector<std::string> DatabaseFiles(const std::string& database) {
  if (IsPgUri(database)) return {};
  return SqliteStore::Files(database);
}

}  // namespace pbxhost

namespace pbxhost {

WriteResult BillingWriter::AddLines(const std::vector<RecordLine>& lines, const RecordLine* line,
                                    const CallRecord* call) {
  bool added = false;
  for (const RecordLine& l : lines) {
    const WriteResult r = AddLine(l);
    // Lines written before the failure stay written; a retry gets kDuplicate for them and goes on.
    if (!r.ok()) return r;
    added = added || r.status == WriteStatus::kOk;
  }
  WriteResult r{WriteStatus::kDuplicate, ""};
  if (line != nullptr && call != nullptr) {
    r = AddLineAndCall(*line, *call);
  } else if (call != nullptr) {
    r = AddCall(*call);
  } else if (line != nullptr) {
    r = AddLine(*line);
  }
  if (!r.ok()) return r;
  // One new line makes the whole call kOk, even when the final line and call were duplicates.
  if (added) r.status = WriteStatus::kOk;
  return r;
}

WriteResult BillingWriter::AddBatch(const std::vector<BillingEntry>& entries,
                                    std::vector<bool>* new_calls) {
  // Cleared before the first write, so entries not reached after a failure read false.
  if (new_calls != nullptr) new_calls->assign(entries.size(), false);
  bool added = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const BillingEntry& e = entries[i];
    // An entry with neither line nor call keeps this status and counts as nothing new.
    WriteResult r{WriteStatus::kDuplicate, ""};
    if (e.has_line && e.has_call) {
      r = AddLineAndCall(e.line, e.call);
    } else if (e.has_call) {
      r = AddCall(e.call);
    } else if (e.has_line) {
      r = AddLine(e.line);
    }
    if (!r.ok()) return r;
    added = added || r.status == WriteStatus::kOk;
    // A line and a call written together: the call is new when the pair was.
    if (new_calls != nullptr && e.has_call) (*new_calls)[i] = r.status == WriteStatus::kOk;
  }
  return {added ? WriteStatus::kOk : WriteStatus::kDuplicate, ""};
}

}  // namespace pbxhost
