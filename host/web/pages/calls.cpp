// /calls and /api/calls: a page of the calls of a filter; /api/calls.csv
// and /api/calls.json: every call of it, streamed.
#include <algorithm>
#include <memory>

#include "common/text.h"
#include "host/billing/billing.h"
#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {
namespace {

// The refusal of a search too long (the page's own texts of it are in
// texts.h).
constexpr size_t kSearchMax = 64;

// `text` without the spaces at its ends.
std::string Trimmed(const std::string& text) {
  // Spaces and tabs alone count as blank. In "  ab " the first other character is at 2 and the
  // last at 3, so 3 - 2 + 1 = 2 characters are kept.
  const size_t first = text.find_first_not_of(" \t");
  // A text of blanks has no first character; substr from npos would throw.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A call as a visitor whose numbers are masked by `mask` digits sees it.
CallRecord Shown(const CallRecord& c, int mask) {
  // Zero means the visitor sees whole numbers. Otherwise the copy changes in its dialled number
  // and the rest of the record stays, so the caller's record is untouched.
  if (mask <= 0) return c;
  CallRecord shown = c;
  shown.dialled_number = MaskNumber(c.dialled_number, mask);
  return shown;
}

// The size of an answer from /api/calls when the query names no limit; the page uses the site's
// page size instead.
constexpr long long kApiDefaultLimit = 100;
// The most a query's own `limit` may ask for.
constexpr long long kMaxLimit = 1000;

// The first and last days of `month` ("YYYY-MM"); false for no month.
bool MonthDates(const std::string& month, std::string* first, std::string* last) {
  // The length is tested first because the fixed positions below are read without a further check.
  if (month.size() != 7 || month[4] != '-') return false;
  // Everything but the dash must be a digit. After this stoi can neither throw nor meet a sign or
  // a space.
  for (const size_t i : {0, 1, 2, 3, 5, 6}) {
    if (month[i] < '0' || month[i] > '9') return false;
  }
  const int year = std::stoi(month.substr(0, 4));
  const int m = std::stoi(month.substr(5, 2));
  // The month has to be in range before it indexes kDays. This also refuses the year "0000".
  if (m < 1 || m > 12 || year < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian rule: 2024 and 2000 are leap years, 1900 is not, so "2024-02" ends on the 29th
  // and "1900-02" on the 28th.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // No month has fewer than 28 days, so the day needs no leading zero. The two results are written
  // after the last test that can fail; on false they keep what they held.
  const int days = m == 2 && leap ? 29 : kDays[m - 1];
  *first = month + "-01";
  *last = month + "-" + std::to_string(days);
  return true;
}

// The orders the page offers, by the name of the query's `sort`: the
// only ones a query may ask for.
constexpr std::pair<const char*, CallOrder> kSorts[] = {
    {"start", CallOrder::kStart},         {"duration", CallOrder::kDuration},
    {"extension", CallOrder::kExtension}, {"name", CallOrder::kName},
    {"department", CallOrder::kDepartment}, {"number", CallOrder::kNumber},
    {"pulses", CallOrder::kPulses},       {"destination", CallOrder::kDestination},
    {"cost", CallOrder::kCost},           {"exchange", CallOrder::kExchange}};

// The way back from an order to its name in a query. An order missing from kSorts would come out
// as "start", so a new one needs its entry there.
const char* SortName(CallOrder order) {
  for (const auto& [name, o] : kSorts) {
    if (o == order) return name;
  }
  return "start";
}

// The filter's parameters, for links that keep it (pager, CSV, JSON);
// without its order when `with_order` is false.
std::string FilterQuery(const CallFilter& f, bool with_order = true) {
  // Both dates go in even when empty, because CallFilterOf takes a query with neither of them as
  // today's calls. Other fields are added when they differ from their defaults. The departments
  // and hidden digits are left out on purpose: CallFilterOf works them out from the visitor on
  // each request.
  QueryParams params = {{"from", f.from}, {"to", f.to}};
  if (with_order && f.order != CallOrder::kStart) params.emplace("sort", SortName(f.order));
  if (with_order && f.descending) params.emplace("desc", "1");
  if (!f.extension.empty()) params.emplace("extension", f.extension);
  if (!f.number_prefix.empty()) params.emplace("number_prefix", f.number_prefix);
  if (!f.search.empty()) params.emplace("q", f.search);
  if (f.min_duration > 0) params.emplace("min_duration", std::to_string(f.min_duration));
  if (f.include_suspect) params.emplace("suspect", "1");
  return QueryText(params);
}

// The filter's "suspect calls too" switch.
Html SuspectBox(bool checked) {
  // Browsers send nothing for an unticked box, so a missing "suspect" means off, as CallFilterOf
  // reads it.
  Attributes a = {{"type", "checkbox"}, {"name", "suspect"}, {"value", "1"}};
  if (checked) a.push_back({"checked", ""});
  return Void("input", a);
}

// "YYYY-MM" when the filter's period is that whole month, else "".
std::string MonthOf(const CallFilter& f) {
  // Both dates must be full ones sharing their first seven characters, the year and month, before
  // the days are compared.
  if (f.from.size() != 10 || f.to.size() != 10 || f.from.compare(0, 7, f.to, 0, 7) != 0) return "";
  std::string first, last;
  // 2024-02-01 to 2024-02-29 gives "2024-02"; ending on the 28th it gives "", as the period is
  // then no whole month.
  if (!MonthDates(f.from.substr(0, 7), &first, &last) || f.from != first || f.to != last) return "";
  return f.from.substr(0, 7);
}

// The filter's order, kept by its forms.
Html OrderFields(const CallFilter& f) {
  // Without these hidden fields a new search would fall back to the default order, by start and
  // ascending.
  Html fields;
  if (f.order != CallOrder::kStart) fields += Hidden("sort", SortName(f.order));
  if (f.descending) fields += Hidden("desc", "1");
  return fields;
}

// A month picked beside the dates: the same filter for that whole month.
Html MonthForm(const CallFilter& f, Language l) {
  // Carries the filter but for its dates, which the month replaces. If the month is left empty,
  // the query has no dates at all and CallFilterOf shows today's calls.
  Html hidden = OrderFields(f);
  if (!f.extension.empty()) hidden += Hidden("extension", f.extension);
  if (!f.number_prefix.empty()) hidden += Hidden("number_prefix", f.number_prefix);
  if (!f.search.empty()) hidden += Hidden("q", f.search);
  if (f.min_duration > 0) hidden += Hidden("min_duration", std::to_string(f.min_duration));
  if (f.include_suspect) hidden += Hidden("suspect", "1");
  return Element("form",
                 {{"method", "get"}, {"action", "/calls"}, {"class", "filters"}, {"id", "month"}},
                 hidden + Field(Tr(l, Text::kMonth), "month", MonthOf(f), {{"type", "month"}}) +
                     Button(Tr(l, Text::kShowTheMonth)));
}

Html FilterForm(const CallFilter& f, Language l) {
  // Neither limit nor offset is among the fields, so a changed filter starts again at its first
  // page in the usual size.
  return Element(
      "form", {{"method", "get"}, {"action", "/calls"}, {"class", "filters"}, {"id", "filters"}},
      OrderFields(f) +
          Field(Tr(l, Text::kSearch), "q", f.search,
                {{"type", "search"}, {"size", "14"}, {"placeholder", Tr(l, Text::kSearchHint)},
                 {"maxlength", std::to_string(kSearchMax)}}) +
          Field(Tr(l, Text::kFrom), "from", f.from, DateInput()) +
          Field(Tr(l, Text::kTo), "to", f.to, DateInput()) +
          Field(Tr(l, Text::kExtension), "extension", f.extension, {{"size", "8"}}) +
          Field(Tr(l, Text::kNumberStartsWith), "number_prefix", f.number_prefix, {{"size", "10"}}) +
          Field(Tr(l, Text::kMinDuration), "min_duration",
                f.min_duration > 0 ? std::to_string(f.min_duration) : "",
                {{"size", "6"}, {"inputmode", "numeric"}}) +
          Element("label", Html::Text(Tr(l, Text::kWithLineNoise)) + SuspectBox(f.include_suspect)) +
          Button(Tr(l, Text::kShow)));
}

// The page of the same filter at `offset`: by its number while the pages
// are whole pages of the usual size.
std::string PageLink(const std::string& query, const CallFilter& f, long long offset,
                     long long page_size) {
  std::string link = "/calls?" + query;
  // A size other than the usual one has to travel with the link, or ReadCalls would put its
  // default in its place.
  if (f.limit != page_size) link += "&limit=" + std::to_string(f.limit);
  // With a limit of 50, offset 100 is a whole number of pages and becomes page=3, while offset 30
  // is not and stays offset=30. The limit must not be zero here, as it divides.
  if (offset % f.limit != 0) return link + "&offset=" + std::to_string(offset);
  return link + "&page=" + std::to_string(offset / f.limit + 1);
}

Html Pager(const CallsData& d, long long page_size, Language l) {
  const CallFilter& f = d.filter;
  const std::string query = FilterQuery(f);
  // Counted from 1, but an empty result reads 0 to 0. With offset 100, limit 50 and 120 calls in
  // total, 20 are listed and the range is 101 to 120, with no next link.
  const long long first = d.total == 0 ? 0 : f.offset + 1;
  const long long last = f.offset + static_cast<long long>(d.calls.size());
  Html pager = Html::Text(Tr(l, Text::kPagerRange, {std::to_string(first), std::to_string(last),
                                                    std::to_string(d.total)}));
  if (f.offset > 0) {
    // Held at 0, so that from offset 30 with a limit of 50 the previous page starts at the first
    // call and not at -20.
    pager += Link(PageLink(query, f, std::max(0LL, f.offset - f.limit), page_size),
                  Tr(l, Text::kPrevious));
  }
  if (last < d.total) {
    pager += Link(PageLink(query, f, f.offset + f.limit, page_size), Tr(l, Text::kNext));
  }
  // The CSV link names no offset or limit because the export covers the whole filter; the JSON
  // link asks for just the calls on this page.
  return pager +
         Element("a", {{"href", "/api/calls.csv?" + query}, {"id", "csv"}, {"download", ""}},
                 Html::Text(Tr(l, Text::kCsvOfAll, {std::to_string(d.total)}))) +
         Link("/api/calls?" + query + "&offset=" + std::to_string(f.offset) +
                  "&limit=" + std::to_string(f.limit),
              "JSON");
}

Html CallsTable(const CallsData& d, const Tariff& tariff, Language l) {
  // The sums of the whole filter, not of this page alone.
  std::vector<Html> totals = {Html::Text(Tr(l, Text::kAllCalls, {std::to_string(d.totals.calls)})),
                              Html(), Html::Text(FormatDuration(d.totals.total_seconds)),
                              Html(), Html(), Html(), Html(),
                              Html::Text(std::to_string(d.totals.pulses))};
  // The sums, the columns and the rows are built apart and must agree cell by cell: eight to begin
  // with, destination and cost if a tariff is set, then the exchange. All three places use this
  // same test.
  if (tariff.set) {
    totals.push_back(Html());
    totals.push_back(Html::Text(CostShown(l, d.totals)));
  }
  totals.push_back(Html());
  const CallFilter& f = d.filter;
  // A title sorts by its column; the column sorted by, the other way.
  const auto sortable = [&](std::string title, CallOrder order, bool numeric = false) {
    Column c{std::move(title), numeric};
    const bool here = f.order == order;
    // The filter comes without its order, or the link would carry `sort` and `desc` twice. Sorted
    // by cost ascending, the cost title links to desc=1; sorted descending, it links to ascending;
    // other titles start ascending. Offset and limit are dropped, so a new order opens at its
    // first page.
    c.href = "/calls?" + FilterQuery(f, false) + "&sort=" + SortName(order) +
             (here && !f.descending ? "&desc=1" : "");
    if (here) c.sorted = f.descending ? "descending" : "ascending";
    return c;
  };
  std::vector<Column> columns = {sortable(Tr(l, Text::kDate), CallOrder::kStart),
                                 {Tr(l, Text::kTime)},
                                 sortable(Tr(l, Text::kDuration), CallOrder::kDuration, true),
                                 sortable(Tr(l, Text::kExtension), CallOrder::kExtension),
                                 sortable(Tr(l, Text::kName), CallOrder::kName),
                                 sortable(Tr(l, Text::kDepartment), CallOrder::kDepartment),
                                 sortable(Tr(l, Text::kNumber), CallOrder::kNumber),
                                 sortable(Tr(l, Text::kPulses), CallOrder::kPulses, true)};
  if (tariff.set) {
    columns.push_back(sortable(Tr(l, Text::kDestination), CallOrder::kDestination));
    columns.push_back(sortable(Tr(l, Text::kCost, {tariff.currency}), CallOrder::kCost, true));
  }
  columns.push_back(sortable(Tr(l, Text::kExchange), CallOrder::kExchange));
  std::vector<std::vector<Html>> rows;
  // The numbers need no masking here: ReadCalls has already masked them for this visitor.
  for (const CallRecord& c : d.calls) {
    std::vector<Html> row = {Html::Text(DateShown(l, c.start_date)),  Html::Text(c.start_time),
                             Html::Text(FormatDuration(c.duration_seconds)),
                             Html::Text(c.extension),   Html::Text(CallPerson(c)),
                             Html::Text(c.department),  Html::Text(c.dialled_number),
                             Html::Text(std::to_string(c.pulses))};
    if (tariff.set) {
      row.push_back(Html::Text(c.price.destination));
      row.push_back(Html::Text(CostShown(l, c.price.cost_cents)));
    }
    row.push_back(Html::Text(c.exchange));
    rows.push_back(std::move(row));
  }
  return Table(columns, rows, {{"id", "calls"}}, totals);
}

// "calls-2026-06-01-2026-06-30.csv": the export's file, by its period.
std::string ExportName(const CallFilter& f, const char* suffix) {
  // An open end leaves out its part: with no first day and 2026-06-30 as the last the name is
  // "calls-2026-06-30.csv".
  return "calls" + (f.from.empty() ? "" : "-" + f.from) + (f.to.empty() ? "" : "-" + f.to) + suffix;
}

}  // namespace

// Page, JSON and both exports build their filter here, so the same query means the same calls in
// each. Limit and offset are left alone; ReadCalls sets them.
CallFilter CallFilterOf(Site& site, const HttpRequest& req, const Visitor& v) {
  CallFilter f;
  // Taken from the visitor and not from the query, so a request cannot widen the departments it
  // reads.
  f.departments = site.Scope(v);
  const std::string month = Param(req, "month");
  // A month wins over dates in the same query. One date parameter, even an empty one, is enough to
  // take both as given; today is the answer to a query with neither.
  if (!month.empty()) {
    if (!MonthDates(month, &f.from, &f.to)) {
      throw Refusal{400, Text::kMonthMustBe, {pbxcommon::Shown(month)}};
    }
  } else if (req.has_param("from") || req.has_param("to")) {
    f.from = Param(req, "from");
    f.to = Param(req, "to");
  } else {
    f.from = f.to = site.Today();
  }
  f.extension = Param(req, "extension");
  f.number_prefix = Param(req, "number_prefix");
  f.search = Trimmed(Param(req, "q"));
  // Measured after trimming, so blanks at the ends do not count, and in bytes, so a letter outside
  // ASCII counts more than once in UTF-8.
  if (f.search.size() > kSearchMax) throw Refusal{400, Text::kSearchTooLong, {std::to_string(kSearchMax)}};
  // Whoever sees numbers masked searches, and finds by prefix, their
  // visible start alone.
  if (site.Masked(v)) f.hidden_digits = site.options().mask_digits;
  const std::string min = Param(req, "min_duration");
  // An empty field keeps the filter's default; the form sends one when no minimum is set.
  if (!min.empty()) f.min_duration = ParseNumber(min, 0, 100000000, "minimum duration");
  f.include_suspect = Param(req, "suspect") == "1";
  const std::string sort = Param(req, "sort");
  if (!sort.empty()) {
    const auto it = std::find_if(std::begin(kSorts), std::end(kSorts),
                                 [&](const auto& s) { return sort == s.first; });
    if (it == std::end(kSorts)) {
      // The refusal lists the names from kSorts itself, "start, duration, ...", so a new order
      // appears in it without a change here.
      std::string names;
      for (const auto& [name, o] : kSorts) names += std::string(names.empty() ? "" : ", ") + name;
      throw Refusal{400, Text::kSortMustBe, {pbxcommon::Shown(sort), names}};
    }
    f.order = it->second;
  }
  f.descending = Param(req, "desc") == "1";
  // Last, when the dates, texts and order are all in place for the check.
  CheckCallFilter(f);
  return f;
}

CallsData ReadCalls(Site& site, const HttpRequest& req, const Visitor& v, long long default_limit) {
  CallsData d;
  d.filter = CallFilterOf(site, req, v);
  CallFilter& f = d.filter;
  const std::string limit = Param(req, "limit");
  const std::string offset = Param(req, "offset");
  const std::string page = Param(req, "page");
  // Read before the page, whose offset is counted in limits. The default is used as it is, outside
  // the 1 to kMaxLimit range set for a query's value.
  f.limit = limit.empty() ? default_limit : ParseNumber(limit, 1, kMaxLimit, "limit");
  if (!page.empty()) {
    // Page 3 with a limit of 50 gives offset (3 - 1) * 50 = 100. A page wins over an offset, and
    // at the largest values the product stays below 10^11, well within a long long.
    f.offset = (ParseNumber(page, 1, 100000000, "page") - 1) * f.limit;
  } else {
    f.offset = offset.empty() ? 0 : ParseNumber(offset, 0, 1000000000000LL, "offset");
  }
  // The count, the calls, the sums and the archived months are read in one WithReader call, from
  // the same store.
  site.WithReader([&](Store& store) {
    d.total = store.CountCalls(f);
    d.calls = store.ListCalls(f);
    ReportQuery q;
    q.filter = f;
    // Cleared in the query's own copy, so the sums are not cut to this page while `f` keeps its
    // values for the pager.
    q.filter.limit = q.filter.offset = 0;
    q.group = ReportGroup::kMonth;
    // The report comes by month; adding up its rows gives the sums over the whole period. Unpriced
    // calls are counted beside the cost, as a cost alone would not show that some are missing from
    // it.
    for (const ReportRow& r : store.Report(q)) {
      d.totals.calls += r.calls;
      d.totals.total_seconds += r.total_seconds;
      d.totals.pulses += r.pulses;
      d.totals.cost_cents += r.cost_cents;
      d.totals.unpriced += r.unpriced;
    }
    d.archived = ArchivedInPeriod(store.ArchivedMonths(), f.from, f.to);
  });
  // Done after the reading, so that the store matches on its own numbers, limited by
  // hidden_digits, and the page and the JSON both get the masked ones.
  site.MaskCalls(v, &d.calls);
  return d;
}

Html ArchivedNoteHtml(const std::vector<ArchivedMonth>& archived, const std::string& counted,
                      Language l) {
  // No archived month in the period, no note: the empty Html can be joined into the page without a
  // test by the caller.
  if (archived.empty()) return Html();
  std::string months, files;
  for (const ArchivedMonth& m : archived) {
    // Months and files are joined in the same order, so the first file named belongs to the first
    // month. `counted` is the caller's own ending of the sentence.
    months += (months.empty() ? "" : ", ") + MonthShown(l, m.month);
    files += (files.empty() ? "" : ", ") + m.file;
  }
  return Element("p", {{"class", "note"}, {"id", "archived"}},
                 Html::Text(Tr(l, Text::kArchivedNote, {months, files, counted})));
}

json CallsDataJson(const CallsData& d, const Tariff& tariff) {
  // "total" and "totals" cover the whole filter, "calls" holds this page of it. The offset and
  // limit are those applied, defaults included, so a client can work out the next page.
  return {{"total", d.total},
          {"calls", CallsJson(d.calls, tariff)},
          {"totals",
           {{"calls", d.totals.calls},
            {"total_seconds", d.totals.total_seconds},
            {"pulses", d.totals.pulses},
            {"cost_cents", d.totals.cost_cents},
            {"unpriced", d.totals.unpriced}}},
          {"offset", d.filter.offset},
          {"limit", d.filter.limit}};
}

void CallsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  // One value serves as ReadCalls' default limit and as the usual size for the pager. They have to
  // be the same, since PageLink leaves the limit out of a link when it equals this size.
  const long long page_size = site.options().page_size;
  const CallsData d = ReadCalls(site, req, v, page_size);
  const Language l = v.language;
  const Html content = FilterForm(d.filter, l) + MonthForm(d.filter, l) +
                       ArchivedNoteHtml(d.archived, Tr(l, Text::kArchivedNotListed), l) +
                       Element("div", {{"class", "pager"}, {"id", "pager"}}, Pager(d, page_size, l)) +
                       CallsTable(d, site.options().tariff, l);
  SendPage(res, site.MakeFrame(Tr(l, Text::kMenuCalls), "calls", v), content);
}

void CallsApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  SendJson(res, CallsDataJson(ReadCalls(site, req, v, kApiDefaultLimit), site.options().tariff));
}

