// /directory and /api/directory: who each extension is, the shared entries
// and each exchange's own; a POST to either sets or removes an entry with
// the checks and words of `pbxhost directory set` and `remove`. Any
// logged-in account may change the directory.
#include "host/billing/billing.h"
#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {
namespace {

// What the entry form shows: the values sent, so that a refused one can be
// put right, or the entry an edit link names.
struct EntryFields {
  // The member order matters: DirectoryPage and DirectoryForm fill this struct by position,
  // exchange first. Every member is a std::string, so a swapped pair would still compile and put
  // values in the wrong boxes.
  std::string exchange, extension, name, department, cost_centre, email;
};

// An entry with an empty exchange is a shared one, so the table says so in words instead of
// leaving the cell blank.
std::string ExchangeText(const std::string& exchange, Language l) {
  return exchange.empty() ? Tr(l, Text::kEveryExchange) : exchange;
}

// The page that edits `e`.
std::string EditLink(const DirectoryEntry& e) {
  // Both halves of the key go in the link, since extension 201 may have a shared entry and one of
  // an exchange's own. DirectoryPage reads them back, and the absence of "done" tells it that this
  // is an edit.
  return "/directory?" + QueryText({{"extension", e.extension}, {"exchange", e.exchange}});
}

// Builds the one form that both adds, changes and removes entries. The input names are the
// parameter names DirectoryForm reads, so a rename has to be made in both places.
Html EntryForm(const Visitor& v, const EntryFields& f) {
  const Language l = v.language;
  // Without a session there is no CSRF token to put in the form, and the code below reads
  // v.session unchecked. Such a visitor gets a login link that leads back here.
  if (!v.session) {
    return Element("p", Link("/login?next=/directory", Tr(l, Text::kLogIn)) +
                            Html::Text(Tr(l, Text::kToChangeEntry)));
  }
  // Both buttons carry the name "do", and a browser sends the value of the pressed one alone.
  // DirectoryForm takes "remove" as a removal and anything else as a save.
  const auto button = [](const char* value, const std::string& text) {
    return Element("button", {{"type", "submit"}, {"name", "do"}, {"value", value}},
                   Html::Text(text));
  };
  return Element(
      "form", {{"method", "post"}, {"action", "/directory"}, {"class", "filters"}, {"id", "entry"}},
      Hidden("csrf", v.session->csrf) +
          Field(Tr(l, Text::kExtension), "extension", f.extension, {{"size", "8"}}) +
          Field(Tr(l, Text::kName), "name", f.name, {{"size", "20"}}) +
          Field(Tr(l, Text::kDepartment), "department", f.department, {{"size", "14"}}) +
          Field(Tr(l, Text::kColumnCostCentre), "cost_centre", f.cost_centre, {{"size", "8"}}) +
          Field(Tr(l, Text::kEmail), "email", f.email, {{"size", "20"}, {"type", "email"}}) +
          Field(Tr(l, Text::kExchangeEmptyAll), "exchange", f.exchange, {{"size", "8"}}) +
          Element("span", button("set", Tr(l, Text::kSave)) + Html::Text(" ") +
                              button("remove", Tr(l, Text::kRemove))));
}

// The extension links to its form for a visitor who may change it.
Html DirectoryTable(const std::vector<DirectoryEntry>& entries, const Visitor& v) {
  const Language l = v.language;
  std::vector<std::vector<Html>> rows;
  for (const DirectoryEntry& e : entries) {
    rows.push_back({v.session ? Link(EditLink(e), e.extension) : Html::Text(e.extension),
                    Html::Text(e.name), Html::Text(e.department), Html::Text(e.cost_centre),
                    Html::Text(e.email), Html::Text(ExchangeText(e.exchange, l))});
  }
  return Table({{Tr(l, Text::kExtension)},
                {Tr(l, Text::kName), false, true},
                {Tr(l, Text::kDepartment), false, true},
                {Tr(l, Text::kColumnCostCentre)},
                {Tr(l, Text::kEmail)},
                {Tr(l, Text::kExchange)}},
               rows, {{"id", "directory"}});
}

// "extension 201 added to the shared directory", as the command line says.
std::string DoneText(const std::string& done, const std::string& extension,
                     const std::string& exchange) {
  // Any word but "added" and "changed" falls through to the removal sentence, so callers must pass
  // exactly the words used here.
  const std::string list = DirectoryListName(exchange);
  if (done == "added") return "extension " + extension + " added to " + list;
  if (done == "changed") return "extension " + extension + " changed in " + list;
  return "extension " + extension + " removed from " + list;
}

// DirectoryListName in the page's language.
std::string ListShown(Language l, const std::string& exchange) {
  if (l == Language::kEnglish) return DirectoryListName(exchange);
  return exchange.empty() ? Tr(l, Text::kSharedDirectory) : Tr(l, Text::kExchangeDirectory, {exchange});
}

// A field's name as a check of the directory gives it, in the page's
// language.
std::string FieldShown(Language l, const std::string& field) {
  // The words on the left are matched against the first value of a DirectoryError, as CheckShown
  // hands it over. They are keys, not text for the page, and must stay as the checks write them.
  return TrName(l, field,
                {{"name", Text::kFieldName},
                 {"department", Text::kFieldDepartment},
                 {"cost centre", Text::kFieldCostCentre},
                 {"e-mail", Text::kFieldEmail}});
}

// Why the directory refused an entry, in the page's language.
std::string CheckShown(Language l, const DirectoryError& e) {
  // English pages use the error's own words, and so does an error that carries a line number, in
  // whatever language the page is.
  if (l == Language::kEnglish || e.line() != 0) return e.what();
  std::vector<std::string> values = e.values();
  Text text = Text::kCheckExchange;
  // There is no default branch, so a compiler that warns about unhandled enumerators can point out
  // a new check. A value that matches no case would keep the starting text.
  switch (e.check()) {
    case DirectoryCheck::kExchange: text = Text::kCheckExchange; break;
    case DirectoryCheck::kExtension: text = Text::kCheckExtension; break;
    case DirectoryCheck::kNotUtf8: text = Text::kCheckNotUtf8; break;
    case DirectoryCheck::kControl: text = Text::kCheckControl; break;
    case DirectoryCheck::kTooLong: text = Text::kCheckTooLong; break;
    case DirectoryCheck::kEmail: text = Text::kCheckEmail; break;
    case DirectoryCheck::kOther: return e.what();
  }
  // For these three checks the first value is the name of the offending field, in English. It is
  // replaced in the copied list before the sentence is put together, while the other values stay
  // as they are. With no value to translate, the error's own words are used.
  if (e.check() == DirectoryCheck::kNotUtf8 || e.check() == DirectoryCheck::kControl ||
      e.check() == DirectoryCheck::kTooLong) {
    if (values.empty()) return e.what();
    values[0] = FieldShown(l, values[0]);
  }
  return Tr(l, text, values);
}

// DoneText in the page's language.
std::string DoneShown(Language l, const std::string& done, const std::string& extension,
                      const std::string& exchange) {
  if (l == Language::kEnglish) return DoneText(done, extension, exchange);
  const std::string list = ListShown(l, exchange);
  // The same three-way choice as in DoneText: whatever is neither "added" nor "changed" counts as
  // removed.
  const Text text = done == "added"     ? Text::kEntryAdded
                    : done == "changed" ? Text::kEntryChanged
                                        : Text::kEntryRemoved;
  return Tr(l, text, {extension, list});
}

// The notice after the form's redirect (?done=added&extension=201&exchange=).
Html DoneNotice(const HttpRequest& req, Language l) {
  const std::string done = Param(req, "done");
  const std::string extension = Param(req, "extension");
  // The parameters come from the address, which can be typed by hand. Only the three known words
  // together with a dialable extension make a notice; otherwise the empty Html leaves the page
  // without a message.
  if ((done != "added" && done != "changed" && done != "removed") || !IsDialString(extension)) {
    return {};
  }
  return Element("p", {{"class", "notice"}, {"id", "message"}},
                 Html::Text(DoneShown(l, done, extension, Param(req, "exchange"))));
}

// Sends the page for a plain visit and for a refused POST alike; message, status and fields are
// what differ. The entries are read at this point, so the table after a write's redirect already
// includes that write.
void SendDirectoryPage(Site& site, HttpResponse& res, const Visitor& v, const Html& message,
                       int status, const EntryFields& fields) {
  const Language l = v.language;
  Frame frame = site.MakeFrame(Tr(l, Text::kMenuDirectory), "directory", v);
  frame.message = message;
  const std::vector<DirectoryEntry> entries = ReadDirectory(site);
  const Html summary =
      Element("p", {{"id", "summary"}},
              Html::Text(Tr(l, Text::kDirectorySummary, {std::to_string(entries.size())})) +
                  Link("/api/directory", "JSON"));
  SendPage(res, frame, EntryForm(v, fields) + summary + DirectoryTable(entries, v), status);
}

// Used for the list and for the answer to a write, so a client finds the same keys in both. An
// empty "exchange" marks a shared entry.
json EntryJson(const DirectoryEntry& e) {
  return {{"extension", e.extension}, {"name", e.name},   {"department", e.department},
          {"cost_centre", e.cost_centre}, {"email", e.email}, {"exchange", e.exchange}};
}

// A removal refused because there was nothing to remove.
Refusal NotThere(const std::string& extension, const std::string& exchange) {
  // The API answers in English, hence DirectoryListName here where DirectoryForm uses ListShown
  // for the same refusal.
  return Refusal{404, Text::kEntryNotThere, {extension, DirectoryListName(exchange)}};
}

}  // namespace

