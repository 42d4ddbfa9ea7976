// The statement as an A4 PDF, drawn with cairo, its text set by pango.
//
// The pages are laid out twice the same way: once on a recording surface
// to count them, then on the PDF surface with "Page N of M" at each foot.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "host/billing/statement.h"

namespace pbxhost {
namespace {

constexpr double kWidth = 595.276;   // A4 in points: 210 mm
constexpr double kHeight = 841.890;  // 297 mm
constexpr double kMargin = 48;
constexpr double kLine = 13;
constexpr double kTop = kMargin + 44;  // below the page's heading
// Leaves 24 points above the foot, which EndPage draws at kHeight - kMargin. From kTop at 92 to
// here at 769.89 a page holds 52 rows of kLine.
constexpr double kBottom = kHeight - kMargin - 24;

// The chart shows cost per day when the calls have a known cost, else calls.
bool CostChart(const Statement& s) { return s.tariff.set && s.total.cost_cents != 0; }

struct Column {
  const char* title;
  double width;
  bool right = false;
};

// Keeps a cursor, y_, that moves down the page as blocks are added, and breaks to a new page when
// one does not fit. The constructor opens the first page and Finish closes the last, so Finish is
// called once, after everything is drawn. The drawing context and the statement are borrowed and
// must outlive the object.
class Pages {
 public:
  Pages(cairo_t* cr, const Statement& s, int total_pages)
      : cr_(cr), s_(s), total_(total_pages), layout_(pango_cairo_create_layout(cr)) {
    // Font sizes in points, as the page is measured.
    pango_cairo_context_set_resolution(pango_layout_get_context(layout_), 72);
    // The layout was made before the resolution changed, so Pango has to be told to drop what it
    // had worked out.
    pango_layout_context_changed(layout_);
    StartPage();
  }
  ~Pages() { g_object_unref(layout_); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  int Finish() {
    EndPage();
    return page_;
  }

  // Text at (x, y_) in the font, at most `width` wide (cut with "…"),
  // right-aligned in it when asked.
  void Text(double x, const std::string& text, const char* font, double width = 0,
            bool right = false) {
    PangoFontDescription* desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout_, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout_, text.c_str(), -1);
    // The same layout serves each call, so width, ellipsis and alignment are set anew each time; a
    // table cell's settings would otherwise carry over to the next text. Pango takes widths in
    // units of 1/PANGO_SCALE, and -1 means no limit.
    pango_layout_set_width(layout_, width > 0 ? static_cast<int>(width * PANGO_SCALE) : -1);
    pango_layout_set_ellipsize(layout_, width > 0 ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
    pango_layout_set_alignment(layout_, right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    cairo_move_to(cr_, x, y_);
    pango_cairo_show_layout(cr_, layout_);
  }

  // Room for `height` more points on this page, else the next page.
  void Need(double height) {
    // At y_ 760 a row of 13 would end at 773, past 769.89, so it starts at 92 on the next page.
    if (y_ + height > kBottom) {
      EndPage();
      StartPage();
    }
  }

  void Heading(const std::string& text) {
    // Asks for 52 points while the heading takes 24. The 28 left cover the 26 that Table asks for,
    // so a heading is not left alone above a table that moves on.
    Need(kLine * 4);
    y_ += 6;
    Text(kMargin, text, "DejaVu Sans Bold 11");
    y_ += kLine + 5;
  }

  void Paragraph(const std::string& text) {
    Need(kLine);
    Text(kMargin, text, "DejaVu Sans 9", kWidth - 2 * kMargin);
    y_ += kLine;
  }

  void Row(const std::vector<Column>& columns, const std::vector<std::string>& cells,
           bool header = false) {
    Need(kLine);
    double x = kMargin;
    for (size_t i = 0; i < columns.size() && i < cells.size(); ++i) {
      Text(x, cells[i], header ? "DejaVu Sans Bold 8" : "DejaVu Sans 8", columns[i].width - 4,
           columns[i].right);
      x += columns[i].width;
    }
    y_ += kLine;
    if (header) {
      cairo_set_line_width(cr_, 0.5);
      cairo_move_to(cr_, kMargin, y_ - 1);
      cairo_line_to(cr_, x, y_ - 1);
      cairo_stroke(cr_);
    }
  }

  void Table(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> titles;
    for (const Column& c : columns) titles.push_back(c.title);
    Need(kLine * 2);
    Row(columns, titles, true);
    for (const auto& r : rows) {
      // Tests the room before Row does. Row would break the page by itself, but without the titles
      // that the new page needs.
      if (y_ + kLine > kBottom) {
        Need(kLine * 2);
        Row(columns, titles, true);
      }
      Row(columns, r);
    }
    y_ += 4;
  }

  // Bars of the month's days: cost (with a tariff) or calls per day.
  void Chart() {
    const double height = 120;
    Need(height + 30);
    const std::vector<std::string> dates = DaysOf(s_.from, s_.to);
    const int days = static_cast<int>(dates.size());
    std::map<std::string, long long> value;
    long long top = 1;
    for (const ReportRow& r : s_.by_day) {
      const long long v = CostChart(s_) ? r.cost_cents : r.calls;
      value[r.key] = v;
      top = std::max(top, v);
    }
    const double left = kMargin + 40, width = kWidth - kMargin - left;
    const double step = width / days, base = y_ + height;
    cairo_set_source_rgb(cr_, 0.3, 0.3, 0.3);
    cairo_set_line_width(cr_, 0.5);
    cairo_move_to(cr_, left, y_);
    cairo_line_to(cr_, left, base);
    cairo_line_to(cr_, left + width, base);
    cairo_stroke(cr_);
    // Text draws at y_, so the labels are placed by moving the cursor; it is set below the chart
    // once the bars are done.
    const double y = y_;
    y_ = y - 4;
    Text(kMargin, CostChart(s_) ? FormatCents(top) : std::to_string(top), "DejaVu Sans 7", 36,
         true);
    y_ = base - 8;
    Text(kMargin, "0", "DejaVu Sans 7", 36, true);
    for (int d = 1; d <= days; ++d) {
      const std::string& date = dates[d - 1];
      const int day = std::stoi(date.substr(8));
      // Days without calls have no entry and get height 0. The cast keeps fractions: 1 with a top
      // of 7 gives 17.14 points of 120.
      const double h = value.count(date) ? static_cast<double>(value[date]) * height / top : 0;
      cairo_set_source_rgb(cr_, 0.23, 0.43, 0.65);
      // With 31 days step is 459.276 / 31 = 14.8 points; the bar takes 70 percent of it and 15
      // percent stays free on each side.
      cairo_rectangle(cr_, left + (d - 1) * step + step * 0.15, base - h, step * 0.7, h);
      cairo_fill(cr_);
      cairo_set_source_rgb(cr_, 0, 0, 0);
      if (d == 1 || day % 5 == 0 || days <= 7) {
        y_ = base + 2;
        Text(left + (d - 1) * step, std::to_string(day), "DejaVu Sans 7");
      }
    }
    y_ = base + kLine + 6;
  }

 private:
  void StartPage() {
    ++page_;
    cairo_set_source_rgb(cr_, 0, 0, 0);
    y_ = kMargin;
    Text(kMargin, s_.office, "DejaVu Sans Bold 14", kWidth - 2 * kMargin);
    y_ += 20;
    Text(kMargin, s_.Subject() + ", " + s_.Period(), "DejaVu Sans 10",
         kWidth - 2 * kMargin);
    y_ = kTop;
  }

  void EndPage() {
    // The foot lies below kBottom, so it is placed directly; going through Need would end the page
    // again from within EndPage.
    y_ = kHeight - kMargin;
    Text(kMargin, "Page " + std::to_string(page_) + " of " + std::to_string(total_),
         "DejaVu Sans 8", kWidth - 2 * kMargin, true);
    cairo_show_page(cr_);
  }

  cairo_t* cr_;
  const Statement& s_;
  const int total_;
  PangoLayout* layout_;
  int page_ = 0;
  double y_ = kMargin;
};

std::vector<std::string> TotalsCells(const Statement& s, const ReportRow& r) {
  std::vector<std::string> cells = {r.key, std::to_string(r.calls), FormatDuration(r.total_seconds),
                                    std::to_string(r.pulses)};
  if (s.tariff.set) cells.push_back(FormatCost(r));
  return cells;
}

// Same order and same tariff condition as TotalsCells; Row stops at the shorter list, so a
// mismatch would drop a cell without notice. With the cost the widths add up to 490 of the 499
// points between the margins.
std::vector<Column> TotalsColumns(const Statement& s, const char* key) {
  std::vector<Column> c = {{key, 180}, {"calls", 60, true}, {"duration", 80, true},
                           {"pulses", 60, true}};
  if (s.tariff.set) c.push_back({"cost", 110, true});
  return c;
}

// Lays the statement out; the number of pages it took.
int Draw(cairo_t* cr, const Statement& s, int total_pages) {
  // Both passes have to break pages alike for the count to hold. total_pages changes the foot's
  // text and nothing that moves the cursor, so it may be 0 in the first pass.
  Pages p(cr, s, total_pages);
  const std::string currency = s.tariff.set ? " " + s.tariff.currency : "";
  p.Heading("Total");
  p.Paragraph(std::to_string(s.total.calls) + " calls, " + FormatDuration(s.total.total_seconds) +
              ", " + std::to_string(s.total.pulses) + " pulses" +
              (s.tariff.set ? ", cost " + FormatCost(s.total) + currency : ""));
  if (!s.query.department.empty()) {
    std::string list;
    for (const std::string& e : s.extensions) list += (list.empty() ? "" : ", ") + e;
    p.Paragraph("Extensions: " + (list.empty() ? std::string("none") : list));
  }
  p.Heading(CostChart(s) ? "Cost per day" + currency : "Calls per day");
  p.Chart();
  p.Heading("By destination");
  std::vector<std::vector<std::string>> rows;
  for (const ReportRow& r : s.by_destination) rows.push_back(TotalsCells(s, r));
  p.Table(TotalsColumns(s, "destination"), rows);
  p.Heading("By extension");
  rows.clear();
  for (const ReportRow& r : s.by_extension) rows.push_back(TotalsCells(s, r));
  p.Table(TotalsColumns(s, "extension"), rows);

  p.Heading("Budget and bar events");
  if (s.events.empty()) {
    p.Paragraph("None this month.");
  } else {
    rows.clear();
    for (const Request& r : s.events) {
      rows.push_back({std::to_string(r.id), r.queued_at, RequestOriginName(r.origin),
                      RequestWhatText(r), RequestOutcomeText(r)});
    }
    p.Table({{"#", 30, true}, {"queued", 100}, {"origin", 50}, {"what", 210}, {"outcome", 109}},
            rows);
  }

  // These columns take 322 points; destination and cost add 177, for the 499 between the margins.
  // The cells below are pushed in this same order.
  std::vector<Column> calls = {{"date", 62}, {"time", 50}, {"number", 110},
                               {"duration", 55, true}, {"pulses", 45, true}};
  if (s.tariff.set) {
    calls.push_back({"destination", 110});
    calls.push_back({"cost", 67, true});
  }
  size_t i = 0;
  while (i < s.calls.size()) {
    const CallRecord& first = s.calls[i];
    p.Heading(CallPerson(first) + " (" + first.extension + ")");
    rows.clear();
    // The first call matches itself, so this loop moves i on at least once and the outer loop
    // ends. Grouping looks at neighbours, relying on BuildStatement having sorted the calls by
    // extension.
    for (; i < s.calls.size() && s.calls[i].extension == first.extension &&
           CallPerson(s.calls[i]) == CallPerson(first);
         ++i) {
      const CallRecord& c = s.calls[i];
      std::vector<std::string> cells = {c.start_date, c.start_time, c.dialled_number,
                                        FormatDuration(c.duration_seconds),
                                        std::to_string(c.pulses)};
      if (s.tariff.set) {
        cells.push_back(c.price.destination);
        cells.push_back(FormatCost(c.price.cost_cents));
      }
      rows.push_back(cells);
    }
    p.Table(calls, rows);
  }
  if (s.calls.empty()) {
    p.Heading("Calls");
    p.Paragraph("No calls this month.");
  }
  return p.Finish();
}

}  // namespace

namespace {

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string StatementPdf(const Statement& s) {
  // No extents are given, so the surface is unbounded. Nothing drawn on it is kept but the page
  // count that Draw returns.
  cairo_surface_t* counting = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
  cairo_t* cr = cairo_create(counting);
  const int pages = Draw(cr, s, 0);
  cairo_destroy(cr);
  cairo_surface_destroy(counting);

  // Cairo writes into this string through Append up to cairo_surface_finish, so it has to live and
  // stay in place until then.
  std::string bytes;
  cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(Append, &bytes, kWidth, kHeight);
  cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_TITLE,
                                 (s.office + " - " + s.Subject() + " " + s.Period()).c_str());
  cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATOR, "pbxhost");
  cr = cairo_create(pdf);
  Draw(cr, s, pages);
  cairo_destroy(cr);
  // Finishing writes out the rest of the PDF. The status is read after it, to include errors of
  // that last write, and before the surface is destroyed.
  cairo_surface_finish(pdf);
  const cairo_status_t status = cairo_surface_status(pdf);
  cairo_surface_destroy(pdf);
  if (status != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("cannot draw the statement: ") +
                             cairo_status_to_string(status));
  }
  return bytes;
}

void WriteStatementPdf(const Statement& s, const std::string& path) {
  // Drawing comes before the file is opened, so a failure there leaves an existing file as it was.
  const std::string bytes = StatementPdf(s);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, and a failed write may show first here, so the stream is tested
  // afterwards.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace pbxhost