// Every call of the filter, read from the store and sent call by call: a
// year's export holds no more than a piece of itself at a time.
void CallsCsvApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const CallFilter f = CallFilterOf(site, req, v);
  // The export does not pass through ReadCalls and its MaskCalls, so the mask is worked out once
  // here and Shown applies it to each record as it is sent.
  const int mask = site.Masked(v) ? site.options().mask_digits : 0;
  std::shared_ptr<Store> reader = site.HoldReader();
  const Tariff* tariff = &site.options().tariff;
  // The function holds the reader by shared_ptr, which keeps the store alive for as long as the
  // stream needs it. The tariff is a plain pointer into the site's options, so the site has to
  // outlive the stream.
  SendStream(res, ExportName(f, ".csv"), kCsv, [reader, f, tariff, mask](const SendText& send) {
    if (!send(CallsCsvHeader(*tariff))) return;
    // The result of `send` goes back to EachCall with each record, which lets a failed sending end
    // the reading early.
    reader->EachCall(f, [&](const CallRecord& c) { return send(CallCsvRow(Shown(c, mask), *tariff)); });
  });
}

void CallsJsonApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const CallFilter f = CallFilterOf(site, req, v);
  const int mask = site.Masked(v) ? site.options().mask_digits : 0;
  std::shared_ptr<Store> reader = site.HoldReader();
  const Tariff* tariff = &site.options().tariff;
  SendStream(res, ExportName(f, ".json"), kJson, [reader, f, tariff, mask](const SendText& send) {
    // Tells whether a comma is due. The array is put together by hand, as "[", the records and
    // "]", because a json array would hold the whole export in memory. Two calls give [a,b], none
    // gives [].
    bool first = true;
    if (!send("[")) return;
    reader->EachCall(f, [&](const CallRecord& c) {
      const std::string item = (first ? "" : ",") + CallJson(Shown(c, mask), *tariff).dump();
      first = false;
      return send(item);
    });
    send("]");
  });
}

}  // namespace pbxhost::web