// Also called by the home page, which needs each extension's department to choose a manager's
// budgets.
std::vector<DirectoryEntry> ReadDirectory(Site& site) {
  return site.WithReader([](Store& store) { return store.ListDirectory(); });
}

// Starting from json::array() makes an empty directory come out as [] and not as null.
json DirectoryJson(const std::vector<DirectoryEntry>& entries) {
  json out = json::array();
  for (const DirectoryEntry& e : entries) out.push_back(EntryJson(e));
  return out;
}

// Serves two kinds of address with the same parameters: an edit link, which fills the form, and
// the redirect after a write, which shows a notice over an empty form.
void DirectoryPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  EntryFields fields;
  // An edit link: the form holds the entry it names.
  const std::string extension = Param(req, "extension");
  // The redirect after a write names an extension too, so "done" has to be absent before the form
  // is filled.
  if (!extension.empty() && Param(req, "done").empty()) {
    const std::string exchange = Param(req, "exchange");
    // The key is filled in before the lookup, so a link to an entry that does not exist still
    // shows its extension and exchange, ready to be saved as a new one.
    fields.extension = extension;
    fields.exchange = exchange;
    const std::optional<DirectoryEntry> e =
        site.WithReader([&](Store& store) { return store.GetDirectoryEntry(exchange, extension); });
    if (e) fields = {e->exchange, e->extension, e->name, e->department, e->cost_centre, e->email};
  }
  SendDirectoryPage(site, res, v, DoneNotice(req, v.language), 200, fields);
}

