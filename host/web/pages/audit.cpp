// /audit and /api/audit: every request with who or what asked for it, why,
// what it asked, when it was queued and finished, and how it ended; beside
// it the account trail (logins, failures, logouts, account changes), also
// at /api/audit/accounts. For an admin only, even while reading is open.
#include "host/billing/billing.h"
#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {
namespace {

Html FilterForm(const RequestFilter& f) {
  return Element("form",
                 {{"method", "get"}, {"action", "/audit"}, {"class", "filters"}, {"id", "filters"}},
                 Field("From", "from", f.from, DateInput()) + Field("To", "to", f.to, DateInput()) +
                     Field("Exchange", "exchange", f.exchange, {{"size", "12"}}) + Button("Show"));
}

// Newest first.
Html AuditTableHtml(const std::vector<Request>& requests) {
  std::vector<std::vector<Html>> rows;
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const Request& r = *it;
    std::string outcome = RequestOutcomeText(r);
    if (r.state == "scheduled") outcome += ", due " + r.due_at;
    rows.push_back({Html::Text(std::to_string(r.id)), Html::Text(r.exchange),
                    Html::Text(r.queued_at), Html::Text(RequestedByText(r)), Html::Text(r.reason),
                    Html::Text(RequestWhatText(r)), Html::Text(r.finished_at),
                    Element("span", {{"class", "outcome"}}, Html::Text(outcome)),
                    Html::Text(r.last_message)});
  }
  return Table({{"#", true},
                {"Exchange"},
                {"Queued"},
                {"Who"},
                {"Why"},
                {"What"},
                {"Finished"},
                {"Outcome"},
                {"Last message", false, true}},
               rows, {{"id", "audit"}});
}

// Newest first.
Html AccountTrailHtml(const std::vector<AccountEvent>& events) {
  std::vector<std::vector<Html>> rows;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const AccountEvent& e = *it;
    rows.push_back({Html::Text(e.at), Html::Text(e.account),
                    Element("span", {{"class", "event"}}, Html::Text(e.event)),
                    Html::Text(e.address), Html::Text(e.by), Html::Text(e.detail)});
  }
  return Table({{"When"}, {"Account"}, {"Event"}, {"Address"}, {"By"}, {"Detail", false, true}},
               rows, {{"id", "accounts"}});
}

json AccountTrailJson(const std::vector<AccountEvent>& events) {
  json out = json::array();
  for (const AccountEvent& e : events) {
    out.push_back({{"id", e.id},           {"at", e.at},           {"account", e.account},
                   {"event", e.event},     {"address", e.address}, {"by", e.by},
                   {"detail", e.detail}});
  }
  return out;
}

std::string FilterQuery(const RequestFilter& f) {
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
  CallFilter dates;  // checked as the calls' dates are
  dates.from = d.filter.from;
  dates.to = d.filter.to;
  CheckCallFilter(dates);
  d.requests = site.WithReader([&](Store& store) { return store.FindRequests(d.filter); });
  d.accounts = site.WithReader(
      [&](Store& store) { return store.FindAccountEvents(d.filter.from, d.filter.to); });
  return d;
}

void AuditPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const AuditData d = ReadAudit(site, req);
  Frame frame = site.MakeFrame("Audit", "audit", v);
  const std::string query = FilterQuery(d.filter);
  SendPage(res, frame,
           FilterForm(d.filter) +
               Element("p", Html::Text(std::to_string(d.requests.size()) + " requests ") +
                                Link("/api/audit" + (query.empty() ? "" : "?" + query), "JSON")) +
               AuditTableHtml(d.requests) + Element("h2", "Accounts") +
               Element("p", Html::Text(std::to_string(d.accounts.size()) +
                                       " logins, failures, logouts and account changes ") +
                                Link("/api/audit/accounts" + (query.empty() ? "" : "?" + query),
                                     "JSON")) +
               AccountTrailHtml(d.accounts));
}

void AuditApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  SendJson(res, ListingJson(AuditListing(ReadAudit(site, req).requests)));
}

}  // namespace pbxhost::web

namespace pbxhost::web {

void AccountTrailApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  SendJson(res, AccountTrailJson(ReadAudit(site, req).accounts));
}

}  // namespace pbxhost::web
