/*
 * Draws a grid of counts and a list of bars as SVG elements. Both functions find the largest value
 * first, then place each shape by fixed pixel sizes and scale its colour or length against that
 * value. The shapes are gathered in one Html value, which is wrapped last in an svg element whose
 * size follows from the number of rows, columns or bars.
 */
#include "host/web/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pbxhost::web {
namespace {

// Pixel sizes of the bar chart: label, bar and value stand side by side, 620 in all.
constexpr int kLabelWidth = 110;
constexpr int kBarWidth = 420;
constexpr int kValueWidth = 90;
constexpr int kRowHeight = 20;

// Rounds to a whole pixel, halves away from zero, so 2.5 gives "3".
std::string Number(double v) { return std::to_string(static_cast<long long>(std::lround(v))); }

constexpr int kGridLabelWidth = 44;
constexpr int kCellWidth = 20;
constexpr int kCellHeight = 18;
constexpr int kGridTop = 16;

// From a pale grey (nothing) through pale blue to the bars' blue (the
// largest): each channel between its ends by `share` (0 to 1).
std::string Shade(double share) {
  // Zero has a grey outside the colour scale, so a tiny positive share, which starts at #dde8f4,
  // still differs from nothing.
  if (share <= 0) return "#f2f2f2";
  const int from[] = {0xdd, 0xe8, 0xf4}, to[] = {0x1f, 0x4a, 0x85};
  // Exactly "#rrggbb" and the closing null. `share` must not exceed 1, or a channel could fall
  // below zero and print more than two digits.
  char text[8];
  int c[3];
  // A share of 0.5 gives 126, 153 and 189, that is "#7e99bd".
  for (int i = 0; i < 3; ++i) c[i] = static_cast<int>(std::lround(from[i] + (to[i] - from[i]) * share));
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c[0], c[1], c[2]);
  return text;
}

}  // namespace

Html HeatMap(const std::string& id, const std::string& title, const std::string& description,
             const Grid& grid) {
  // With 24 columns this is 44 + 480 + 2 = 526.
  const int width = kGridLabelWidth + static_cast<int>(grid.columns.size()) * kCellWidth + 2;
  const int height = kGridTop + static_cast<int>(grid.rows.size()) * kCellHeight + 2;
  long long largest = 0;
  for (const auto& row : grid.values) {
    for (const long long v : row) largest = std::max(largest, v);
  }
  // The svg element's aria-labelledby refers to these two ids, so `id` must be unique within the
  // page.
  Html shapes = Element("title", {{"id", id + "-title"}}, Html::Text(title)) +
                Element("desc", {{"id", id + "-desc"}}, Html::Text(description));
  for (size_t c = 0; c < grid.columns.size(); c += 3) {
    shapes += Element("text",
                      {{"x", Number(kGridLabelWidth + static_cast<double>(c) * kCellWidth + 2)},
                       {"y", "12"}},
                      Html::Text(grid.columns[c]));
  }
  for (size_t r = 0; r < grid.rows.size(); ++r) {
    const double y = kGridTop + static_cast<double>(r) * kCellHeight;
    shapes += Element("text", {{"x", Number(kGridLabelWidth - 6)}, {"y", Number(y + 13)},
                               {"text-anchor", "end"}},
                      Html::Text(grid.rows[r]));
    for (size_t c = 0; c < grid.columns.size(); ++c) {
      // The labels decide the shape of the figure: a missing value is drawn as 0, and one beyond
      // the labels is not drawn, though it still counts towards `largest`.
      const long long v = r < grid.values.size() && c < grid.values[r].size() ? grid.values[r][c] : 0;
      const std::string cell_title = r < grid.cell_titles.size() && c < grid.cell_titles[r].size()
                                         ? grid.cell_titles[r][c]
                                         : std::to_string(v);
      shapes += Element(
          "rect",
          {{"x", Number(kGridLabelWidth + static_cast<double>(c) * kCellWidth)},
           {"y", Number(y)},
           {"width", Number(kCellWidth - 2)},
           {"height", Number(kCellHeight - 2)},
           {"fill", Shade(largest > 0 ? static_cast<double>(v) / static_cast<double>(largest) : 0)}},
          Element("title", Html::Text(cell_title)));
    }
  }
  return Element("svg",
                 {{"xmlns", "http://www.w3.org/2000/svg"},
                  {"id", id},
                  {"width", std::to_string(width)},
                  {"height", std::to_string(height)},
                  {"viewBox", "0 0 " + std::to_string(width) + " " + std::to_string(height)},
                  {"role", "img"},
                  {"aria-labelledby", id + "-title " + id + "-desc"},
                  {"font-size", "11"},
                  {"font-family", "system-ui,sans-serif"}},
                 shapes);
}

Html BarChart(const std::string& title, const std::vector<Bar>& bars, Language language) {
  const int width = kLabelWidth + kBarWidth + kValueWidth;
  // At least one row is kept, so the "no data" text has room: 24 pixels for an empty list, 64 for
  // three bars.
  const int height = std::max<int>(1, static_cast<int>(bars.size())) * kRowHeight + 4;
  double largest = 0;
  for (const Bar& b : bars) largest = std::max(largest, b.value);
  Html shapes = Element("title", title);
  if (bars.empty()) {
    shapes += Element("text", {{"x", "4"}, {"y", "15"}}, Html::Text(Tr(language, Text::kNoData)));
  }
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    const double y = static_cast<double>(i) * kRowHeight + 2;
    // A value of 30 against a largest of 40 gives 315 pixels. Negative values get no length, and
    // the test on `largest` avoids dividing by zero.
    const double length = largest > 0 ? std::max(0.0, b.value) / largest * kBarWidth : 0;
    shapes += Element("text",
                      {{"x", Number(kLabelWidth - 6)}, {"y", Number(y + 14)}, {"text-anchor", "end"}},
                      Html::Text(b.label));
    shapes += Element("rect",
                      {{"x", Number(kLabelWidth)},
                       {"y", Number(y + 2)},
                       {"width", Number(std::max(length, b.value > 0 ? 1.0 : 0.0))},
                       {"height", Number(kRowHeight - 5)},
                       {"fill", "#4a7ab5"}},
                      Html());
    // The text follows the end of its bar. For the longest it starts at 534, which leaves 86
    // pixels before the edge.
    shapes += Element("text", {{"x", Number(kLabelWidth + length + 4)}, {"y", Number(y + 14)}},
                      Html::Text(b.shown));
  }
  return Element("svg",
                 {{"xmlns", "http://www.w3.org/2000/svg"},
                  {"width", std::to_string(width)},
                  {"height", std::to_string(height)},
                  {"viewBox", "0 0 " + std::to_string(width) + " " + std::to_string(height)},
                  {"role", "img"},
                  {"aria-label", title},
                  {"font-size", "12"},
                  {"font-family", "system-ui,sans-serif"}},
                 shapes);
}

}  // namespace pbxhost::web
