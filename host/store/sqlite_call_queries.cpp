#include "host/store/sqlite_call_queries.h"

#include <string>

namespace pbxhost {
namespace {

#define PBX_NO_DIGITS(x)                                                                  \
  "replace(replace(replace(replace(replace(replace(replace(replace(replace(replace(" x    \
  ", '0', ''), '1', ''), '2', ''), '3', ''), '4', ''), '5', ''), '6', ''), '7', ''), "   \
  "'8', ''), '9', '')"
// The length of a number's visible start with ?19 digits hidden: as many
// characters as it has digits less ?19 (digits counted as the characters
// that go when the ten digits are taken out), which never reaches a hidden
// digit.
#define PBX_VISIBLE_LENGTH \
  "max(length(dialled_number) - length(" PBX_NO_DIGITS("dialled_number") ") - ?19, 0)"

// Filters that narrow what the index range gives; an empty value switches
// each off. The number prefix, for a visitor with ?19 digits hidden, only
// where it lies whole within the number's visible start.
#define PBX_CALL_FILTERS                                                      \
  " AND (?1 = '' OR exchange = ?1)"                                           \
  " AND (?5 = '' OR (substr(dialled_number, 1, length(?5)) = ?5"             \
  " AND (?19 <= 0 OR length(?5) <= " PBX_VISIBLE_LENGTH ")))"                 \
  " AND duration_seconds >= ?6 AND (?7 <> 0 OR suspect = 0)"
// A manager's departments (DepartmentsText, ?17): by the department of a
// row that has it, or by the call's directory entries, each looked up by
// the whole key.
//
// With them the search (?18, CallFilter::search) of the number's visible
// start, the extension or the name: instr, no LIKE, so that no character of
// the search is a wildcard. lower() folds A to Z alone, on both sides. Of
// the number, with ?19 digits hidden, its visible start alone.
#define PBX_SEARCH_OF(name)                                                                \
  " AND (?18 = '' OR instr(CASE WHEN ?19 <= 0 THEN dialled_number ELSE "                  \
  "substr(dialled_number, 1, " PBX_VISIBLE_LENGTH ") END, ?18) > 0 "                      \
  "OR instr(extension, ?18) > 0 OR instr(lower(" name "), lower(?18)) > 0)"
#define PBX_IN_DEPARTMENTS_OF(department) \
  " AND (?17 = '' OR instr(?17, char(31) || " department " || char(31)) > 0)"
#define PBX_IN_DEPARTMENTS PBX_IN_DEPARTMENTS_OF("department") PBX_SEARCH_OF("name")
#define PBX_LOOKUP(field)                                                                     \
  "coalesce((SELECT d." field " FROM directory d WHERE d.extension = calls.extension "        \
  "AND d.exchange = calls.exchange), (SELECT d." field " FROM directory d "                   \
  "WHERE d.extension = calls.extension AND d.exchange = ''), '')"
#define PBX_IN_DEPARTMENTS_LOOKUP \
  PBX_IN_DEPARTMENTS_OF(PBX_LOOKUP("department")) PBX_SEARCH_OF(PBX_LOOKUP("name"))
#define PBX_ANY_EXTENSION \
  " WHERE start_date BETWEEN ?2 AND ?3 AND (?4 = '' OR extension = ?4)" PBX_CALL_FILTERS
#define PBX_ONE_EXTENSION " WHERE extension = ?4 AND start_date BETWEEN ?2 AND ?3" PBX_CALL_FILTERS

// A call's directory entry: its exchange's own (de), else the shared one
// (ds); each a lookup by the whole primary key. Every field of an own
// entry counts, empty or not: it replaces the shared entry whole.
#define PBX_DIRECTORY_JOINS                                                             \
  " LEFT JOIN directory de ON de.extension = c.extension AND de.exchange = c.exchange"  \
  " LEFT JOIN directory ds ON ds.extension = c.extension AND ds.exchange = ''"
#define PBX_ENTRY_FIELDS                                                                \
  "coalesce(de.name, ds.name, '') AS name, "                                            \
  "coalesce(de.department, ds.department, '') AS department, "                          \
  "coalesce(de.cost_centre, ds.cost_centre, '') AS cost_centre"

#define PBX_CALL_COLUMNS                                                                  \
  "c.id, c.call_key, c.exchange, c.start_date, c.start_time, c.duration_seconds, "        \
  "c.extension, c.dialled_number, c.pulses, c.received_at, "                              \
  "coalesce(l.line_key, '') AS line_key, c.suspect, c.destination, c.cost_cents, c.rate, " \
  "c.tariff, c.rated_at, " PBX_ENTRY_FIELDS

#define PBX_LIST(where, order)                                                    \
  "SELECT * FROM (SELECT " PBX_CALL_COLUMNS " FROM calls c "                      \
  "LEFT JOIN record_lines l ON l.id = c.line_id" PBX_DIRECTORY_JOINS ")" where    \
  PBX_IN_DEPARTMENTS " ORDER BY " order " LIMIT ?8 OFFSET ?9"
#define PBX_BY_START "start_date, start_time, id"
#define PBX_COSTLIEST "cost_cents IS NULL, cost_cents DESC, start_date, start_time, id"

#define PBX_REPORT_OF(key, from, where)                                         \
  "SELECT " key " AS k, count(*), coalesce(sum(duration_seconds), 0), "       \
  "coalesce(sum(pulses), 0), coalesce(sum(cost_cents), 0), "                  \
  "count(*) - count(cost_cents) FROM " from where " GROUP BY k ORDER BY k"
#define PBX_REPORT(key, where) PBX_REPORT_OF(key, "calls", where PBX_IN_DEPARTMENTS_LOOKUP)
// The groups of the directory: the calls with their entries' fields.
#define PBX_NAMED_REPORT(key, where)                                                      \
  PBX_REPORT_OF(key, "(SELECT c.*, " PBX_ENTRY_FIELDS " FROM calls c" PBX_DIRECTORY_JOINS ")", \
                where PBX_IN_DEPARTMENTS)

// The first ?10 characters of the number as a visitor with ?19 digits
// hidden sees it (pbx_masked_number: MaskedNumber).
#define PBX_PREFIX_KEY                                                   \
  "substr(CASE WHEN ?19 <= 0 THEN dialled_number "                      \
  "ELSE pbx_masked_number(dialled_number, ?19) END, 1, ?10)"

// In the order of GroupIndex.
#define PBX_REPORTS(where)                                                        \
  {PBX_REPORT("extension", where), PBX_REPORT("start_date", where),               \
   PBX_REPORT("substr(start_date, 1, 7)", where),                                 \
   PBX_REPORT(PBX_PREFIX_KEY, where),                                             \
   PBX_NAMED_REPORT("CASE WHEN name <> '' THEN name ELSE extension END", where),  \
   PBX_NAMED_REPORT("department", where), PBX_NAMED_REPORT("cost_centre", where), \
   PBX_REPORT("destination", where)}

// Each order of CallOrder, ascending and descending (kCostliest: once),
// in the order of the enum: OrderSlot.
#define PBX_BY(column) \
  PBX_LIST_W(column ", " PBX_BY_START), PBX_LIST_W(column " DESC, " PBX_BY_START)
#define PBX_ORDERS                                                                        \
  PBX_LIST_W(PBX_BY_START), PBX_LIST_W("start_date DESC, start_time DESC, id DESC"),      \
      PBX_LIST_W(PBX_COSTLIEST), PBX_BY("duration_seconds"), PBX_BY("extension"),        \
      PBX_BY("name"), PBX_BY("department"), PBX_BY("dialled_number"), PBX_BY("pulses"),  \
      PBX_BY("destination"), PBX_LIST_W("cost_cents IS NULL, cost_cents, " PBX_BY_START), \
      PBX_LIST_W(PBX_COSTLIEST), PBX_BY("exchange")
constexpr int kListSlots = 2 * kCallOrders - 1;
#define PBX_LIST_W(order) PBX_LIST(PBX_ANY_EXTENSION, order)
constexpr const char* kListAny[kListSlots] = {PBX_ORDERS};
#undef PBX_LIST_W
#define PBX_LIST_W(order) PBX_LIST(PBX_ONE_EXTENSION, order)
constexpr const char* kListOne[kListSlots] = {PBX_ORDERS};
#undef PBX_LIST_W
constexpr const char* const* kList[2] = {kListAny, kListOne};

// The filter's order's text in kList: kStart at 0 and 1, kCostliest at 2,
// then each column's two.
int OrderSlot(const CallFilter& f) {
  const int order = static_cast<int>(f.order);
  if (f.order == CallOrder::kCostliest) return 2;
  const int slot = order == 0 ? 0 : 2 * order - 1;
  return slot + (f.descending ? 1 : 0);
}
constexpr const char* kCount[] = {
    "SELECT count(*) FROM calls" PBX_ANY_EXTENSION PBX_IN_DEPARTMENTS_LOOKUP,
    "SELECT count(*) FROM calls" PBX_ONE_EXTENSION PBX_IN_DEPARTMENTS_LOOKUP};
// The calls' starts, for CallsByWeekHour, in the order of the index the
// period walks (by date, then time, within an extension's): the store
// counts each run of one day and hour. A GROUP BY here sorted every call
// into a temporary tree first, twice the time.
constexpr const char* kDayHours[] = {
    "SELECT start_date, start_time FROM calls" PBX_ANY_EXTENSION PBX_IN_DEPARTMENTS_LOOKUP,
    "SELECT start_date, start_time FROM calls" PBX_ONE_EXTENSION PBX_IN_DEPARTMENTS_LOOKUP};
constexpr int kGroups = 8;
constexpr const char* kReport[2][kGroups] = {PBX_REPORTS(PBX_ANY_EXTENSION),
                                             PBX_REPORTS(PBX_ONE_EXTENSION)};

// The totals: the whole months from the month totals, the days at the
// period's ends from the day totals (each range a branch of its own, so
// that each walks the primary key), each row with its group key; the
// store sums them per key (SumPerKey), which costs less than SQLite's sort
// of every row for a GROUP BY (the days of a month: some 24,000 rows for a
// few hundred keys).
#define PBX_TOTALS_FILTERS \
  " AND (?1 = '' OR exchange = ?1) AND (?4 = '' OR extension = ?4) AND (?7 <> 0 OR suspect = 0)"
#define PBX_TOTALS_COLUMNS " AS k, calls, seconds, pulses, cost_cents, unpriced"
#define PBX_TOTALS_OF(months, month_key, days, day_key)                                       \
  "SELECT " month_key PBX_TOTALS_COLUMNS " FROM " months " "                                \
  "WHERE month BETWEEN ?11 AND ?12" PBX_TOTALS_FILTERS " UNION ALL "                         \
  "SELECT " day_key PBX_TOTALS_COLUMNS " FROM " days " "                                    \
  "WHERE day BETWEEN ?13 AND ?14" PBX_TOTALS_FILTERS " UNION ALL "                           \
  "SELECT " day_key PBX_TOTALS_COLUMNS " FROM " days " "                                    \
  "WHERE day BETWEEN ?15 AND ?16" PBX_TOTALS_FILTERS
#define PBX_TOTALS(month_key, day_key) \
  PBX_TOTALS_OF("call_totals_by_month", month_key, "call_totals_by_day", day_key)

// The groups of the directory: each extension's sums over the period
// (the months and the days at the ends of each extension alone), then those
// few rows with the entries the directory holds now, found as a call's
// are (PBX_DIRECTORY_JOINS), summed per group key.
#define PBX_EXTENSION_COLUMNS " exchange, extension, calls, seconds, pulses, cost_cents, unpriced"
#define PBX_ENTRY_TOTALS(key)                                                                  \
  "SELECT " key " AS k, sum(calls), sum(seconds), sum(pulses), sum(cost_cents), sum(unpriced) " \
  "FROM (SELECT c.*, " PBX_ENTRY_FIELDS " FROM ("                                              \
  "SELECT exchange, extension, sum(calls) AS calls, sum(seconds) AS seconds, "                 \
  "sum(pulses) AS pulses, sum(cost_cents) AS cost_cents, sum(unpriced) AS unpriced FROM ("     \
  "SELECT" PBX_EXTENSION_COLUMNS " FROM extension_totals_by_month "                            \
  "WHERE month BETWEEN ?11 AND ?12" PBX_TOTALS_FILTERS " UNION ALL "                            \
  "SELECT" PBX_EXTENSION_COLUMNS " FROM extension_totals_by_day "                              \
  "WHERE day BETWEEN ?13 AND ?14" PBX_TOTALS_FILTERS " UNION ALL "                              \
  "SELECT" PBX_EXTENSION_COLUMNS " FROM extension_totals_by_day "                              \
  "WHERE day BETWEEN ?15 AND ?16" PBX_TOTALS_FILTERS ") GROUP BY exchange, extension) c"      \
  PBX_DIRECTORY_JOINS ") GROUP BY k ORDER BY k"

// By group; per extension and per entry, the months and days of each
// extension alone; the day group reads no month (SplitPeriod gives it none), and no
// number prefix can be told from the totals.
constexpr const char* kTotals[kGroups] = {
    PBX_TOTALS_OF("extension_totals_by_month", "extension", "extension_totals_by_day",
                  "extension"),
    PBX_TOTALS("month", "day"),
    PBX_TOTALS("month", "substr(day, 1, 7)"),
    nullptr,
    PBX_ENTRY_TOTALS("CASE WHEN name <> '' THEN name ELSE extension END"),
    PBX_ENTRY_TOTALS("department"),
    PBX_ENTRY_TOTALS("cost_centre"),
    PBX_TOTALS("destination", "destination"),
};

// The exchanges' day totals, per day and per month.
#define PBX_EXCHANGE_TOTALS(key)                                                             \
  "SELECT " key " AS k, sum(calls), sum(seconds), sum(pulses), sum(cost_cents), "            \
  "sum(unpriced) FROM exchange_totals_by_day WHERE day BETWEEN ?2 AND ?3 "                   \
  "AND (?1 = '' OR exchange = ?1) AND (?7 <> 0 OR suspect = 0) GROUP BY k ORDER BY k"
constexpr const char* kExchangeTotals[] = {PBX_EXCHANGE_TOTALS("day"),
                                           PBX_EXCHANGE_TOTALS("substr(day, 1, 7)")};

// Below and above every date the store holds ("YYYY-MM-DD").
constexpr const char* kFirstDate = "";
constexpr const char* kLastDate = "9999-99-99";

int Variant(const CallFilter& f) { return f.extension.empty() ? 0 : 1; }

int GroupIndex(ReportGroup group) {
  switch (group) {
    case ReportGroup::kExtension:
      return 0;
    case ReportGroup::kDay:
      return 1;
    case ReportGroup::kMonth:
      return 2;
    case ReportGroup::kNumberPrefix:
      return 3;
    case ReportGroup::kPerson:
      return 4;
    case ReportGroup::kDepartment:
      return 5;
    case ReportGroup::kCostCentre:
      return 6;
    case ReportGroup::kDestination:
      break;
  }
  return 7;
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void MaskedNumberOf(sqlite3_context* context, int, sqlite3_value** args) {
  const unsigned char* text = sqlite3_value_text(args[0]);
  if (text == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  const std::string number(reinterpret_cast<const char*>(text),
                           static_cast<size_t>(sqlite3_value_bytes(args[0])));
  const std::string masked =
      MaskedNumber(number, static_cast<int>(sqlite3_value_int64(args[1])));
  sqlite3_result_text(context, masked.data(), static_cast<int>(masked.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool AddCallFunctions(sqlite3* db) {
  return sqlite3_create_function_v2(db, "pbx_masked_number", 2,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, MaskedNumberOf,
                                    nullptr, nullptr, nullptr) == SQLITE_OK;
}

const char* ListCallsSql(const CallFilter& filter) {
  return kList[Variant(filter)][OrderSlot(filter)];
}

const char* CountCallsSql(const CallFilter& filter) { return kCount[Variant(filter)]; }

const char* DayHoursSql(const CallFilter& filter) { return kDayHours[Variant(filter)]; }

const char* ReportSql(const ReportQuery& query) {
  return kReport[Variant(query.filter)][GroupIndex(query.group)];
}

const char* TotalsReportSql(const ReportQuery& query) {
  if (ExchangeTotalsAnswer(query)) {
    return kExchangeTotals[query.group == ReportGroup::kDay ? 0 : 1];
  }
  const char* sql = kTotals[GroupIndex(query.group)];
  return sql != nullptr ? sql : ReportSql(query);
}

bool TotalsSummedHere(const ReportQuery& query) {
  return TotalsCanAnswer(query) && !ExchangeTotalsAnswer(query) &&
         kTotals[GroupIndex(query.group)] != nullptr;
}

void BindCallFilter(sqlite3_stmt* stmt, const CallFilter& f) {
  BindText(stmt, 1, f.exchange);
  BindText(stmt, 2, f.from.empty() ? kFirstDate : f.from);
  BindText(stmt, 3, f.to.empty() ? kLastDate : f.to);
  BindText(stmt, 4, f.extension);
  BindText(stmt, 5, f.number_prefix);
  sqlite3_bind_int64(stmt, 6, f.min_duration);
  sqlite3_bind_int64(stmt, 7, f.include_suspect ? 1 : 0);
  // The reads of the calls; the totals have no departments.
  if (sqlite3_bind_parameter_count(stmt) >= 17) {
    BindText(stmt, 17, DepartmentsText(f));
    BindText(stmt, 18, f.search);
    sqlite3_bind_int64(stmt, 19, f.hidden_digits);
  }
}

void BindTotalsPeriod(sqlite3_stmt* stmt, const TotalsPeriod& p) {
  int at = 11;
  for (const KeyRange* r : {&p.months, &p.leading_days, &p.trailing_days}) {
    BindText(stmt, at++, r->from);
    BindText(stmt, at++, r->to);
  }
}

}  // namespace pbxhost
