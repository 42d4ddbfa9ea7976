// A horizontal bar chart as inline SVG, drawn on the server: no script, no
// style from elsewhere, so a report page works offline and prints as seen.
#pragma once

#include <string>
#include <vector>

#include "host/web/html.h"
#include "host/web/texts.h"

namespace pbxhost::web {

struct Bar {
  std::string label;  // left of the bar
  double value = 0;   // its length, against the largest value
  std::string shown;  // the value as text, right of the bar
};

// One bar per entry, in the given order; `title` is the chart's accessible
// name. An empty list draws a short "no data" figure (in `language`).
Html BarChart(const std::string& title, const std::vector<Bar>& bars,
              Language language = Language::kEnglish);

// A grid of counts as inline SVG: one row per `rows` label, one column
// per `columns` label (every third one shown), each cell shaded by its
// value against the largest, titled by `cell_titles` (same shape as
// `values`) for the pointer. `title` and `description` name and describe
// the figure to assistive technology; the page gives the numbers as a
// table too.
struct Grid {
  std::vector<std::string> rows;
  std::vector<std::string> columns;
  std::vector<std::vector<long long>> values;
  std::vector<std::vector<std::string>> cell_titles;
};
Html HeatMap(const std::string& id, const std::string& title, const std::string& description,
             const Grid& grid);

}  // namespace pbxhost::web
