// HTML built from small functions. Every piece of text that reaches a page
// goes through Html::Text (escaped); only the builders here and string
// literals in the page code are taken as markup, so a value can never
// become a tag or an attribute.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/web/texts.h"

namespace pbxhost::web {

// & < > " ' as character references: safe in text and in quoted attributes.
std::string Escape(std::string_view text);

class Html {
 public:
  Html() = default;
  static Html Text(std::string_view text) { return Html(Escape(text)); }
  // Markup the caller vouches for: literals and the builders' output.
  static Html Markup(std::string markup) { return Html(std::move(markup)); }

  Html& operator+=(const Html& more) {
    markup_ += more.markup_;
    return *this;
  }
  friend Html operator+(Html a, const Html& b) { return a += b; }
  const std::string& str() const { return markup_; }

 private:
  explicit Html(std::string markup) : markup_(std::move(markup)) {}
  std::string markup_;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// <tag a="v"...>body</tag>; attribute names are literals of the page code,
// values are escaped.
Html Element(std::string_view tag, const Attributes& attributes, const Html& body);
Html Element(std::string_view tag, const Html& body);
Html Element(std::string_view tag, std::string_view text);
// <tag a="v"...> with no end tag (input, br).
Html Void(std::string_view tag, const Attributes& attributes);

Html Link(const std::string& href, std::string_view text);
// A hidden input, a text input with its label, a submit button.
Html Hidden(const std::string& name, const std::string& value);
Html Field(const std::string& label, const std::string& name, const std::string& value,
           const Attributes& extra = {});
Html Button(std::string_view text);

struct Column {
  std::string title;
  bool numeric = false;  // right-aligned
  bool wrap = false;     // long text: may wrap (other cells keep to one line)
  std::string href = "";  // the title links here (the table sorted by it); "" none
  std::string sorted = "";  // "ascending" or "descending" when the rows are sorted by it
};
// The table in a box of its own that scrolls sideways on a narrow
// screen; `footer`, when given, is its last row (the sums), under the rows.
Html Table(const std::vector<Column>& columns, const std::vector<std::vector<Html>>& rows,
           const Attributes& attributes = {}, const std::vector<Html>& footer = {});

// Everything around a page's content.
struct Frame {
  std::string title;
  std::string active;   // the menu entry shown as current: "calls", "reports", ...
  std::string user;     // "" when nobody is logged in
  std::string csrf;     // the session's token, for the logout form
  Html status;          // the line at the top: is the collector alive
  Html message;         // a notice or an error, or empty
  // Menu entries left out ("requests", "audit", ...): pages the visitor's
  // role may not use.
  std::vector<std::string> hidden;
  Language language = Language::kEnglish;  // of the menu, the header and <html lang>
};
// A whole document: menu, status line, message, content, in the frame's
// language. The visitor's name links to its account page (/account). No
// script, no style or font from elsewhere.
std::string Page(const Frame& frame, const Html& content);

}  // namespace pbxhost::web
