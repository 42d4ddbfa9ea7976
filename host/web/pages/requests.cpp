// /requests and /api/requests: the queue with state and outcome; a POST to
// either queues a permit or a bar for the settings' exchange.
#include "host/requests/requests.h"
#include "host/settings/settings.h"
#include "host/web/pages/pages.h"

namespace pbxhost::web {
namespace {

// What the queue form shows: the values sent, so a refused one can be put
// right.
struct QueueFields {
  std::string action = "permit";
  std::string number;
  std::string category;
};

std::string OutcomeText(const Request& r) {
  if (r.outcome == Outcome::kNone) return "";
  std::string text = OutcomeName(r.outcome);
  for (char& c : text) {
    if (c == '-') c = ' ';
  }
  return text;
}

Html QueueFormHtml(const Visitor& v, const QueueFields& fields) {
  if (!v.session) {
    return Element("p", Link("/login?next=/requests", "Log in") +
                            Html::Text(" to permit or bar an extension."));
  }
  Html select;
  for (const char* a : {"permit", "bar"}) {
    Attributes attributes = {{"value", a}};
    if (fields.action == a) attributes.push_back({"selected", ""});
    select += Element("option", attributes, Html::Text(a));
  }
  return Element("form",
                 {{"method", "post"}, {"action", "/requests"}, {"class", "filters"}, {"id", "queue"}},
                 Hidden("csrf", v.session->csrf) +
                     Element("label", Html::Text("Action") +
                                          Element("select", {{"name", "action"}}, select)) +
                     Field("Directory number", "number", fields.number, {{"size", "16"}}) +
                     Field("Category", "category", fields.category, {{"size", "8"}}) +
                     Button("Queue"));
}

// Newest first.
Html RequestsTable(const std::vector<Request>& requests) {
  std::vector<std::vector<Html>> rows;
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const Request& r = *it;
    rows.push_back({Html::Text(std::to_string(r.id)), Html::Text(RequestAction(r.code)),
                    Html::Text(r.directory_number), Html::Text(r.category), Html::Text(r.state),
                    Element("span", {{"class", "outcome"}}, Html::Text(OutcomeText(r))),
                    Html::Text(std::to_string(r.attempts)), Html::Text(r.queued_at),
                    Html::Text(r.finished_at), Html::Text(r.last_message)});
  }
  return Table({{"#", true},
                {"Action"},
                {"Number"},
                {"Category"},
                {"State"},
                {"Outcome"},
                {"Attempts", true},
                {"Queued"},
                {"Finished"},
                {"Last message", false, true}},
               rows, {{"id", "requests"}});
}

// The notice of the request that `?queued=ID` names, after the form's
// redirect.
Html QueuedNotice(const HttpRequest& req, const std::vector<Request>& requests) {
  const std::string queued = Param(req, "queued");
  Html notice;
  if (queued.empty()) return notice;
  for (const Request& r : requests) {
    if (std::to_string(r.id) == queued) {
      notice = Element("p", {{"class", "notice"}, {"id", "message"}}, Html::Text(QueuedText(r)));
    }
  }
  return notice;
}

void SendRequestsPage(Site& site, HttpResponse& res, const Visitor& v,
                      const std::vector<Request>& requests, const Html& message, int status,
                      const QueueFields& fields) {
  Frame frame = site.MakeFrame("Requests", "requests", v);
  frame.message = message;
  SendPage(res, frame, QueueFormHtml(v, fields) + RequestsTable(requests), status);
}

json RequestJson(const Request& r) {
  return {{"id", r.id},
          {"exchange", r.exchange},
          {"action", RequestAction(r.code)},
          {"code", r.code},
          {"directory_number", r.directory_number},
          {"category", r.category},
          {"attempts", r.attempts},
          {"state", r.state},
          {"result", r.result},
          {"outcome", r.outcome == Outcome::kNone ? "" : OutcomeName(r.outcome)},
          {"last_message", r.last_message},
          {"queued_at", r.queued_at},
          {"finished_at", r.finished_at}};
}

QueuedRequest Queue(Site& site, const QueueFields& fields) {
  return site.WithStore([&](Store& store) {
    return QueueRequest(store, site.options().exchange, fields.action, fields.number,
                        fields.category);
  });
}

}  // namespace

std::vector<Request> ReadRequests(Site& site) {
  return site.WithStore([](Store& store) { return store.ListRequests(""); });
}

json RequestsJson(const std::vector<Request>& requests) {
  json out = json::array();
  for (const Request& r : requests) out.push_back(RequestJson(r));
  return out;
}

void RequestsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const std::vector<Request> requests = ReadRequests(site);
  SendRequestsPage(site, res, v, requests, QueuedNotice(req, requests), 200, QueueFields{});
}

void RequestsApi(Site& site, const HttpRequest&, HttpResponse& res, const Visitor&) {
  SendJson(res, RequestsJson(ReadRequests(site)));
}

void QueueForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const QueueFields fields{Param(req, "action"), Param(req, "number"), Param(req, "category")};
  try {
    const QueuedRequest q = Queue(site, fields);
    // After a write, a redirect: reloading the page does not queue again.
    res.set_redirect("/requests?queued=" + std::to_string(q.id), 303);
  } catch (const SettingsError& e) {
    const Html message = Element("p", {{"class", "error"}, {"id", "message"}}, Html::Text(e.what()));
    SendRequestsPage(site, res, v, ReadRequests(site), message, 400, fields);
  }
}

void QueueApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  const json body = JsonBody(req);
  const QueuedRequest q = Queue(site, {JsonText(body, "action"), JsonText(body, "directory_number"),
                                       JsonText(body, "category")});
  SendJson(res, {{"id", q.id}, {"message", q.message}}, 201);
}

}  // namespace pbxhost::web
