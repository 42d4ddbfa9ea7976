#include "host/web/chart.h"

#include <algorithm>
#include <cmath>

namespace pbxhost::web {
namespace {

constexpr int kLabelWidth = 110;
constexpr int kBarWidth = 420;
constexpr int kValueWidth = 90;
constexpr int kRowHeight = 20;

std::string Number(double v) { return std::to_string(static_cast<long long>(std::lround(v))); }

}  // namespace

Html BarChart(const std::string& title, const std::vector<Bar>& bars, Language language) {
  const int width = kLabelWidth + kBarWidth + kValueWidth;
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
