// /statements: a month's statement of a department or an extension, the
// body `pbxhost statement --format html` writes, in the console's frame.
#include <algorithm>

#include "host/billing/billing.h"
#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {

void StatementsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  StatementQuery q;
  q.month = Param(req, "month");
  if (q.month.empty()) q.month = site.Today().substr(0, 7);
  q.department = Param(req, "department");
  q.extension = Param(req, "extension");
  const std::optional<std::vector<std::string>> scope = site.Scope(v);
  if (scope && q.department.empty() && q.extension.empty() && !scope->empty()) {
    q.department = scope->front();
  }
  const Language l = v.language;
  Html content = Element(
      "form", {{"method", "get"}, {"action", "/statements"}, {"class", "filters"}},
      Field(Tr(l, Text::kMonth), "month", q.month, {{"type", "month"}}) +
          Field(Tr(l, Text::kDepartment), "department", q.department, {}) +
          Field(Tr(l, Text::kExtension), "extension", q.extension, {}) +
          Button(Tr(l, Text::kShow)));
  if (q.department.empty() && q.extension.empty()) {
    content += Element("p", Html::Text(Tr(l, Text::kNameDepartmentOrExtension)));
    return SendPage(res, site.MakeFrame(Tr(l, Text::kMenuStatements), "statements", v), content);
  }
  if (scope && (q.department.empty() ||
                std::find(scope->begin(), scope->end(), q.department) == scope->end())) {
    throw Refusal{403, Text::kManagerOwnStatements, {}};
  }
  CheckStatementQuery(q);
  const std::string office =
      site.options().office_name.empty() ? site.options().exchange : site.options().office_name;
  Statement s;
  site.WithReader([&](Store& store) {
    s = BuildStatement(store, store, store, q, office, site.options().tariff);
  });
  site.MaskCalls(v, &s.calls);
  // Its tables are the statement's own: in a box that scrolls sideways on
  // a narrow screen (the page does not), reachable by the keyboard.
  content += Element("div", {{"class", "scroll"}, {"tabindex", "0"}, {"id", "statement"}},
                     Html::Markup(StatementHtmlBody(s)));
  SendPage(res, site.MakeFrame(Tr(l, Text::kStatement), "statements", v), content);
}

}  // namespace pbxhost::web
