#include "host/store/sqlite_call_queries.h"

namespace pbxhost {
namespace {

// Filters that narrow what the index range gives; an empty value switches
// each off.
#define PBX_CALL_FILTERS                                                      \
  " AND (?1 = '' OR exchange = ?1)"                                           \
  " AND (?5 = '' OR substr(dialled_number, 1, length(?5)) = ?5)"             \
  " AND duration_seconds >= ?6 AND (?7 <> 0 OR suspect = 0)"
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

#define PBX_LIST(where)                                                                   \
  "SELECT * FROM (SELECT c.id, c.call_key, c.exchange, c.start_date, c.start_time, "      \
  "c.duration_seconds, c.extension, c.dialled_number, c.pulses, c.received_at, "          \
  "coalesce(l.line_key, '') AS line_key, c.suspect, " PBX_ENTRY_FIELDS " FROM calls c "   \
  "LEFT JOIN record_lines l ON l.id = c.line_id" PBX_DIRECTORY_JOINS ")" where            \
  " ORDER BY start_date, start_time, id LIMIT ?8 OFFSET ?9"

#define PBX_REPORT_OF(key, from, where)                                         \
  "SELECT " key " AS k, count(*), coalesce(sum(duration_seconds), 0), "       \
  "coalesce(sum(pulses), 0) FROM " from where " GROUP BY k ORDER BY k"
#define PBX_REPORT(key, where) PBX_REPORT_OF(key, "calls", where)
// The groups of the directory: the calls with their entries' fields.
#define PBX_NAMED_REPORT(key, where)                                                      \
  PBX_REPORT_OF(key, "(SELECT c.*, " PBX_ENTRY_FIELDS " FROM calls c" PBX_DIRECTORY_JOINS ")", \
                where)

// In the order of ReportGroup.
#define PBX_REPORTS(where)                                                        \
  {PBX_REPORT("extension", where), PBX_REPORT("start_date", where),               \
   PBX_REPORT("substr(start_date, 1, 7)", where),                                 \
   PBX_REPORT("substr(dialled_number, 1, ?10)", where),                           \
   PBX_NAMED_REPORT("CASE WHEN name <> '' THEN name ELSE extension END", where),  \
   PBX_NAMED_REPORT("department", where), PBX_NAMED_REPORT("cost_centre", where)}

constexpr const char* kList[] = {PBX_LIST(PBX_ANY_EXTENSION), PBX_LIST(PBX_ONE_EXTENSION)};
constexpr const char* kCount[] = {"SELECT count(*) FROM calls" PBX_ANY_EXTENSION,
                                  "SELECT count(*) FROM calls" PBX_ONE_EXTENSION};
constexpr int kGroups = 7;
constexpr const char* kReport[2][kGroups] = {PBX_REPORTS(PBX_ANY_EXTENSION),
                                             PBX_REPORTS(PBX_ONE_EXTENSION)};

// Below and above every date the store holds ("YYYY-MM-DD").
constexpr const char* kFirstDate = "";
constexpr const char* kLastDate = "9999-99-99";

int Variant(const CallFilter& f) { return f.extension.empty() ? 0 : 1; }

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

const char* ListCallsSql(const CallFilter& filter) { return kList[Variant(filter)]; }

const char* CountCallsSql(const CallFilter& filter) { return kCount[Variant(filter)]; }

const char* ReportSql(const ReportQuery& query) {
  int group = 0;
  switch (query.group) {
    case ReportGroup::kExtension:
      break;
    case ReportGroup::kDay:
      group = 1;
      break;
    case ReportGroup::kMonth:
      group = 2;
      break;
    case ReportGroup::kNumberPrefix:
      group = 3;
      break;
    case ReportGroup::kPerson:
      group = 4;
      break;
    case ReportGroup::kDepartment:
      group = 5;
      break;
    case ReportGroup::kCostCentre:
      group = 6;
      break;
  }
  return kReport[Variant(query.filter)][group];
}

void BindCallFilter(sqlite3_stmt* stmt, const CallFilter& f) {
  BindText(stmt, 1, f.exchange);
  BindText(stmt, 2, f.from.empty() ? kFirstDate : f.from);
  BindText(stmt, 3, f.to.empty() ? kLastDate : f.to);
  BindText(stmt, 4, f.extension);
  BindText(stmt, 5, f.number_prefix);
  sqlite3_bind_int64(stmt, 6, f.min_duration);
  sqlite3_bind_int64(stmt, 7, f.include_suspect ? 1 : 0);
}

}  // namespace pbxhost
