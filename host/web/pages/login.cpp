// /login and /api/login, /logout and /api/logout.
#include <algorithm>

#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {
namespace {

// Where to go after the login: only a path of this console, never
// "//elsewhere" or "http:...", and nothing that could end the Location
// header's line.
std::string SafeNext(const std::string& next) {
  const bool control = std::any_of(next.begin(), next.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (next.empty() || next[0] != '/' || control ||
      (next.size() > 1 && (next[1] == '/' || next[1] == '\\'))) {
    return "/calls";
  }
  return next;
}

// The same words for every name, with an account or without.
std::string WaitText(HttpResponse& res, long long seconds, Language l = Language::kEnglish) {
  res.set_header("Retry-After", std::to_string(seconds));
  return Tr(l, Text::kTooManyLogins, {std::to_string(seconds)});
}

void StartSession(HttpResponse& res, const std::string& token) {
  res.set_header("Set-Cookie", CookieHeader(kSessionCookie, token, "/"));
}

// Each attempt checked in the account trail: the same entry for a name
// with an account and one without. An attempt the back-off refuses is
// not written: it costs nothing, and a flood of them must not fill the
// database (the checked ones are as few as the back-off lets through).
void RecordLogin(Site& site, const HttpRequest& req, const std::string& user,
                 const LoginCheck& check) {
  if (check.retry_after > 0) return;
  if (!check.credential) {
    site.RecordAccount(req, user, "login failed", "", Tr(Language::kEnglish, Text::kWrongLogin));
  } else {
    site.RecordAccount(req, user, "login", user);
  }
}

void EndSession(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  if (v.session) site.RecordAccount(req, v.session->user, "logout", v.session->user);
  site.sessions().Remove(v.token);
  res.set_header("Set-Cookie", CookieHeader(kSessionCookie, "", "/", true));
}

}  // namespace

void ShowLogin(Site& site, const HttpRequest& req, HttpResponse& res, const std::string& error,
               int status) {
  // The login form's own CSRF token, matched against a cookie, so a page
  // elsewhere cannot log a browser in to an account of its choosing.
  const std::string token = RandomToken();
  res.set_header("Set-Cookie", CookieHeader(kLoginCookie, token, "/login"));
  Frame frame;
  frame.language = RequestLanguage(req);
  const Language l = frame.language;
  frame.title = Tr(l, Text::kLogIn);
  if (!error.empty()) frame.message = Element("p", {{"class", "error"}}, Html::Text(error));
  Html content;
  if (!site.HasAccounts()) {
    content += Element("p", {{"class", "error"}, {"id", "no-account"}},
                       Html::Text(Tr(l, Text::kNoAccountYet)));
  }
  // A page that asked for a login returns to itself, query and all.
  std::string next = req.path == "/login" ? Param(req, "next") : req.path;
  if (req.path != "/login" && !req.params.empty()) next += "?" + QueryText(req.params);
  content += Element("form", {{"method", "post"}, {"action", "/login"}, {"class", "filters"}},
                     Hidden("csrf", token) + Hidden("next", next) +
                         Field(Tr(l, Text::kUser), "user", "", {{"autocomplete", "username"}}) +
                         Field(Tr(l, Text::kPassword), "password", "",
                               {{"type", "password"}, {"autocomplete", "current-password"}}) +
                         Button(Tr(l, Text::kLogIn)));
  SendPage(res, frame, content, status);
}

void LoginPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  ShowLogin(site, req, res, "", 200);
}

void LoginForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  const Language l = RequestLanguage(req);
  if (!SameSecret(Param(req, "csrf"), Cookie(req, kLoginCookie))) {
    return ShowLogin(site, req, res, Tr(l, Text::kLoginOutOfDate), 403);
  }
  if (!site.HasAccounts()) return ShowLogin(site, req, res, "", 401);
  const std::string user = Param(req, "user");
  const LoginCheck check = site.CheckLogin(req, user, Param(req, "password"));
  RecordLogin(site, req, user, check);
  if (check.retry_after > 0) {
    return ShowLogin(site, req, res, WaitText(res, check.retry_after, l), 429);
  }
  if (!check.credential) return ShowLogin(site, req, res, Tr(l, Text::kWrongLogin), 401);
  StartSession(res, site.sessions().Create(user, *check.credential));
  res.set_redirect(SafeNext(Param(req, "next")), 303);
}

void LogoutForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  EndSession(site, req, res, v);
  res.set_redirect("/login", 303);
}

void LoginApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  const json body = JsonBody(req);
  if (!site.HasAccounts()) throw Refusal{401, NoAccountText()};
  const std::string user = JsonText(body, "user");
  const LoginCheck check = site.CheckLogin(req, user, JsonText(body, "password"));
  RecordLogin(site, req, user, check);
  if (check.retry_after > 0) throw Refusal{429, WaitText(res, check.retry_after)};
  if (!check.credential) throw Refusal{401, "wrong user name or password"};
  const std::string token = site.sessions().Create(user, *check.credential);
  StartSession(res, token);
  SendJson(res, {{"user", user}, {"csrf", site.sessions().Find(token)->csrf}});
}

void LogoutApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  EndSession(site, req, res, v);
  SendJson(res, {{"logged_out", true}});
}

}  // namespace pbxhost::web
