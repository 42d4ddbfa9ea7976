// Pages and charts: every value escaped, in text and in attributes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/web/chart.h"
#include "host/web/html.h"

namespace pbxhost::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Holds the five characters the expected strings show rewritten: <, >, ', " and &. An escaper that
// replaced & after the others would turn &lt; into &amp;lt; and fail the exact matches below.
constexpr const char* kNasty = "<script>alert('x')</script>\"&";

TEST(HtmlTest, TextAndAttributeValuesAreEscaped) {
  EXPECT_EQ(Escape(kNasty), "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&amp;");
  // The quote in this URL would end the href value early and let <b> become a real tag if it came
  // through raw.
  const Html link = Link(std::string("/calls?x=\"><b>"), kNasty);
  EXPECT_EQ(link.str(),
            "<a href=\"/calls?x=&quot;&gt;&lt;b&gt;\">"
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&amp;</a>");
  EXPECT_EQ(Field("Extension", "extension", kNasty).str(),
            "<label>Extension<input name=\"extension\" value=\"&lt;script&gt;alert(&#39;x&#39;)"
            "&lt;/script&gt;&quot;&amp;\"></label>");
  // The true flag on the second column is what puts class="n" on its cell; the first column,
  // without it, gets a bare <td>.
  const Html table = Table({{"A"}, {"N", true}}, {{Html::Text(kNasty), Html::Text("7")}});
  EXPECT_THAT(table.str(), HasSubstr("<td>&lt;script&gt;"));
  EXPECT_THAT(table.str(), HasSubstr("<td class=\"n\">7</td>"));
}

TEST(HtmlTest, APageCarriesNoScriptAndEscapesItsFrame) {
  Frame frame;
  frame.title = kNasty;
  frame.user = kNasty;
  frame.csrf = "tok\"en";
  // Selects the /calls link for the current-page markup, while Home must stay a plain link.
  frame.active = "calls";
  const std::string page = Page(frame, Element("p", "body"));
  // Leaving off the closing bracket also catches a script tag that has attributes.
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, HasSubstr("<title>&lt;script&gt;"));
  EXPECT_THAT(page, HasSubstr("name=\"csrf\" value=\"tok&quot;en\""));
  EXPECT_THAT(page,
              HasSubstr("<a href=\"/calls\" class=\"current\" aria-current=\"page\">Calls</a>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"/\">Home</a>"));
  // Covers the whole page, so a body holding a BarChart would fail here on its xmlns URL.
  EXPECT_THAT(page, Not(HasSubstr("http://")));  // nothing fetched from elsewhere
  EXPECT_THAT(page, Not(HasSubstr("https://")));
}

TEST(ChartTest, BarsScaleToTheLargestAndLabelsAreEscaped) {
  const std::string svg = BarChart("Per day", {{"2026-12-01", 50, "0:50"},
                                               {kNasty, 100, "1:40"},
                                               {"none", 0, "0:00"}})
                              .str();
  EXPECT_THAT(svg, HasSubstr("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  // The largest value is 100 and maps to 420, so 50 gives 50 / 100 * 420 = 210.
  EXPECT_THAT(svg, HasSubstr("width=\"210\""));  // half of the largest
  EXPECT_THAT(svg, HasSubstr("width=\"420\""));  // the largest fills the width
  // A zero value still gets a zero-width bar.
  EXPECT_THAT(svg, HasSubstr("width=\"0\""));
  EXPECT_THAT(svg, HasSubstr("&lt;script&gt;"));
  EXPECT_THAT(svg, Not(HasSubstr("<script")));
  // With no rows there is no largest value to scale by, so the chart must say so in text.
  EXPECT_THAT(BarChart("Empty", {}).str(), HasSubstr("no data"));
}

}  // namespace
}  // namespace pbxhost::web
