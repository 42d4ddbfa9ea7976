// /audit and /api/audit: every request with who or what asked for it, why,
// what it asked, when it was queued and finished, and how it ended; beside
// it the account trail (logins, failures, logouts, account changes), also
// at /api/audit/accounts. For an admin only, even while reading is open.
#include "host/billing/billing.h"
#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {
namespace {

Html FilterForm(const RequestFilter& f, Language l) {
  // Sent with GET, so the filter stands in the page's address and ReadAudit finds it there. The
  // values come back into the fields from the filter read.
  return Element("form",
                 {{"method", "get"}, {"action", "/audit"}, {"class", "filters"}, {"id", "filters"}},
                 Field(Tr(l, Text::kFrom), "from", f.from, DateInput()) +
                     Field(Tr(l, Text::kTo), "to", f.to, DateInput()) +
                     Field(Tr(l, Text::kExchange), "exchange", f.exchange, {{"size", "12"}}) +
                     Button(Tr(l, Text::kShow)));
}

// RequestOutcomeText in the page's language: how a finished request
// ended, else its state.
std::string OutcomeShownOf(const Request& r, Language l) {
  // The outcome is looked at for a finished request alone. A state none of these lines knows is
  // shown as stored, so a new one stays visible until it gets its text.
  if (r.state == "finished") return OutcomeShown(l, r.outcome);
  if (r.state == "delivered") return Tr(l, Text::kStateInHand);
  if (r.state == "queued") return Tr(l, Text::kStateQueued);
  if (r.state == "scheduled") return Tr(l, Text::kStateScheduled);
  return r.state;
}

// RequestedByText in the page's language.
std::string RequestedByShown(const Request& r, Language l) {
  // Origins with a text of their own wrap the name in it; a revert's is shown as stored. Without a
  // default, kUnknown and a value outside the list both fall through to the last line.
  switch (r.origin) {
    case RequestOrigin::kCommandLine: return Tr(l, Text::kByCommandLine, {r.requested_by});
    case RequestOrigin::kConsole: return Tr(l, Text::kByConsole, {r.requested_by});
    case RequestOrigin::kRevert: return r.requested_by;
    case RequestOrigin::kRule: return Tr(l, Text::kByRule, {r.requested_by});
    case RequestOrigin::kBudget: return Tr(l, Text::kByBudget, {r.requested_by});
    case RequestOrigin::kSchedule: return Tr(l, Text::kBySchedule, {r.requested_by});
    case RequestOrigin::kUnknown: break;
  }
  // Left for requests of unknown origin: the name if there is one, else the words for not
  // recorded. The other origins show an empty name as it is.
  return r.requested_by.empty() ? Tr(l, Text::kNotRecorded) : r.requested_by;
}

// An event of the account trail in the page's language; one this console
// does not know as it is.
std::string EventShown(const std::string& event, Language l) {
  // The keys are the words as stored in the trail and have to match them letter for letter.
  // SaveLanguage in the account page, for one, records "account changed".
  return TrName(l, event,
                {{"login", Text::kEventLogin},
                 {"login failed", Text::kEventLoginFailed},
                 {"logout", Text::kEventLogout},
                 {"account added", Text::kEventAccountAdded},
                 {"account changed", Text::kEventAccountChanged},
                 {"account removed", Text::kEventAccountRemoved}});
}

// Newest first.
Html AuditTableHtml(const std::vector<Request>& requests, Language l) {
  std::vector<std::vector<Html>> rows;
  // Read from the back, which gives newest first if FindRequests returns the oldest first.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const Request& r = *it;
    std::string outcome = OutcomeShownOf(r, l);
    // A scheduled request has not been queued for work yet, so its state alone would not say when
    // it runs; the due time is added to the same cell.
    if (r.state == "scheduled") outcome += Tr(l, Text::kDueAt, {DateTimeShown(l, r.due_at)});
    rows.push_back({Html::Text(std::to_string(r.id)), Html::Text(r.exchange),
                    Html::Text(DateTimeShown(l, r.queued_at)), Html::Text(RequestedByShown(r, l)),
                    Html::Text(r.reason), Html::Text(RequestWhatShown(l, r)),
                    Html::Text(DateTimeShown(l, r.finished_at)),
                    Element("span", {{"class", "outcome"}}, Html::Text(outcome)),
                    Html::Text(r.last_message)});
  }
  // The columns stand in the order in which the cells are pushed above, nine of both. A cell added
  // or moved there needs its title added or moved here.
  return Table({{"#", true},
                {Tr(l, Text::kExchange)},
                {Tr(l, Text::kQueued)},
                {Tr(l, Text::kWho)},
                {Tr(l, Text::kWhy)},
                {Tr(l, Text::kWhat)},
                {Tr(l, Text::kFinished)},
                {Tr(l, Text::kOutcome)},
                {Tr(l, Text::kLastMessage), false, true}},
               rows, {{"id", "audit"}});
}

