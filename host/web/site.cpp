// The answers every page gives the same way; the Site's checks of who asks
// are in console.cpp.
#include "host/web/site.h"

namespace pbxhost::web {

std::string Site::Today() const { return DateText(Now()); }

// Builds both forms from one catalogue text. `message` is worded in English at once, while `words`
// keeps its own copies of `text` and `values`, as a page asks for its language only later, when
// the arguments are gone.
Refusal::Refusal(int status, Text text, std::vector<std::string> values)
    : status(status),
      message(Tr(Language::kEnglish, text, values)),
      words([text, values](Language l) { return Tr(l, text, values); }) {}

// English takes `message` even when `words` is set; a refusal without `words` shows `message` in
// every language.
std::string Refusal::Shown(Language language) const {
  return words && language != Language::kEnglish ? words(language) : message;
}

namespace {

// A field's or value's name as a check of the filters gives it, in `l`.
std::string FilterNameShown(Language l, const std::string& name) {
  return TrName(l, name,
                {{"extension", Text::kFilterExtension},
                 {"number prefix", Text::kFilterNumberPrefix},
                 {"from", Text::kFilterFrom},
                 {"to", Text::kFilterTo},
                 {"minimum duration", Text::kFilterMinDuration},
                 {"limit", Text::kFilterLimit},
                 {"page", Text::kFilterPage},
                 {"prefix length", Text::kFilterPrefixLength}});
}

std::string FilterShown(Language l, FilterCheck check, std::vector<std::string> values,
                        const std::string& english) {
  Text text = Text::kFilterDialString;
  switch (check) {
    case FilterCheck::kDialString: text = Text::kFilterDialString; break;
    case FilterCheck::kDate: text = Text::kFilterDate; break;
    case FilterCheck::kFromAfterTo: text = Text::kFilterFromAfterTo; break;
    case FilterCheck::kNegativeDuration: text = Text::kFilterNegativeDuration; break;
    case FilterCheck::kNumber: text = Text::kFilterNumber; break;
    case FilterCheck::kStatementMonth: text = Text::kStatementMonthMustBe; break;
    // No catalogue text fits this check, so the English wording stands.
    case FilterCheck::kOther: return english;
  }
  // For these three checks the first value is the name of a field, so it is translated too; the
  // other values stay as given. Without the empty test, values[0] would read past the end.
  if ((check == FilterCheck::kDialString || check == FilterCheck::kDate ||
       check == FilterCheck::kNumber) && !values.empty()) {
    values[0] = FilterNameShown(l, values[0]);
  }
  // Here the values are days, each rewritten the way the language writes dates.
  if (check == FilterCheck::kFromAfterTo) {
    for (std::string& day : values) day = DateShown(l, day);
  }
  return Tr(l, text, values);
}

}  // namespace

Refusal FilterRefusal(const FilterError& e) {
  if (e.check() == FilterCheck::kOther) return Refusal{400, e.what()};
  // The lambda outlives `e`, so it holds copies; what() is copied into a string because its
  // pointer is good only as long as the exception.
  return Refusal{400, e.what(),
                 [check = e.check(), values = e.values(), english = std::string(e.what())](Language l) {
                   return FilterShown(l, check, values, english);
                 }};
}

std::string MaskNumber(const std::string& number, int digits) {
  return MaskedNumber(number, digits);
}

std::string Param(const HttpRequest& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

// Splits the header at each ';', drops leading spaces, and cuts at the first '=' only: in "a=1;
// b=x=y" the cookie b is "x=y". The name must match exactly, and the first match wins.
std::string Cookie(const HttpRequest& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(start, end - start);
    start = end + 1;
    const size_t first = part.find_first_not_of(' ');
    // An empty piece, as in "a=1;;b=2": substr(npos) would throw.
    if (first == std::string::npos) continue;
    part = part.substr(first);
    const size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
  }
  return "";
}

std::string CookieHeader(const std::string& name, const std::string& value, const std::string& path,
                         bool clear) {
  // Max-Age=0 has the browser drop the cookie, which it finds by name and path, so clearing needs
  // the path it was set with. Without Max-Age the cookie lasts until the browser closes.
  return name + "=" + value + "; Path=" + path + "; HttpOnly; SameSite=Strict" +
         (clear ? "; Max-Age=0" : "");
}

// Searching back from position 0 tests the start only: "/api/status" counts, "/api" and "/x/api/"
// do not.
bool IsApi(const HttpRequest& req) { return req.path.rfind("/api/", 0) == 0; }

Language RequestLanguage(const HttpRequest& req) {
  return ChooseLanguage(std::nullopt, req.get_header_value("Accept-Language"));
}

std::string RoleShown(Language language, Role role) {
  switch (role) {
    case Role::kAdmin: return Tr(language, Text::kRoleAdmin);
    case Role::kOperator: return Tr(language, Text::kRoleOperator);
    case Role::kClerk: return Tr(language, Text::kRoleClerk);
    case Role::kManager: return Tr(language, Text::kRoleManager);
  }
  return RoleName(role);
}

std::string CostShown(Language language, const std::optional<long long>& cents) {
  // Tests whether there is a cost, not its size: 0 cents is shown as money.
  return cents ? MoneyShown(language, *cents) : Tr(language, Text::kUnknown);
}

std::string CostShown(Language language, const ReportRow& row) {
  const std::string known = MoneyShown(language, row.cost_cents);
  if (row.unpriced == 0) return known;
  return Tr(language, Text::kCostAndUnknown, {known, std::to_string(row.unpriced)});
}

std::string NoAccountText() { return Tr(Language::kEnglish, Text::kNoAccount); }

json JsonBody(const HttpRequest& req) {
  // A prefix test, so "application/json; charset=utf-8" passes; a missing header reads as "" and
  // gets the 415.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    throw Refusal{415, "send application/json"};
  }
  // With `false`, parse returns a discarded value instead of throwing, so broken JSON gets the
  // same 400 as an array or a bare number.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) throw Refusal{400, "the body must be a JSON object"};
  return body;
}

