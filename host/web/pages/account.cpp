// /account and /api/account: the signed-in account's own page, its name
// and role, and the console's language it reads (its choice, or the
// browser's); a POST to either saves the choice in the accounts file.
#include "host/web/pages/pages.h"

namespace pbxhost::web {
namespace {

// "en", "hr" or "" (the browser's) into the account's choice; Refusal 400
// for anything else.
std::optional<Language> ChosenLanguage(const std::string& code) {
  // Both spellings of the browser's choice, "" and the "browser" that LanguageForm posts, return
  // before ParseLanguage is asked. No language is thus a valid answer here, and a code
  // ParseLanguage does not take has to leave by the Refusal to be told apart from it.
  if (code.empty() || code == "browser") return std::nullopt;
  const std::optional<Language> language = ParseLanguage(code);
  if (!language) {
    throw Refusal{400, Text::kLanguageMustBe, {kLanguageChoices}};
  }
  return language;
}

// Form and JSON API both save through here. The session is read unchecked, so the caller must
// bring a visitor who has one. The account changed is the session's own, not one named by the
// request.
void SaveLanguage(Site& site, const HttpRequest& req, const Visitor& v,
                  std::optional<Language> language) {
  AccountChange change;
  change.language = language;
  try {
    // A false result, no change made for that name, is answered with 401; a UserError from the
    // accounts file becomes a 500 with its own message.
    if (!ChangeAccount(site.options().users_file, v.session->user, change)) {
      throw Refusal{401, Text::kLogInFirst, {}};
    }
  } catch (const UserError& e) {
    throw Refusal{500, e.what()};
  }
  // Reached once ChangeAccount has returned true, so a refused save leaves no event in the account
  // trail.
  site.RecordAccount(req, v.session->user, "account changed",
                     v.session->user,
                     std::string("language ") + (language ? LanguageCode(*language) : "browser"));
}

Html LanguageForm(const Visitor& v) {
  // The form's own words follow the language the page is read in, while the option selected
  // follows the saved choice. With nothing saved and a browser asking for "hr", the labels are in
  // "hr" and the browser's option is the selected one.
  const Language l = v.language;
  // The saved language's code, "" for none (the browser's).
  const std::string saved =
      v.account && v.account->language ? std::string(LanguageCode(*v.account->language)) : "";
  Attributes browser = {{"value", "browser"}};
  if (saved.empty()) browser.push_back({"selected", ""});
  Html options = Element("option", browser, Html::Text(Tr(l, Text::kLanguageOfBrowser)));
  for (const Language each : kLanguages) {
    // Each language by its own name, marked as being in it.
    Attributes a = {{"value", LanguageCode(each)}, {"lang", LanguageCode(each)}};
    if (saved == LanguageCode(each)) a.push_back({"selected", ""});
    options += Element("option", a, Html::Text(LanguageName(each)));
  }
  return Element("form",
                 {{"method", "post"}, {"action", "/account"}, {"class", "filters"}, {"id", "language"}},
                 Hidden("csrf", v.session->csrf) +
                     Element("label", Html::Text(Tr(l, Text::kLanguage)) +
                                          Element("select", {{"name", "language"}}, options)) +
                     Button(Tr(l, Text::kSave)));
}

}  // namespace

void AccountPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const Language l = v.language;
  Frame frame = site.MakeFrame(Tr(l, Text::kYourAccount), "", v);
  if (Param(req, "done") == "language") {
    frame.message = Element("p", {{"class", "notice"}, {"id", "message"}},
                            Html::Text(Tr(l, Text::kLanguageSaved)));
  }
  // The account can be absent though the session is there; its role is then shown as empty.
  const std::string role = v.account ? RoleShown(l, v.account->role) : "";
  const Html content =
      Element("p", {{"id", "who"}}, Html::Text(Tr(l, Text::kSignedInAs, {v.session->user, role}))) +
      Element("p", {{"id", "language-now"}},
              Html::Text(Tr(l, Text::kLanguageNow, {LanguageName(l)}))) +
      LanguageForm(v);
  SendPage(res, frame, content);
}

void AccountApi(Site&, const HttpRequest&, HttpResponse& res, const Visitor& v) {
  // Starts as null so that an account without a saved choice says so, while "shown_in" still names
  // the language in use: null beside "hr", for example.
  json language = nullptr;
  if (v.account && v.account->language) language = LanguageCode(*v.account->language);
  SendJson(res, {{"user", v.session->user},
                 {"role", v.account ? RoleName(v.account->role) : ""},
                 {"language", language},
                 {"shown_in", LanguageCode(v.language)}});
}

void AccountForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  SaveLanguage(site, req, v, ChosenLanguage(Param(req, "language")));
  // After a write, a redirect: the page comes back in the language chosen.
  res.set_redirect("/account?done=language", 303);
}

void AccountWriteApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const json body = JsonBody(req);
  // A body that is no JSON object finds nothing here and is refused like one without the key.
  const auto it = body.find("language");
  if (it == body.end() || !(it->is_null() || it->is_string())) {
    throw Refusal{400, std::string("language must be ") + kLanguageChoices + " or null (the browser's)"};
  }
  const std::optional<Language> language =
      it->is_null() ? std::nullopt : ChosenLanguage(it->get<std::string>());
  // ChosenLanguage lets "" pass as the browser's choice, which the API spells null. This test
  // refuses it, and must stay ahead of SaveLanguage so that nothing is written.
  if (it->is_string() && it->get<std::string>().empty()) {
    throw Refusal{400, std::string("language must be ") + kLanguageChoices + " or null (the browser's)"};
  }
  SaveLanguage(site, req, v, language);
  SendJson(res, {{"user", v.session->user},
                 {"language", language ? json(LanguageCode(*language)) : json(nullptr)}});
}

}  // namespace pbxhost::web