void DirectoryApi(Site& site, const HttpRequest&, HttpResponse& res, const Visitor&) {
  SendJson(res, DirectoryJson(ReadDirectory(site)));
}

// Checks and writes the sent entry, then either redirects with the outcome or shows the page
// again. DirectoryError from either branch ends in the catch below as a 400.
void DirectoryForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const EntryFields f{Param(req, "exchange"),   Param(req, "extension"),   Param(req, "name"),
                      Param(req, "department"), Param(req, "cost_centre"), Param(req, "email")};
  // A refusal renders the page directly instead of redirecting, because the typed values in f
  // would be lost on the way.
  const auto refused = [&](int status, const std::string& text) {
    const Html message = Element("p", {{"class", "error"}, {"id", "message"}}, Html::Text(text));
    SendDirectoryPage(site, res, v, message, status, f);
  };
  try {
    std::string done;
    // Filled from the checked entry and not from the raw fields, so the redirect names the entry
    // as the checks returned it.
    DirectoryEntry key;
    if (Param(req, "do") == "remove") {
      // Only the key matters for a removal. The other fields are passed empty, so a bad e-mail
      // address left in the form does not stop it.
      key = CheckedEntry({f.exchange, f.extension, "", "", "", ""});
      const bool removed = site.WithStore(
          [&](Store& store) { return RemoveFromDirectory(store, key.exchange, key.extension); });
      if (!removed) {
        return refused(404, Tr(v.language, Text::kEntryNotThere,
                               {key.extension, ListShown(v.language, key.exchange)}));
      }
      done = "removed";
    } else {
      // The form holds every field: the entry becomes what it shows.
      const DirectoryChange change{f.exchange, f.extension, f.name, f.department, f.cost_centre,
                                   f.email};
      const ChangedEntry changed =
          site.WithStore([&](Store& store) { return ChangeDirectoryEntry(store, change); });
      key = changed.entry;
      done = changed.added ? "added" : "changed";
    }
    // After a write, a redirect: reloading the page does not send it again.
    res.set_redirect("/directory?" + QueryText({{"done", done},
                                                {"extension", key.extension},
                                                {"exchange", key.exchange}}),
                     303);
  } catch (const DirectoryError& e) {
    refused(400, CheckShown(v.language, e));
  }
}