std::string JsonText(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

void SendPage(HttpResponse& res, const Frame& frame, const Html& content, int status) {
  res.status = status;
  res.set_content(Page(frame, content), kHtml);
}

void SendJson(HttpResponse& res, const json& value, int status) {
  res.status = status;
  res.set_content(value.dump(), kJson);
}

void SendFile(HttpResponse& res, const std::string& file_name, const std::string& body,
              const char* type) {
  res.set_header("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  res.set_content(body, type);
}

// `produce` runs after the handler has returned, so it must own what it uses, such as a reader
// from HoldReader. One call of the provider makes the whole answer.
void SendStream(HttpResponse& res, const std::string& file_name, const char* type,
                std::function<void(const SendText& send)> produce) {
  constexpr size_t kPiece = 64 * 1024;
  res.set_header("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  res.set_chunked_content_provider(type, [produce = std::move(produce)](size_t,
                                                                         httplib::DataSink& sink) {
    std::string piece;
    piece.reserve(kPiece + 1024);
    bool taken = true;
    const SendText send = [&](const std::string& text) {
      piece += text;
      // Pieces are cut between texts, so they can exceed 64 KiB: 65,500 bytes held and a text of
      // 100 go out as 65,600.
      if (piece.size() >= kPiece) {
        // After a failed write the sink is not tried again, but the piece is still cleared, so
        // memory stays bounded even if `produce` goes on.
        taken = taken && sink.write(piece.data(), piece.size());
        piece.clear();
      }
      return taken;
    };
    // The status may already be sent by now, so a failure cannot become an error page.
    try {
      produce(send);
    } catch (const std::exception&) {
      return false;  // the client sees the answer end without its last chunk
    }
    if (taken && !piece.empty()) taken = sink.write(piece.data(), piece.size());
    // done() sends the closing chunk, which tells the client the file is whole; it must not follow
    // a failed write.
    if (taken) sink.done();
    return taken;
  });
}

Attributes DateInput() {
  // The pattern checks the form only: "2026-13-45" fits it, so the server still has to check the
  // date.
  return {{"size", "10"}, {"placeholder", "YYYY-MM-DD"}, {"pattern", "[0-9]{4}-[0-9]{2}-[0-9]{2}"}};
}

}  // namespace pbxhost::web
