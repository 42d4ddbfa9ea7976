// /requests and /api/requests: the queue with state and outcome; a POST to
// either queues a permit or a bar for the settings' exchange.
#include <algorithm>

#include "host/requests/requests.h"
#include "host/settings/settings.h"
#include "host/web/pages/pages.h"

namespace pbxhost::web {
namespace {

// What the queue form shows: the values sent, so a refused one can be put
// right.
struct QueueFields {
  // This default serves the fresh form of RequestsPage. QueueForm and QueueApi set all five
  // fields, so what was sent replaces it.
  std::string action = "permit";
  std::string number;
  std::string profile;
  std::string category;
  std::string reason;
};

// A request's state, and its action, as the page says them.
std::string StateShown(const Request& r, Language l) {
  // Only a scheduled request has its due time in the text. A state not listed here is shown as
  // stored, so a new one appears untranslated instead of blank.
  if (r.state == "scheduled") return Tr(l, Text::kScheduledFor, {DateTimeShown(l, r.due_at)});
  if (r.state == "queued") return Tr(l, Text::kStateQueued);
  if (r.state == "delivered") return Tr(l, Text::kStateDelivered);
  if (r.state == "finished") return Tr(l, Text::kStateFinished);
  return r.state;
}

std::string ClassShown(Language l, const Request& r) {
  // The profile may be empty, in a request made by category alone; the category is shown in both
  // cases.
  if (r.profile.empty()) return Tr(l, Text::kClassCategory, {r.category});
  return Tr(l, Text::kClassProfile, {r.profile, r.category});
}

}  // namespace

std::string OutcomeShown(Language l, Outcome outcome) {
  // There is no default branch, so a compiler that checks switches can point out an outcome added
  // to the enumeration but not worded here. The return after it gives such a value its
  // untranslated name.
  switch (outcome) {
    case Outcome::kNone: return "";
    case Outcome::kExecuted: return Tr(l, Text::kOutcomeExecuted);
    case Outcome::kRefused: return Tr(l, Text::kOutcomeRefused);
    case Outcome::kGivenUp: return Tr(l, Text::kOutcomeGivenUp);
    case Outcome::kNotSent: return Tr(l, Text::kOutcomeNotSent);
    case Outcome::kUnknownCode: return Tr(l, Text::kOutcomeUnknownCode);
    case Outcome::kCancelled: return Tr(l, Text::kOutcomeCancelled);
  }
  return OutcomeName(outcome);
}

std::string ActionShown(Language l, const std::string& code) {
  // The stored code is first turned into its action word, and only the two words the form offers
  // have a translation.
  const std::string action = RequestAction(code);
  if (action == "permit") return Tr(l, Text::kPermit);
  if (action == "bar") return Tr(l, Text::kBar);
  return action;
}

std::string RequestWhatShown(Language l, const Request& r) {
  // ClassShown has to be defined above this point; that is why the unnamed namespace is closed
  // after it and opened again below.
  return Tr(l, Text::kRequestWhat, {ActionShown(l, r.code), r.directory_number, ClassShown(l, r)});
}

namespace {

// The profiles to choose from, or the category itself when there are none.
Html ClassOfServiceField(const std::vector<Profile>& profiles, const QueueFields& fields,
                         Language l) {
  // The form sends either `category` or `profile`, never both: without configured profiles it is a
  // free text field, otherwise the list. QueueForm reads both names, and the one not on the form
  // comes in empty.
  if (profiles.empty()) {
    return Field(Tr(l, Text::kCategory), "category", fields.category, {{"size", "8"}});
  }
  Html options;
  for (const Profile& p : profiles) {
    Attributes attributes = {{"value", p.name}};
    // Marks the profile of a refused request again. On a fresh form none is marked, and a browser
    // then shows the first of the list.
    if (fields.profile == p.name) attributes.push_back({"selected", ""});
    options += Element("option", attributes, Html::Text(p.name + " (" + p.category + ")"));
  }
  return Element("label", Html::Text(Tr(l, Text::kProfile)) +
                              Element("select", {{"name", "profile"}}, options));
}

Html QueueFormHtml(const Visitor& v, const std::vector<Profile>& profiles,
                   const QueueFields& fields) {
  const Language l = v.language;
  // Besides offering the login, this return guards the form below, which reads the session's CSRF
  // token and must not be reached without a session.
  if (!v.session) {
    return Element("p", Link("/login?next=/requests", Tr(l, Text::kLogIn)) +
                            Html::Text(Tr(l, Text::kToPermitOrBar)));
  }
  Html select;
  for (const auto& [a, text] : {std::pair{"permit", Text::kPermit}, std::pair{"bar", Text::kBar}}) {
    Attributes attributes = {{"value", a}};
    // Compares the text, since fields.action is a std::string; the codes "permit" and "bar" are
    // sent as they are, and only their labels are translated.
    if (fields.action == a) attributes.push_back({"selected", ""});
    select += Element("option", attributes, Html::Text(Tr(l, text)));
  }
  return Element("form",
                 {{"method", "post"}, {"action", "/requests"}, {"class", "filters"}, {"id", "queue"}},
                 Hidden("csrf", v.session->csrf) +
                     Element("label", Html::Text(Tr(l, Text::kAction)) +
                                          Element("select", {{"name", "action"}}, select)) +
                     Field(Tr(l, Text::kDirectoryNumber), "number", fields.number, {{"size", "16"}}) +
                     ClassOfServiceField(profiles, fields, l) +
                     Field(Tr(l, Text::kReason), "reason", fields.reason,
                           {{"size", "30"}, {"maxlength", std::to_string(kReasonLength)}}) +
                     Button(Tr(l, Text::kQueue)));
}

// Newest first.
Html RequestsTable(const std::vector<Request>& requests, Language l) {
  std::vector<std::vector<Html>> rows;
  // ReadRequests gives the oldest first, so walking backwards is all the sorting needed. Each row
  // has eleven cells in the order of the headings below; a column added to one must be added to
  // the other.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const Request& r = *it;
    rows.push_back({Html::Text(std::to_string(r.id)), Html::Text(ActionShown(l, r.code)),
                    Html::Text(r.directory_number), Html::Text(r.profile),
                    Html::Text(r.category), Html::Text(StateShown(r, l)),
                    Element("span", {{"class", "outcome"}}, Html::Text(OutcomeShown(l, r.outcome))),
                    Html::Text(std::to_string(r.attempts)), Html::Text(DateTimeShown(l, r.queued_at)),
                    Html::Text(DateTimeShown(l, r.finished_at)), Html::Text(r.last_message)});
  }
  return Table({{"#", true},
                {Tr(l, Text::kAction)},
                {Tr(l, Text::kNumber)},
                {Tr(l, Text::kProfile)},
                {Tr(l, Text::kCategory)},
                {Tr(l, Text::kState)},
                {Tr(l, Text::kOutcome)},
                {Tr(l, Text::kAttempts), true},
                {Tr(l, Text::kQueued)},
                {Tr(l, Text::kFinished)},
                {Tr(l, Text::kLastMessage), false, true}},
               rows, {{"id", "requests"}});
}

// The notice of the request that `?queued=ID` names, after the form's
// redirect: the request, and the way back of an earlier temporary change
// it cancelled.
Html QueuedNotice(const HttpRequest& req, const std::vector<Request>& requests, Language l) {
  // Looks the ID up in the list the page has already read. A manager's list is cut to its
  // departments, so the ID of someone else's request finds nothing. The value of the query is only
  // compared, never shown: the notice is made of the requests' own fields.
  const std::string queued = Param(req, "queued");
  if (queued.empty()) return Html();
  std::string text;
  // The space at the end matters: for queued=1 the text ends in "#1 ", which does not match a
  // message about request #12. The wording has to be the one stored in last_message, in English
  // whatever the page's language.
  const std::string by = "cancelled: request #" + queued + " ";
  for (const Request& r : requests) {
    if (std::to_string(r.id) == queued) {
      // QueuedText, in the page's language.
      text = Tr(l, Text::kRequestQueuedNotice,
                {std::to_string(r.id), r.exchange, ActionShown(l, r.code), r.directory_number,
                 ClassShown(l, r)}) +
             text;
    }
    // rfind with position 0 tests only the start of the message, so the words further on in some
    // other message do not count.
    if (r.outcome == Outcome::kCancelled && r.last_message.rfind(by, 0) == 0) {
      text += Tr(l, Text::kWayBackCancelled,
                 {std::to_string(r.id), std::to_string(r.revert_of), DateTimeShown(l, r.due_at)});
    }
  }
  if (text.empty()) return Html();
  return Element("p", {{"class", "notice"}, {"id", "message"}}, Html::Text(text));
}

void SendRequestsPage(Site& site, HttpResponse& res, const Visitor& v,
                      const std::vector<Request>& requests, const Html& message, int status,
                      const QueueFields& fields) {
  // Shared by the plain page and the refused form, which differ in message, status and the fields
  // filled in.
  Frame frame = site.MakeFrame(Tr(v.language, Text::kMenuRequests), "requests", v);
  frame.message = message;
  SendPage(res, frame,
           QueueFormHtml(v, site.options().profiles, fields) + RequestsTable(requests, v.language),
           status);
}

json RequestJson(const Request& r) {
  // Gives the stored values untranslated: the state and action words, the code beside its action,
  // and times as kept. "outcome" is an empty string while the request has none, so the key is
  // present in every object.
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
          {"finished_at", r.finished_at},
          {"profile", r.profile},
          {"due_at", r.due_at}};
}

