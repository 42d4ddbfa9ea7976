// /alerts and /api/alerts: the alert outbox's open alerts (all of them
// with all=1), where their delivery stands, and a POST to either that
// acknowledges one as the session's account (the words of `pbxhost alerts
// ack`).
#include <cerrno>
#include <cstdlib>

#include "host/billing/billing.h"
#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {
namespace {

// Newest first; an open alert has its button for a visitor who may write.
Html AlertsTableHtml(const std::vector<Alert>& alerts, const Visitor& v) {
  const Language l = v.language;
  std::vector<std::vector<Html>> rows;
  // Walked from the back: newest first holds as long as the store lists the oldest first.
  for (auto it = alerts.rbegin(); it != alerts.rend(); ++it) {
    const Alert& a = *it;
    Html state = Html::Text(a.open() ? Tr(l, Text::kOpen)
                                     : Tr(l, Text::kAcknowledgedBy,
                                          {DateTimeShown(l, a.acknowledged_at), a.acknowledged_by}));
    // The button replaces the word for an open alert when there is a session. Without one there is
    // neither a csrf value to send nor a name to acknowledge by, so the plain state stays.
    if (a.open() && v.session) {
      state = Element("form", {{"method", "post"}, {"action", "/alerts"}},
                      Hidden("csrf", v.session->csrf) + Hidden("id", std::to_string(a.id)) +
                          Button(Tr(l, Text::kAcknowledge)));
    }
    rows.push_back({Html::Text(std::to_string(a.id)), Html::Text(DateTimeShown(l, a.created_at)),
                    Html::Text(a.exchange), Html::Text(a.kind), Html::Text(a.subject),
                    Html::Text(a.body), Html::Text(AlertDeliveryText(a)), state});
  }
  return Table({{"#", true},
                {Tr(l, Text::kRaised)},
                {Tr(l, Text::kExchange)},
                {Tr(l, Text::kKind)},
                {Tr(l, Text::kSubject), false, true},
                {Tr(l, Text::kText), false, true},
                {Tr(l, Text::kDelivery), false, true},
                {Tr(l, Text::kAcknowledged)}},
               rows, {{"id", "alerts"}});
}

// What acknowledging `id` came to: the alert as it is now, or the refusal.
Alert Acknowledge(Site& site, long long id, const Visitor& v) {
  // The change and the reading back run inside one WithStore call, so the answer shows the alert
  // as stored after the attempt, with its time and name.
  return site.WithStore([&](Store& store) {
    const bool done = store.AcknowledgeAlert(id, v.session->user);
    const std::optional<Alert> alert = store.GetAlert(id);
    // Tested before `done`, because the refusal below reads the alert's fields. A number with no
    // alert is a 404, one acknowledged earlier a 409.
    if (!alert) throw Refusal{404, Text::kNoAlert, {std::to_string(id)}};
    if (!done) {
      // Copies, since the Refusal outlives `alert` and its function is called later with the
      // reader's language. The English text keeps the stored time as it is; the function formats
      // it for the language asked for.
      const std::string number = std::to_string(id), at = alert->acknowledged_at,
                        by = alert->acknowledged_by;
      throw Refusal{409, Tr(Language::kEnglish, Text::kAlertAcknowledgedAlready, {number, at, by}),
                    [number, at, by](Language l) {
                      return Tr(l, Text::kAlertAcknowledgedAlready, {number, DateTimeShown(l, at), by});
                    }};
    }
    return *alert;
  });
}

long long IdOf(const std::string& text) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise refuse a good number.
  errno = 0;
  const long long id = std::strtoll(text.c_str(), &end, 10);
  // The whole text has to be the number: "12abc" stops at the "a" and is refused, as are "0", "-3"
  // and "9223372036854775808", which is one past the largest long long and sets errno.
  if (text.empty() || *end != '\0' || errno != 0 || id <= 0) {
    throw Refusal{400, Text::kAlertIdMustBe, {}};
  }
  return id;
}

}  // namespace

std::vector<Alert> ReadAlerts(Site& site, const HttpRequest& req) {
  const bool all = Param(req, "all") == "1";
  // The store's argument means open alerts alone, hence the negation: all=1 passes false.
  return site.WithStore([&](Store& store) { return store.ListAlerts(!all); });
}

void AlertsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  // The same test as in ReadAlerts, repeated for the wording and the links. If the two differed,
  // the count would be labelled as open alerts while covering others.
  const bool all = Param(req, "all") == "1";
  const std::vector<Alert> alerts = ReadAlerts(site, req);
  const Language l = v.language;
  Frame frame = site.MakeFrame(Tr(l, Text::kMenuAlerts), "alerts", v);
  if (Param(req, "done") == "acknowledged") {
    frame.message = Element("p", {{"class", "done"}, {"id", "message"}},
                            Html::Text(Tr(l, Text::kAlertAcknowledged, {Param(req, "id")})));
  }
  // The first link switches to the other view, the JSON link keeps the present one: with all=1
  // they lead to /alerts and /api/alerts?all=1.
  const Html summary = Element(
      "p", {{"id", "summary"}},
      Html::Text(Tr(l, all ? Text::kAlertCount : Text::kOpenAlertCount,
                    {std::to_string(alerts.size())})) +
          Link(all ? "/alerts" : "/alerts?all=1", Tr(l, all ? Text::kOnlyOpen : Text::kAllOfThem)) +
          Html::Text(" ") + Link(all ? "/api/alerts?all=1" : "/api/alerts", "JSON"));
  SendPage(res, frame, summary + AlertsTableHtml(alerts, v));
}

void AlertsApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  // Handed on in the store's order; the turning round to newest first belongs to the page's table.
  SendJson(res, ListingJson(AlertListing(ReadAlerts(site, req))));
}

void AlertAckForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  // IdOf and Acknowledge both leave by a Refusal, so the redirect with its "acknowledged" message
  // is sent after a success alone.
  const Alert a = Acknowledge(site, IdOf(Param(req, "id")), v);
  // After a write, a redirect: reloading the page does not send it again.
  res.set_redirect("/alerts?" + QueryText({{"done", "acknowledged"}, {"id", std::to_string(a.id)}}),
                   303);
}

void AlertAckApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const json body = JsonBody(req);
  const auto id = body.find("id");
  // A number in quotes ("12") or with a fraction (12.0) is no integer to the JSON library and is
  // refused. The form's text goes through IdOf instead.
  if (id == body.end() || !id->is_number_integer()) throw Refusal{400, "id must be an alert's number"};
  const Alert a = Acknowledge(site, id->get<long long>(), v);
  SendJson(res, {{"id", a.id}, {"acknowledged_at", a.acknowledged_at},
                 {"acknowledged_by", a.acknowledged_by}});
}

}  // namespace pbxhost::web
