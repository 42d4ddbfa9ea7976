/*
 * Builds HTML as nested strings, from single tags up to a whole document. Text is escaped in
 * Html::Text and attribute values in OpenTag, so the builders above them join finished pieces
 * without escaping again. Links, fields, buttons, tables and the page frame all go through Element
 * or Void. Page adds the style sheet, whose class names must match those the builders write.
 * Nothing is kept between calls.
 */
#include "host/web/html.h"

#include <algorithm>

namespace pbxhost::web {
namespace {

// Only the values are escaped: the tag and the attribute names go out as given, so they must not
// come from data. The value /calls?a=1&b=2 is written as /calls?a=1&amp;b=2, which a browser reads
// back as the original.
std::string OpenTag(std::string_view tag, const Attributes& attributes) {
  std::string out = "<" + std::string(tag);
  for (const auto& [name, value] : attributes) out += " " + name + "=\"" + Escape(value) + "\"";
  return out + ">";
}

// Plain and quick: system fonts, no images, readable on a narrow screen.
constexpr const char* kStyle = R"(
body{font-family:system-ui,sans-serif;margin:0;color:#222;background:#fff}
header{background:#234;color:#fff;padding:.4em 1em;display:flex;gap:.4em 1.2em;align-items:center;flex-wrap:wrap}
header nav{display:flex;gap:.4em 1.2em;flex-wrap:wrap}
header a{color:#fff;text-decoration:none}header a.current{font-weight:bold;text-decoration:underline}
header .who{margin-left:auto}header .who a{text-decoration:underline}header form{display:inline}
main{padding:0 1em 1em}
.scroll,.chart{overflow-x:auto;max-width:100%}
.status{padding:.4em 1em;border-bottom:1px solid #ccc}
.alive{color:#060;font-weight:bold}.warn{color:#a50;font-weight:bold}.dead{color:#a00;font-weight:bold}
.notice{background:#e8f4e8;border:1px solid #8b8;padding:.4em .8em;margin:.8em 0}
.error{background:#fbe9e9;border:1px solid #c88;padding:.4em .8em;margin:.8em 0}
table{border-collapse:collapse;margin:.6em 0}
th,td{padding:.15em .6em;border-bottom:1px solid #ddd;text-align:left;vertical-align:top;white-space:nowrap}
td.w{white-space:normal;min-width:6em}#totals th{white-space:normal}
th{background:#f0f0f0}tfoot th,tfoot td{font-weight:bold;border-top:2px solid #888;background:#f6f6f6}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
form.filters{display:flex;gap:.8em;flex-wrap:wrap;align-items:flex-end;margin:.8em 0}
form.filters label{display:flex;flex-direction:column;font-size:.85em}
input,select{font:inherit;padding:.15em .3em;max-width:100%}
@media (max-width:600px){body{font-size:15px}main{padding:0 .5em .5em}header .who{margin-left:0}
form.filters{gap:.5em}form.filters label{flex:1 1 9em}}button{font:inherit;padding:.2em .8em}
.pager{margin:.4em 0}.pager a{margin-right:1em}
h1{font-size:1.3em}h2{font-size:1.1em;margin-top:1.4em}
)";

}  // namespace

// Works in a single pass over the input, so the & of a reference just written is not escaped
// again. Text that was escaped before would be: &lt; becomes &amp;lt; and shows as the reference
// itself. Other bytes, those of UTF-8 sequences included, pass unchanged.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The body is already Html and is copied as it is; plain strings take the string_view overload
// below, which escapes them.
Html Element(std::string_view tag, const Attributes& attributes, const Html& body) {
  return Html::Markup(OpenTag(tag, attributes) + body.str() + "</" + std::string(tag) + ">");
}

Html Element(std::string_view tag, const Html& body) { return Element(tag, {}, body); }

Html Element(std::string_view tag, std::string_view text) {
  return Element(tag, {}, Html::Text(text));
}

Html Void(std::string_view tag, const Attributes& attributes) {
  return Html::Markup(OpenTag(tag, attributes));
}

// The href is escaped for the attribute only; values inside its query must already be
// percent-encoded by the caller.
Html Link(const std::string& href, std::string_view text) {
  return Element("a", {{"href", href}}, Html::Text(text));
}

Html Hidden(const std::string& name, const std::string& value) {
  return Void("input", {{"type", "hidden"}, {"name", name}, {"value", value}});
}

// The input sits inside its label, which ties the two together without an id. Browsers keep the
// first of two attributes with the same name, so extra can add attributes but not replace name or
// value.
Html Field(const std::string& label, const std::string& name, const std::string& value,
           const Attributes& extra) {
  Attributes attributes = {{"name", name}, {"value", value}};
  attributes.insert(attributes.end(), extra.begin(), extra.end());
  return Element("label", Html::Text(label) + Void("input", attributes));
}

Html Button(std::string_view text) { return Element("button", {{"type", "submit"}}, Html::Text(text)); }

Html Table(const std::vector<Column>& columns, const std::vector<std::vector<Html>>& rows,
           const Attributes& attributes, const std::vector<Html>& footer) {
  Html head;
  for (const Column& c : columns) {
    Attributes a;
    if (c.numeric) a.push_back({"class", "n"});
    if (!c.sorted.empty()) a.push_back({"aria-sort", c.sorted});
    // The arrow is part of the title, so it lies inside the link when there is one: a column
    // "Calls" sorted "ascending" reads "Calls ▲". Any other value of sorted gives no arrow.
    const std::string arrow = c.sorted == "ascending" ? " \u25B2" : c.sorted == "descending" ? " \u25BC" : "";
    head += Element("th", a, c.href.empty() ? Html::Text(c.title + arrow) : Link(c.href, c.title + arrow));
  }
  // Shared by body rows and the footer; heading makes the first cell a th, as the label of the
  // sums. A row may be longer than columns, its extra cells then being plain, and a shorter one is
  // not padded. A column that is both numeric and wrap is treated as numeric.
  const auto row_of = [&](const std::vector<Html>& row, bool heading) {
    Html cells;
    for (size_t i = 0; i < row.size(); ++i) {
      const Column* c = i < columns.size() ? &columns[i] : nullptr;
      const char* tag = heading && i == 0 ? "th" : "td";
      if (c != nullptr && c->numeric) {
        cells += Element(tag, {{"class", "n"}}, row[i]);
      } else if (c != nullptr && c->wrap) {
        cells += Element(tag, {{"class", "w"}}, row[i]);
      } else {
        cells += Element(tag, row[i]);
      }
    }
    return Element("tr", cells);
  };
  Html body;
  for (const auto& row : rows) body += row_of(row, false);
  // Without a footer no tfoot is written at all, since an empty one would still be an element in
  // the table.
  const Html foot = footer.empty() ? Html() : Element("tfoot", row_of(footer, true));
  // In a box of its own that scrolls sideways on a narrow screen (the
  // page does not), reachable by the keyboard.
  return Element("div", {{"class", "scroll"}, {"tabindex", "0"}},
                 Element("table", attributes,
                         Element("thead", Element("tr", head)) + Element("tbody", body) + foot));
}

std::string Page(const Frame& frame, const Html& content) {
  // Each id serves three uses: it is the path of the page, the value compared with frame.active
  // and the one looked up in frame.hidden. Changing one here means changing it there too.
  static const std::pair<const char*, Text> kMenu[] = {
      {"home", Text::kMenuHome},           {"calls", Text::kMenuCalls},
      {"reports", Text::kMenuReports},     {"statements", Text::kMenuStatements},
      {"directory", Text::kMenuDirectory}, {"requests", Text::kMenuRequests},
      {"audit", Text::kMenuAudit},         {"alerts", Text::kMenuAlerts},
      {"status", Text::kMenuStatus}};
  const Language l = frame.language;
  Html links;
  for (const auto& [id, key] : kMenu) {
    // This only leaves the link out; whether a role may open the page is decided by the routes.
    if (std::find(frame.hidden.begin(), frame.hidden.end(), id) != frame.hidden.end()) continue;
    // The home page is the exception to the path rule: "home" gives "/", while "calls" gives
    // "/calls".
    Attributes a = {{"href", std::string("/") + (std::string_view(id) == "home" ? "" : id)}};
    if (frame.active == id) {
      a.push_back({"class", "current"});
      a.push_back({"aria-current", "page"});
    }
    links += Element("a", a, Html::Text(Tr(l, key)));
  }
  Html menu = Element("strong", "pbxhost") +
              Element("nav", {{"aria-label", Tr(l, Text::kMenuLabel)}}, links);
  // Logging out is a write, so it is a POST form carrying the session's token rather than a link.
  if (!frame.user.empty()) {
    menu += Element(
        "span", {{"class", "who"}},
        Element("a", {{"href", "/account"}, {"title", Tr(l, Text::kAccountLinkLabel)}},
                Html::Text(frame.user)) +
            Html::Text(" ") +
            Element("form", {{"method", "post"}, {"action", "/logout"}},
                    Hidden("csrf", frame.csrf) + Button(Tr(l, Text::kLogOut))));
  }
  Html body = Element("header", menu);
  if (!frame.status.str().empty()) body += Element("div", {{"class", "status"}}, frame.status);
  Html inner = Element("h1", frame.title) + frame.message + content;
  body += Element("main", inner);
  // The title is escaped by hand because this is plain string joining, outside Html; the style
  // sheet goes in raw, being a constant.
  return std::string("<!DOCTYPE html>\n<html lang=\"") + LanguageCode(l) + "\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + Escape(frame.title) + " - pbxhost</title><style>" + kStyle +
         "</style></head><body>" + body.str() + "</body></html>\n";
}

}  // namespace pbxhost::web