// The department of `extension`'s entry: `exchange`'s own, else the
// shared one; "" none.
std::string DepartmentOf(const std::vector<DirectoryEntry>& directory, const std::string& exchange,
                         const std::string& extension) {
  // The exchange's own entry wins wherever it stands in the list, so a shared one is only
  // remembered until the end. With "Sales" in the shared entry of 201 and "Support" in the
  // exchange's own, the answer is "Support". An own entry without a department also ends the
  // search: "" is returned and the shared entry is not consulted.
  const DirectoryEntry* shared = nullptr;
  for (const DirectoryEntry& e : directory) {
    if (e.extension != extension) continue;
    if (e.exchange == exchange) return e.department;
    if (e.exchange.empty()) shared = &e;
  }
  return shared != nullptr ? shared->department : "";
}

bool OneOf(const std::string& department, const std::vector<std::string>& departments) {
  // An empty department belongs to nobody, even if the list held an empty name. Extensions without
  // an entry or a department are therefore outside every manager's scope.
  return !department.empty() &&
         std::find(departments.begin(), departments.end(), department) != departments.end();
}

// Why `pbxhost request`'s checks refused a request, in the page's language
// where the check is one the page knows.
std::string RefusedShown(Language l, const SettingsError& e) {
  // The cast gives null for a SettingsError that is not a RequestError; such an error, and all of
  // them in English, keep their own text. The others are worded by the check that failed, with the
  // values it carries.
  const auto* checked = dynamic_cast<const RequestError*>(&e);
  if (l == Language::kEnglish || checked == nullptr) return e.what();
  switch (checked->check()) {
    case RequestCheck::kAction: return Tr(l, Text::kRequestActionMustBe, checked->values());
    case RequestCheck::kDirectoryNumber: return Tr(l, Text::kRequestNumberMustBe, checked->values());
    case RequestCheck::kProfileAndCategory: return Tr(l, Text::kRequestProfileAndCategory);
    case RequestCheck::kNoClass: return Tr(l, Text::kRequestNoClass);
    case RequestCheck::kReason: return Tr(l, Text::kRequestReasonTooLong, checked->values());
    case RequestCheck::kOther: break;
  }
  return e.what();
}