// The JSON twin of DirectoryForm. Failures leave as a thrown Refusal and not as a page, and a set
// may name only some of the fields.
void DirectoryWriteApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  const json body = JsonBody(req);
  // A key left out keeps the entry's field; one given as "" clears it.
  const auto given = [&](const char* key) -> std::optional<std::string> {
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    // Only a string is accepted once the key is present: {"email": null} is refused with "email
    // must be a text", and does not count as left out.
    if (!it->is_string()) throw Refusal{400, std::string(key) + " must be a text"};
    return it->get<std::string>();
  };
  const std::string action = JsonText(body, "action");
  const std::string exchange = JsonText(body, "exchange");
  const std::string extension = JsonText(body, "extension");
  try {
    if (action == "remove") {
      const DirectoryEntry key = CheckedEntry({exchange, extension, "", "", "", ""});
      const bool removed = site.WithStore(
          [&](Store& store) { return RemoveFromDirectory(store, key.exchange, key.extension); });
      if (!removed) throw NotThere(key.extension, key.exchange);
      return SendJson(res, {{"message", DoneText("removed", key.extension, key.exchange)}});
    }
    // An unknown action is refused before the optional fields are looked at or anything is
    // written.
    if (action != "set") throw Refusal{400, "action must be set or remove"};
    // With extension 201 and "email" given as "", but no "name", the change holds an empty e-mail
    // and no name at all: the address is cleared and the name kept.
    const DirectoryChange change{exchange,          extension,          given("name"),
                                 given("department"), given("cost_centre"), given("email")};
    const ChangedEntry changed =
        site.WithStore([&](Store& store) { return ChangeDirectoryEntry(store, change); });
    const DirectoryEntry& e = changed.entry;
    // The status tells a new entry (201) from a changed one (200), and the entry sent back is the
    // one ChangeDirectoryEntry returned, not the request's text.
    SendJson(res,
             {{"entry", EntryJson(e)},
              {"message", DoneText(changed.added ? "added" : "changed", e.extension, e.exchange)}},
             changed.added ? 201 : 200);
  } catch (const DirectoryError& e) {
    throw Refusal{400, e.what()};
  }
}

}  // namespace pbxhost::web