// Newest first.
Html AccountTrailHtml(const std::vector<AccountEvent>& events, Language l) {
  std::vector<std::vector<Html>> rows;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const AccountEvent& e = *it;
    // A failed login's detail is the login page's own text.
    const bool wrong = e.event == "login failed" && e.detail == Tr(Language::kEnglish, Text::kWrongLogin);
    rows.push_back({Html::Text(DateTimeShown(l, e.at)), Html::Text(e.account),
                    Element("span", {{"class", "event"}}, Html::Text(EventShown(e.event, l))),
                    Html::Text(e.address), Html::Text(e.by),
                    Html::Text(wrong ? Tr(l, Text::kWrongLogin) : e.detail)});
  }
  return Table({{Tr(l, Text::kWhen)},
                {Tr(l, Text::kAccount)},
                {Tr(l, Text::kEvent)},
                {Tr(l, Text::kAddress)},
                {Tr(l, Text::kBy)},
                {Tr(l, Text::kDetail), false, true}},
               rows, {{"id", "accounts"}});
}

json AccountTrailJson(const std::vector<AccountEvent>& events) {
  // Made an array from the start: with no events the answer is [], where a plain json value would
  // be null.
  json out = json::array();
  for (const AccountEvent& e : events) {
    // Events and times go out as stored, not in a reader's language, and in the order of the list,
    // unlike the page's table.
    out.push_back({{"id", e.id},           {"at", e.at},           {"account", e.account},
                   {"event", e.event},     {"address", e.address}, {"by", e.by},
                   {"detail", e.detail}});
  }
  return out;
}

std::string FilterQuery(const RequestFilter& f) {
  // Empty fields are left out, so a filter with nothing set adds no parameters, and the page then
  // writes its JSON links without a "?".
  QueryParams params;
  if (!f.from.empty()) params.emplace("from", f.from);
  if (!f.to.empty()) params.emplace("to", f.to);
  if (!f.exchange.empty()) params.emplace("exchange", f.exchange);
  return QueryText(params);
}

}  // namespace

AuditData ReadAudit(Site& site, const HttpRequest& req) {
  AuditData d;
  d.filter.from = Param(req, "from");
  d.filter.to = Param(req, "to");
  d.filter.exchange = Param(req, "exchange");
  // A CallFilter made for the check alone. It runs before either list is read, so that dates it
  // refuses do not reach the store.
  CallFilter dates;  // checked as the calls' dates are
  dates.from = d.filter.from;
  dates.to = d.filter.to;
  CheckCallFilter(dates);
  d.requests = site.WithReader([&](Store& store) { return store.FindRequests(d.filter); });
  // The account events take the dates but not the exchange: a filter for one exchange shortens the
  // requests and leaves the trail of the period whole.
  d.accounts = site.WithReader(
      [&](Store& store) { return store.FindAccountEvents(d.filter.from, d.filter.to); });
  return d;
}

void AuditPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const AuditData d = ReadAudit(site, req);
  const Language l = v.language;
  Frame frame = site.MakeFrame(Tr(l, Text::kMenuAudit), "audit", v);
  // Both JSON links carry the page's filter, and both APIs read it back through ReadAudit, so they
  // list what the page shows for the same query.
  const std::string query = FilterQuery(d.filter);
  SendPage(res, frame,
           FilterForm(d.filter, l) +
               Element("p", Html::Text(Tr(l, Text::kRequestCount, {std::to_string(d.requests.size())})) +
                                Link("/api/audit" + (query.empty() ? "" : "?" + query), "JSON")) +
               AuditTableHtml(d.requests, l) + Element("h2", Tr(l, Text::kAccounts)) +
               Element("p", Html::Text(Tr(l, Text::kAccountEventCount,
                                          {std::to_string(d.accounts.size())})) +
                                Link("/api/audit/accounts" + (query.empty() ? "" : "?" + query),
                                     "JSON")) +
               AccountTrailHtml(d.accounts, l));
}

void AuditApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  // ReadAudit fetches both lists; this answer uses the requests and drops the account events.
  SendJson(res, ListingJson(AuditListing(ReadAudit(site, req).requests)));
}

}  // namespace pbxhost::web

namespace pbxhost::web {

void AccountTrailApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  // The other half of ReadAudit's result, with the same date check and the same filter as the
  // page. As there, an exchange in the query does not narrow it.
  SendJson(res, AccountTrailJson(ReadAudit(site, req).accounts));
}

}  // namespace pbxhost::web