// As the visitor's account, with `pbxhost request`'s checks and words; a
// manager's only for an extension of its departments.
QueuedRequest Queue(Site& site, const Visitor& v, const QueueFields& fields) {
  // A visitor without a scope skips this check. For a manager it comes before QueueRequest, so
  // nothing is queued for a foreign extension; it also comes before the checks of the number
  // itself, so a mistyped number missing from the directory is answered with 403 and not with the
  // text about its form.
  if (const auto scope = site.Scope(v)) {
    const std::string department = site.WithStore([&](Store& store) {
      // The settings' exchange decides the department here, because that is the exchange the
      // request will be queued for.
      return DepartmentOf(store.ListDirectory(), site.options().exchange, fields.number);
    });
    if (!OneOf(department, *scope)) {
      throw Refusal{403, Text::kNotYourDepartment, {fields.number}};
    }
  }
  RequestAsk ask;
  ask.action = fields.action;
  ask.directory_number = fields.number;
  ask.profile = fields.profile;
  ask.category = fields.category;
  ask.origin = RequestOrigin::kConsole;
  // The account comes from the session and not from the fields sent, so a request cannot name
  // another one.
  ask.requested_by = v.session ? v.session->user : "";
  ask.reason = fields.reason;
  return site.WithStore([&](Store& store) {
    return QueueRequest(store, site.options().exchange, site.options().profiles, ask,
                        site.clock());
  });
}

}  // namespace

