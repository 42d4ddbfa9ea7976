// /calls and /api/calls: a page of the calls of a filter; /api/calls.csv:
// every call of it.
#include <algorithm>

#include "host/billing/billing.h"
#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {
namespace {

constexpr long long kApiDefaultLimit = 100;
constexpr long long kMaxLimit = 1000;

// The filter's parameters, for links that keep it (pager, CSV, JSON).
std::string FilterQuery(const CallFilter& f) {
  QueryParams params = {{"from", f.from}, {"to", f.to}};
  if (!f.extension.empty()) params.emplace("extension", f.extension);
  if (!f.number_prefix.empty()) params.emplace("number_prefix", f.number_prefix);
  if (f.min_duration > 0) params.emplace("min_duration", std::to_string(f.min_duration));
  if (f.include_suspect) params.emplace("suspect", "1");
  return QueryText(params);
}

// The filter's "suspect calls too" switch.
Html SuspectBox(bool checked) {
  Attributes a = {{"type", "checkbox"}, {"name", "suspect"}, {"value", "1"}};
  if (checked) a.push_back({"checked", ""});
  return Void("input", a);
}

Html FilterForm(const CallFilter& f) {
  return Element(
      "form", {{"method", "get"}, {"action", "/calls"}, {"class", "filters"}, {"id", "filters"}},
      Field("From", "from", f.from, DateInput()) + Field("To", "to", f.to, DateInput()) +
          Field("Extension", "extension", f.extension, {{"size", "8"}}) +
          Field("Number starts with", "number_prefix", f.number_prefix, {{"size", "10"}}) +
          Field("Min. duration (s)", "min_duration",
                f.min_duration > 0 ? std::to_string(f.min_duration) : "",
                {{"size", "6"}, {"inputmode", "numeric"}}) +
          Element("label", Html::Text("With line noise") + SuspectBox(f.include_suspect)) +
          Button("Show"));
}

// The page of the same filter at `offset`: by its number while the pages
// are whole pages of the usual size.
std::string PageLink(const std::string& query, const CallFilter& f, long long offset,
                     long long page_size) {
  std::string link = "/calls?" + query;
  if (f.limit != page_size) link += "&limit=" + std::to_string(f.limit);
  if (offset % f.limit != 0) return link + "&offset=" + std::to_string(offset);
  return link + "&page=" + std::to_string(offset / f.limit + 1);
}

Html Pager(const CallsData& d, long long page_size) {
  const CallFilter& f = d.filter;
  const std::string query = FilterQuery(f);
  const long long first = d.total == 0 ? 0 : f.offset + 1;
  const long long last = f.offset + static_cast<long long>(d.calls.size());
  Html pager = Html::Text(std::to_string(first) + "-" + std::to_string(last) + " of " +
                          std::to_string(d.total) + " calls ");
  if (f.offset > 0) {
    pager += Link(PageLink(query, f, std::max(0LL, f.offset - f.limit), page_size), "previous");
  }
  if (last < d.total) pager += Link(PageLink(query, f, f.offset + f.limit, page_size), "next");
  return pager +
         Element("a", {{"href", "/api/calls.csv?" + query}, {"id", "csv"}, {"download", ""}},
                 Html::Text("CSV of all " + std::to_string(d.total))) +
         Link("/api/calls?" + query + "&offset=" + std::to_string(f.offset) +
                  "&limit=" + std::to_string(f.limit),
              "JSON");
}

Html CallsTable(const CallsData& d, const Tariff& tariff) {
  std::vector<Column> columns = {{"Date"},      {"Time"},   {"Duration", true},
                                 {"Extension"}, {"Name"},   {"Department"},
                                 {"Number"},    {"Pulses", true}};
  if (tariff.set) {
    columns.push_back({"Destination"});
    columns.push_back({"Cost " + tariff.currency, true});
  }
  columns.push_back({"Exchange"});
  std::vector<std::vector<Html>> rows;
  for (const CallRecord& c : d.calls) {
    std::vector<Html> row = {Html::Text(c.start_date),  Html::Text(c.start_time),
                             Html::Text(FormatDuration(c.duration_seconds)),
                             Html::Text(c.extension),   Html::Text(CallPerson(c)),
                             Html::Text(c.department),  Html::Text(c.dialled_number),
                             Html::Text(std::to_string(c.pulses))};
    if (tariff.set) {
      row.push_back(Html::Text(c.price.destination));
      row.push_back(Html::Text(FormatCost(c.price.cost_cents)));
    }
    row.push_back(Html::Text(c.exchange));
    rows.push_back(std::move(row));
  }
  return Table(columns, rows, {{"id", "calls"}});
}

}  // namespace