std::vector<Request> ReadRequests(Site& site, const Visitor& v) {
  const auto scope = site.Scope(v);
  return site.WithReader([&](Store& store) {
    std::vector<Request> requests = store.ListRequests("");
    if (scope) {
      // Read once, in the same reader as the requests, and used for all of them.
      const std::vector<DirectoryEntry> directory = store.ListDirectory();
      std::erase_if(requests, [&](const Request& r) {
        // Looks up each request on its own exchange, since the same extension may belong to
        // different departments on two exchanges.
        return !OneOf(DepartmentOf(directory, r.exchange, r.directory_number), *scope);
      });
    }
    return requests;
  });
}

json RequestsJson(const std::vector<Request>& requests) {
  // Starts as an array so that an empty queue is sent as [] and not as null.
  json out = json::array();
  for (const Request& r : requests) out.push_back(RequestJson(r));
  return out;
}

void RequestsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const std::vector<Request> requests = ReadRequests(site, v);
  // The notice and the table are made from one reading of the requests, so a request named in the
  // notice is also a row of the table.
  SendRequestsPage(site, res, v, requests, QueuedNotice(req, requests, v.language), 200, QueueFields{});
}

void RequestsApi(Site& site, const HttpRequest&, HttpResponse& res, const Visitor& v) {
  SendJson(res, RequestsJson(ReadRequests(site, v)));
}

void QueueForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  // The values go in by position, in the order QueueFields declares them. All five are strings, so
  // a changed order would still compile and put them in the wrong fields, here and in QueueApi.
  const QueueFields fields{Param(req, "action"), Param(req, "number"), Param(req, "profile"),
                           Param(req, "category"), Param(req, "reason")};
  try {
    const QueuedRequest q = Queue(site, v, fields);
    // After a write, a redirect: reloading the page does not queue again.
    res.set_redirect("/requests?queued=" + std::to_string(q.id), 303);
  } catch (const SettingsError& e) {
    const Html message = Element("p", {{"class", "error"}, {"id", "message"}},
                                 Html::Text(RefusedShown(v.language, e)));
    // The page is sent as the answer to the POST itself, with status 400, the sent values back in
    // the form and the requests read anew.
    SendRequestsPage(site, res, v, ReadRequests(site, v), message, 400, fields);
  }
}

void QueueApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  // The body calls the number "directory_number", where the form's field is "number". Nothing is
  // caught here: a SettingsError from the checks goes on to console.cpp, which makes it a 400.
  const json body = JsonBody(req);
  const QueuedRequest q =
      Queue(site, v,
            {JsonText(body, "action"), JsonText(body, "directory_number"),
             JsonText(body, "profile"), JsonText(body, "category"), JsonText(body, "reason")});
  SendJson(res, {{"id", q.id}, {"message", q.message}}, 201);
}

}  // namespace pbxhost::web