CallFilter CallFilterOf(Site& site, const HttpRequest& req) {
  CallFilter f;
  if (req.has_param("from") || req.has_param("to")) {
    f.from = Param(req, "from");
    f.to = Param(req, "to");
  } else {
    f.from = f.to = site.Today();
  }
  f.extension = Param(req, "extension");
  f.number_prefix = Param(req, "number_prefix");
  const std::string min = Param(req, "min_duration");
  if (!min.empty()) f.min_duration = ParseNumber(min, 0, 100000000, "minimum duration");
  f.include_suspect = Param(req, "suspect") == "1";
  CheckCallFilter(f);
  return f;
}

CallsData ReadCalls(Site& site, const HttpRequest& req, long long default_limit) {
  CallsData d;
  d.filter = CallFilterOf(site, req);
  CallFilter& f = d.filter;
  const std::string limit = Param(req, "limit");
  const std::string offset = Param(req, "offset");
  const std::string page = Param(req, "page");
  f.limit = limit.empty() ? default_limit : ParseNumber(limit, 1, kMaxLimit, "limit");
  if (!page.empty()) {
    f.offset = (ParseNumber(page, 1, 100000000, "page") - 1) * f.limit;
  } else {
    f.offset = offset.empty() ? 0 : ParseNumber(offset, 0, 1000000000000LL, "offset");
  }
  site.WithStore([&](Store& store) {
    d.total = store.CountCalls(f);
    d.calls = store.ListCalls(f);
    d.archived = ArchivedInPeriod(store.ArchivedMonths(), f.from, f.to);
  });
  return d;
}

Html ArchivedNoteHtml(const std::vector<ArchivedMonth>& archived, const std::string& counted) {
  if (archived.empty()) return Html();
  std::string months, files;
  for (const ArchivedMonth& m : archived) {
    months += (months.empty() ? "" : ", ") + m.month;
    files += (files.empty() ? "" : ", ") + m.file;
  }
  return Element("p", {{"class", "note"}, {"id", "archived"}},
                 Html::Text("The calls of " + months + " are archived (" + files + "); " +
                            counted + " `pbxhost archive restore FILE` puts a month back."));
}

json CallsDataJson(const CallsData& d, const Tariff& tariff) {
  return {{"total", d.total},
          {"calls", CallsJson(d.calls, tariff)},
          {"offset", d.filter.offset},
          {"limit", d.filter.limit}};
}

void CallsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const long long page_size = site.options().page_size;
  const CallsData d = ReadCalls(site, req, page_size);
  const Html content = FilterForm(d.filter) +
                       ArchivedNoteHtml(d.archived, "they are not in this list.") +
                       Element("div", {{"class", "pager"}, {"id", "pager"}}, Pager(d, page_size)) +
                       CallsTable(d, site.options().tariff);
  SendPage(res, site.MakeFrame("Calls", "calls", v), content);
}

void CallsApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  SendJson(res, CallsDataJson(ReadCalls(site, req, kApiDefaultLimit), site.options().tariff));
}

void CallsCsvApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor&) {
  const CallFilter f = CallFilterOf(site, req);
  const std::vector<CallRecord> calls = site.WithStore([&](Store& store) { return store.ListCalls(f); });
  const std::string name = "calls" + (f.from.empty() ? "" : "-" + f.from) +
                           (f.to.empty() ? "" : "-" + f.to) + ".csv";
  SendFile(res, name, CallsCsv(calls, site.options().tariff), kCsv);
}

}  // namespace pbxhost::web
