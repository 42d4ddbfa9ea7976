#include "host/store/pg_store.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <type_traits>
#include <libpq-fe.h>
#include <pqxx/pqxx>
#include <utility>

#include "host/system/system.h"
#include "host/store/call_totals.h"
#include "host/store/postgresql_migrations.h"
#include "host/store/pg_uri.h"

namespace pbxhost {
namespace {

// Serialises migrations of one database between hosts that start at once.
constexpr const char* kLockForMigration = "SELECT pg_advisory_xact_lock(7089227364119401)";

constexpr const char* kServerNow = "to_char(localtimestamp(0), 'YYYY-MM-DD HH24:MI:SS')";

// A call's directory entry: its exchange's own (de), else the shared one
// (ds), each by the primary key; an own entry replaces the shared one whole.
#define PBX_DIRECTORY_JOINS                                                             \
  " LEFT JOIN directory de ON de.extension = c.extension AND de.exchange = c.exchange"  \
  " LEFT JOIN directory ds ON ds.extension = c.extension AND ds.exchange = ''"
#define PBX_ENTRY_FIELD(field) "COALESCE(de." field ", ds." field ", '')"

constexpr const char* kCallColumns =
    "c.id, c.call_key, c.exchange, c.start_date, c.start_time, c.duration_seconds, c.extension, "
    "c.dialled_number, c.pulses, c.received_at, COALESCE(l.line_key, ''), c.suspect, "
    "c.destination, c.cost_cents, c.rate, c.tariff, c.rated_at, "
    PBX_ENTRY_FIELD("name") ", " PBX_ENTRY_FIELD("department") ", " PBX_ENTRY_FIELD("cost_centre") " "
    "FROM calls c LEFT JOIN record_lines l ON l.id = c.line_id" PBX_DIRECTORY_JOINS;

constexpr const char* kDirectoryColumns =
    "exchange, extension, name, department, cost_centre, email";

// The filter of CallFilter, parameters $1 to $7.
constexpr const char* kCallFilter =
    " WHERE ($1 = '' OR c.exchange = $1) AND ($2 = '' OR c.start_date >= $2)"
    " AND ($3 = '' OR c.start_date <= $3) AND ($4 = '' OR c.extension = $4)"
    " AND ($5 = '' OR left(c.dialled_number, length($5)) = $5)"
    " AND c.duration_seconds >= $6 AND ($7 = 1 OR c.suspect = 0)";

// A manager's departments (DepartmentsText) as the parameter after the
// statement's others: by the call's directory entries, each looked up by
// the whole key.
#define PBX_IN_DEPARTMENTS(n)                                                                \
  " AND (" n " = '' OR position(chr(31) || COALESCE((SELECT d.department FROM directory d "  \
  "WHERE d.extension = c.extension AND d.exchange = c.exchange), (SELECT d.department "      \
  "FROM directory d WHERE d.extension = c.extension AND d.exchange = ''), '') || chr(31) "  \
  "in " n ") > 0)"

// The search (CallFilter::search) as the two parameters after the
// departments: the text, then the digits its visitor may not see. strpos,
// no LIKE: no character of the search is a wildcard. A to Z folded alone,
// as the SQLite store's lower() does. The visible start of a number: as
// many characters as it has digits less the hidden ones, which never
// reaches a hidden digit.
#define PBX_LOOKUP(field)                                                                  \
  "COALESCE((SELECT d." field " FROM directory d WHERE d.extension = c.extension "          \
  "AND d.exchange = c.exchange), (SELECT d." field " FROM directory d "                    \
  "WHERE d.extension = c.extension AND d.exchange = ''), '')"
#define PBX_FOLD(x) "translate(" x ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')"
#define PBX_DIGITS "length(regexp_replace(c.dialled_number, '[^0-9]', '', 'g'))"
#define PBX_VISIBLE_LENGTH(hidden) "greatest(" PBX_DIGITS " - " hidden "::integer, 0)"
#define PBX_SEARCH(q, hidden)                                                                 \
  " AND (" q " = '' OR strpos(CASE WHEN " hidden "::integer <= 0 THEN c.dialled_number "      \
  "ELSE left(c.dialled_number, " PBX_VISIBLE_LENGTH(hidden) ") END, " q ") > 0 "              \
  "OR strpos(c.extension, " q ") > 0 "                                                        \
  "OR strpos(" PBX_FOLD(PBX_LOOKUP("name")) ", " PBX_FOLD(q) ") > 0)"
// The number prefix ($5, kCallFilter) for a visitor with `hidden` digits
// hidden: only where it lies whole within the number's visible start.
#define PBX_PREFIX_IN_SIGHT(hidden)                                                 \
  " AND ($5 = '' OR " hidden "::integer <= 0 OR length($5) <= " PBX_VISIBLE_LENGTH(hidden) ")"
// The searches and the prefix of a visitor with digits hidden.
#define PBX_MASKED_FILTERS(q, hidden) PBX_SEARCH(q, hidden) PBX_PREFIX_IN_SIGHT(hidden)
// The number as a visitor with `hidden` digits hidden sees it (MaskedNumber):
// its start up to the last of its digits it may see (a regular expression of
// that many digits, at most 255 as a bound may be: a longer number keeps
// more hidden, never less), then the rest with each digit as '*'.
#define PBX_MASKED_HEAD(hidden)                                            \
  "substring(c.dialled_number from '^(?:[^0-9]*[0-9]){' || least(" PBX_VISIBLE_LENGTH( \
      hidden) ", 255) || '}')"
#define PBX_MASKED_NUMBER(hidden)                                                      \
  "CASE WHEN " hidden "::integer <= 0 THEN c.dialled_number ELSE " PBX_MASKED_HEAD(   \
      hidden) " || translate(substr(c.dialled_number, length(" PBX_MASKED_HEAD(       \
      hidden) ") + 1), '0123456789', '**********') END"

constexpr const char* kLineColumns =
    "l.id, l.line_key, l.exchange, l.received_at, l.text, l.fate, COALESCE(c.call_key, '') "
    "FROM record_lines l LEFT JOIN calls c ON c.id = l.call_id";

constexpr const char* kRequestColumns =
    "id, exchange, code, directory_number, category, attempts, state, result, outcome, "
    "last_message, queued_at, finished_at, delivered_generation, profile, origin, requested_by, "
    "reason, due_at, revert_of, policy_key";

// The condition every change under a command lease carries: $1 the token's
// exchange, $2 its generation. FOR SHARE makes a change and a takeover
// (which updates the lease row) wait for one another, so that a change
// that meets a takeover under way sees its outcome, not the row before it.
// A lease let go of (no owner) is held by nobody.
constexpr const char* kLeaseHolds =
    "EXISTS (SELECT 1 FROM command_leases WHERE exchange = $1 AND generation = $2 "
    "AND owner <> '' FOR SHARE)";

constexpr const char* kStatusColumns =
    "exchange, mode, channel, connected, host_name, pid, started_at, heartbeat_at, last_line_at, "
    "last_call_at, spool_held, line_down_since, store_state, store_error";

// The totals tables' columns.
#define PBX_TOTALS_COLUMNS(first)                                                          \
  "(" first ", exchange, extension, destination, suspect, calls, seconds, pulses, "        \
  "cost_cents, unpriced)"
constexpr const char* kDayTotalsColumns = PBX_TOTALS_COLUMNS("day");
constexpr const char* kMonthTotalsColumns = PBX_TOTALS_COLUMNS("month");
// After the day or month key: the totals of the new call `c`, and what is
// added to a row that is there.
constexpr const char* kNewCallTotals =
    ", exchange, extension, destination, suspect, 1, duration_seconds, pulses, "
    "COALESCE(cost_cents, 0), (cost_cents IS NULL)::integer FROM c";
constexpr const char* kAddTotals =
    " calls = t.calls + 1, seconds = t.seconds + excluded.seconds, "
    "pulses = t.pulses + excluded.pulses, cost_cents = t.cost_cents + excluded.cost_cents, "
    "unpriced = t.unpriced + excluded.unpriced";
// The same for the new calls `c` of a batch, by group: after the day or
// month key and its other key columns.
constexpr const char* kBatchSums =
    ", count(*), sum(duration_seconds), sum(pulses), COALESCE(sum(cost_cents), 0), "
    "count(*) - count(cost_cents) FROM c";
constexpr const char* kBatchTotals =
    ", exchange, extension, destination, suspect, count(*), sum(duration_seconds), sum(pulses), "
    "COALESCE(sum(cost_cents), 0), count(*) - count(cost_cents) FROM c GROUP BY 1, 2, 3, 4, 5";
constexpr const char* kAddBatchTotals =
    " calls = t.calls + excluded.calls, seconds = t.seconds + excluded.seconds, "
    "pulses = t.pulses + excluded.pulses, cost_cents = t.cost_cents + excluded.cost_cents, "
    "unpriced = t.unpriced + excluded.unpriced";
// After the day or month key: the totals of the calls.
constexpr const char* kCallsTotals =
    ", exchange, extension, destination, suspect, count(*), sum(duration_seconds), "
    "sum(pulses), COALESCE(sum(cost_cents), 0), count(*) - count(cost_cents) FROM calls";
// The filter of a totals read: exchange, extension, suspect calls too.
constexpr const char* kTotalsFilter =
    " AND ($1 = '' OR exchange = $1) AND ($2 = '' OR extension = $2) AND ($3 = 1 OR suspect = 0)";
constexpr const char* kDayTotalsKey =
    "CASE $4::integer WHEN 0 THEN extension WHEN 1 THEN day WHEN 7 THEN destination "
    "ELSE left(day, 7) END";

struct StatementText {
  const char* name;
  std::string sql;
};

std::string S(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) out += p;
  return out;
}

// BillingWriter: a line, and a call that names its line by key.
std::vector<StatementText> BillingWriterStatements() {
  return {
      {"add_line",
       "INSERT INTO record_lines (line_key, exchange, received_at, text, fate) "
       "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (line_key, received_at) DO NOTHING RETURNING id"},
      // A call names the line it came from by key; a new call links both,
      // and adds itself to the totals of its day and month.
      {"add_call",
       S({"WITH c AS (INSERT INTO calls (call_key, exchange, start_date, start_time, "
          "duration_seconds, extension, dialled_number, pulses, received_at, line_id, suspect, "
          "destination, cost_cents, rate, tariff, rated_at) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
          "(SELECT id FROM record_lines WHERE line_key = NULLIF($10, '')), $11, $12, "
          "NULLIF($13, '')::bigint, $14, $15, $16) ON CONFLICT (call_key, start_date) DO NOTHING RETURNING *), "
          "u AS (UPDATE record_lines SET call_id = c.id FROM c WHERE record_lines.id = c.line_id), "
          "d AS (INSERT INTO call_totals_by_day AS t ", kDayTotalsColumns,
          " SELECT start_date", kNewCallTotals,
          " ON CONFLICT (day, exchange, extension, destination, suspect) DO UPDATE SET",
          kAddTotals, "), "
          "m AS (INSERT INTO call_totals_by_month AS t ", kMonthTotalsColumns,
          " SELECT left(start_date, 7)", kNewCallTotals,
          " ON CONFLICT (month, exchange, extension, destination, suspect) DO UPDATE SET",
          kAddTotals, "), "
          "y AS (INSERT INTO extension_totals_by_day AS t (day, exchange, extension, suspect, "
          "calls, seconds, pulses, cost_cents, unpriced) SELECT start_date, exchange, extension, "
          "suspect, 1, duration_seconds, pulses, COALESCE(cost_cents, 0), "
          "(cost_cents IS NULL)::integer FROM c "
          "ON CONFLICT (day, exchange, extension, suspect) DO UPDATE SET", kAddTotals, "), "
          "e AS (INSERT INTO exchange_totals_by_day AS t (day, exchange, suspect, calls, seconds, "
          "pulses, cost_cents, unpriced) SELECT start_date, exchange, suspect, 1, "
          "duration_seconds, pulses, COALESCE(cost_cents, 0), (cost_cents IS NULL)::integer "
          "FROM c ON CONFLICT (day, exchange, suspect) DO UPDATE SET", kAddTotals, "), "
          "x AS (INSERT INTO extension_totals_by_month AS t (month, exchange, extension, suspect, "
          "calls, seconds, pulses, cost_cents, unpriced) SELECT left(start_date, 7), exchange, "
          "extension, suspect, 1, duration_seconds, pulses, COALESCE(cost_cents, 0), "
          "(cost_cents IS NULL)::integer FROM c "
          "ON CONFLICT (month, exchange, extension, suspect) DO UPDATE SET", kAddTotals, ") "
          "SELECT id FROM c"})},
      // A batch of a journal: $1 to $5 its lines' fields, $6 to $21 its
      // calls' fields (as in add_line and add_call), each a text[] in the
      // journal's order, every key once. New lines first, then new calls,
      // each linked to its line; a call's id is drawn before its line is
      // written, so that the line names it. The totals get each group's
      // sums once. Rows: ('l', key) for each new line, ('c', key) for each
      // new call.
      {"add_batch",
       S({"WITH li AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], "
          "$5::text[]) WITH ORDINALITY AS x(line_key, exchange, received_at, text, fate, n)), "
          "ci AS MATERIALIZED (SELECT y.*, CASE WHEN NOT EXISTS (SELECT 1 FROM calls k WHERE "
          "k.call_key = y.call_key AND k.start_date = y.start_date) THEN nextval(pg_get_serial_sequence('calls', 'id')) END "
          "AS new_id FROM unnest($6::text[], $7::text[], $8::text[], $9::text[], "
          "$10::bigint[], $11::text[], $12::text[], $13::integer[], $14::text[], $15::text[], "
          "$16::integer[], $17::text[], $18::text[], $19::text[], $20::text[], $21::text[]) "
          "WITH ORDINALITY AS y(call_key, exchange, start_date, start_time, duration_seconds, "
          "extension, dialled_number, pulses, received_at, line_key, suspect, destination, "
          "cost, rate, tariff, rated_at, n)), "
          "nl AS (INSERT INTO record_lines (line_key, exchange, received_at, text, fate, call_id) "
          "SELECT li.line_key, li.exchange, li.received_at, li.text, li.fate, (SELECT ci.new_id "
          "FROM ci WHERE ci.line_key = li.line_key AND li.line_key <> '' ORDER BY ci.n LIMIT 1) "
          "FROM li ORDER BY li.n ON CONFLICT (line_key, received_at) DO NOTHING RETURNING id, line_key), "
          "c AS (INSERT INTO calls (id, call_key, exchange, start_date, start_time, "
          "duration_seconds, extension, dialled_number, pulses, received_at, line_id, suspect, "
          "destination, cost_cents, rate, tariff, rated_at) SELECT ci.new_id, ci.call_key, "
          "ci.exchange, ci.start_date, ci.start_time, ci.duration_seconds, ci.extension, "
          "ci.dialled_number, ci.pulses, ci.received_at, COALESCE((SELECT nl.id FROM nl WHERE "
          "nl.line_key = ci.line_key), (SELECT r.id FROM record_lines r WHERE r.line_key = "
          "NULLIF(ci.line_key, ''))), ci.suspect, ci.destination, NULLIF(ci.cost, '')::bigint, "
          "ci.rate, ci.tariff, ci.rated_at FROM ci WHERE ci.new_id IS NOT NULL ORDER BY ci.n "
          "ON CONFLICT (call_key, start_date) DO NOTHING RETURNING *), "
          "u AS (UPDATE record_lines SET call_id = c.id FROM c WHERE record_lines.id = c.line_id), "
          "d AS (INSERT INTO call_totals_by_day AS t ", kDayTotalsColumns,
          " SELECT start_date", kBatchTotals,
          " ON CONFLICT (day, exchange, extension, destination, suspect) DO UPDATE SET",
          kAddBatchTotals, "), "
          "m AS (INSERT INTO call_totals_by_month AS t ", kMonthTotalsColumns,
          " SELECT left(start_date, 7)", kBatchTotals,
          " ON CONFLICT (month, exchange, extension, destination, suspect) DO UPDATE SET",
          kAddBatchTotals, "), "
          "y AS (INSERT INTO extension_totals_by_day AS t (day, exchange, extension, suspect, "
          "calls, seconds, pulses, cost_cents, unpriced) SELECT start_date, exchange, extension, "
          "suspect", kBatchSums, " GROUP BY 1, 2, 3, 4 "
          "ON CONFLICT (day, exchange, extension, suspect) DO UPDATE SET", kAddBatchTotals, "), "
          "e AS (INSERT INTO exchange_totals_by_day AS t (day, exchange, suspect, calls, seconds, "
          "pulses, cost_cents, unpriced) SELECT start_date, exchange, suspect", kBatchSums,
          " GROUP BY 1, 2, 3 ON CONFLICT (day, exchange, suspect) DO UPDATE SET", kAddBatchTotals,
          "), "
          "x AS (INSERT INTO extension_totals_by_month AS t (month, exchange, extension, suspect, "
          "calls, seconds, pulses, cost_cents, unpriced) SELECT left(start_date, 7), exchange, "
          "extension, suspect", kBatchSums, " GROUP BY 1, 2, 3, 4 "
          "ON CONFLICT (month, exchange, extension, suspect) DO UPDATE SET", kAddBatchTotals, ") "
          "SELECT 'l', line_key FROM nl UNION ALL SELECT 'c', call_key FROM c"})},
  };
}

// A report from the totals, the whole months from `months` keyed by
// `month_key`, the days from `days` keyed by `day_key`: $1 exchange, $2 extension, $3 suspect calls too, $4 the
// group (as in "report"), $5 to $10 the months, the leading and the
// trailing days (call_totals.h).
std::string TotalsReport(const char* months, const char* month_key,
                         const char* days = "call_totals_by_day",
                         const char* day_key = kDayTotalsKey) {
  return S({"SELECT key, sum(calls), sum(seconds), sum(pulses), sum(cost_cents), sum(unpriced) "
            "FROM (SELECT ", month_key, " AS key, calls, seconds, pulses, cost_cents, unpriced "
            "FROM ", months,
            " WHERE month BETWEEN $5 AND $6", kTotalsFilter,
            " UNION ALL SELECT ", day_key, " AS key, calls, seconds, pulses, cost_cents, "
            "unpriced FROM ", days, " WHERE day BETWEEN $7 AND $8", kTotalsFilter,
            " UNION ALL SELECT ", day_key, " AS key, calls, seconds, pulses, cost_cents, "
            "unpriced FROM ", days, " WHERE day BETWEEN $9 AND $10", kTotalsFilter,
            ") k GROUP BY key ORDER BY key COLLATE \"C\""});
}

// BillingReader: the calls by CallFilter, the report, the lines.
std::vector<StatementText> BillingReaderStatements() {
  return {
      {"list_calls",
       S({"SELECT ", kCallColumns, kCallFilter, PBX_IN_DEPARTMENTS("$10"),
          PBX_MASKED_FILTERS("$11", "$12"),
          " ORDER BY c.start_date, c.start_time, c.id LIMIT NULLIF($8::bigint, 0) OFFSET $9"})},
      {"list_costliest_calls",
       S({"SELECT ", kCallColumns, kCallFilter, PBX_IN_DEPARTMENTS("$10"),
          PBX_MASKED_FILTERS("$11", "$12"),
          " ORDER BY c.cost_cents DESC NULLS LAST, c.start_date, c.start_time, c.id "
          "LIMIT NULLIF($8::bigint, 0) OFFSET $9"})},
      // Each column's order, ascending and descending (ListStatementName).
      #define PBX_LIST_BY(name, column)                                                    \
      {"list_calls_by_" name,                                                               \
       S({"SELECT ", kCallColumns, kCallFilter, PBX_IN_DEPARTMENTS("$10"),                  \
          PBX_MASKED_FILTERS("$11", "$12"), " ORDER BY ", column ", c.start_date, c.start_time, c.id " \
          "LIMIT NULLIF($8::bigint, 0) OFFSET $9"})}
      PBX_LIST_BY("start_desc", "c.start_date DESC, c.start_time DESC, c.id DESC"),
      PBX_LIST_BY("duration", "c.duration_seconds"),
      PBX_LIST_BY("duration_desc", "c.duration_seconds DESC"),
      PBX_LIST_BY("extension", "c.extension COLLATE \"C\""),
      PBX_LIST_BY("extension_desc", "c.extension COLLATE \"C\" DESC"),
      PBX_LIST_BY("name", PBX_ENTRY_FIELD("name") " COLLATE \"C\""),
      PBX_LIST_BY("name_desc", PBX_ENTRY_FIELD("name") " COLLATE \"C\" DESC"),
      PBX_LIST_BY("department", PBX_ENTRY_FIELD("department") " COLLATE \"C\""),
      PBX_LIST_BY("department_desc", PBX_ENTRY_FIELD("department") " COLLATE \"C\" DESC"),
      PBX_LIST_BY("number", "c.dialled_number COLLATE \"C\""),
      PBX_LIST_BY("number_desc", "c.dialled_number COLLATE \"C\" DESC"),
      PBX_LIST_BY("pulses", "c.pulses"),
      PBX_LIST_BY("pulses_desc", "c.pulses DESC"),
      PBX_LIST_BY("destination", "c.destination COLLATE \"C\""),
      PBX_LIST_BY("destination_desc", "c.destination COLLATE \"C\" DESC"),
      PBX_LIST_BY("cost", "c.cost_cents NULLS LAST"),
      PBX_LIST_BY("exchange", "c.exchange COLLATE \"C\""),
      PBX_LIST_BY("exchange_desc", "c.exchange COLLATE \"C\" DESC"),
      #undef PBX_LIST_BY
      {"count_calls", S({"SELECT count(*) FROM calls c", kCallFilter, PBX_IN_DEPARTMENTS("$8"),
                         PBX_MASKED_FILTERS("$9", "$10")})},
      // The calls per day and hour of their start (CallsByWeekHour).
      {"calls_by_day_hour",
       S({"SELECT c.start_date, left(c.start_time, 2), count(*) FROM calls c", kCallFilter,
          PBX_IN_DEPARTMENTS("$8"), PBX_MASKED_FILTERS("$9", "$10"), " GROUP BY 1, 2"})},
      {"report",
       S({"SELECT key, count(*), COALESCE(sum(duration_seconds), 0), COALESCE(sum(pulses), 0), "
          "COALESCE(sum(cost_cents), 0), count(*) - count(cost_cents) "
          "FROM (SELECT CASE $8::integer WHEN 0 THEN c.extension WHEN 1 THEN c.start_date "
          "WHEN 2 THEN substr(c.start_date, 1, 7) WHEN 7 THEN c.destination "
          "ELSE substr(" PBX_MASKED_NUMBER("$12") ", 1, $9) END "
          "AS key, c.duration_seconds, c.pulses, c.cost_cents FROM calls c",
          kCallFilter, PBX_IN_DEPARTMENTS("$10"), PBX_MASKED_FILTERS("$11", "$12"),
          ") k GROUP BY key ORDER BY key COLLATE \"C\""})},
      // From the totals: $1 exchange, $2 extension, $3 suspect calls too,
      // $4 the group (as in "report"), $5 to $10 the months, the leading
      // and the trailing days (call_totals.h).
      {"report_totals",
       TotalsReport("call_totals_by_month",
                    "CASE $4::integer WHEN 0 THEN extension WHEN 7 THEN destination ELSE month END")},
      // Per extension ($4 = 0): the months and days of each extension alone
      // ($4 named all the same: each parameter has a type).
      {"report_extension_totals",
       TotalsReport("extension_totals_by_month", "extension", "extension_totals_by_day",
                    "CASE $4::integer WHEN 0 THEN extension END")},
      // Per person, department or cost centre ($4 = 4, 5 or 6): each
      // extension's sums over the period (its months and the days at the
      // ends, of each extension alone), those few rows then with the
      // entries the directory holds now, as a call's (PBX_DIRECTORY_JOINS).
      {"report_entry_totals",
       S({"SELECT key, sum(calls), sum(seconds), sum(pulses), sum(cost_cents), sum(unpriced) "
          "FROM (SELECT CASE $4::integer WHEN 4 THEN CASE WHEN ", PBX_ENTRY_FIELD("name"),
          " <> '' THEN ", PBX_ENTRY_FIELD("name"), " ELSE c.extension END WHEN 5 THEN ",
          PBX_ENTRY_FIELD("department"), " ELSE ", PBX_ENTRY_FIELD("cost_centre"),
          " END AS key, c.calls, c.seconds, c.pulses, c.cost_cents, c.unpriced FROM ("
          "SELECT exchange, extension, sum(calls) AS calls, sum(seconds) AS seconds, "
          "sum(pulses) AS pulses, sum(cost_cents) AS cost_cents, sum(unpriced) AS unpriced FROM ("
          "SELECT exchange, extension, calls, seconds, pulses, cost_cents, unpriced "
          "FROM extension_totals_by_month WHERE month BETWEEN $5 AND $6", kTotalsFilter,
          " UNION ALL SELECT exchange, extension, calls, seconds, pulses, cost_cents, unpriced "
          "FROM extension_totals_by_day WHERE day BETWEEN $7 AND $8", kTotalsFilter,
          " UNION ALL SELECT exchange, extension, calls, seconds, pulses, cost_cents, unpriced "
          "FROM extension_totals_by_day WHERE day BETWEEN $9 AND $10", kTotalsFilter,
          ") p GROUP BY exchange, extension) c", PBX_DIRECTORY_JOINS,
          ") k GROUP BY key ORDER BY key COLLATE \"C\""})},
      // From the exchanges' day totals: $1 exchange, $2 and $3 the period,
      // per day ($4 = 1) or per month, $5 suspect calls too.
      {"report_exchange_totals",
       "SELECT key, sum(calls), sum(seconds), sum(pulses), sum(cost_cents), sum(unpriced) "
       "FROM (SELECT CASE $4::integer WHEN 1 THEN day ELSE left(day, 7) END AS key, calls, "
       "seconds, pulses, cost_cents, unpriced FROM exchange_totals_by_day "
       "WHERE ($1 = '' OR exchange = $1) AND ($2 = '' OR day >= $2) AND ($3 = '' OR day <= $3) "
       "AND ($5 = 1 OR suspect = 0)) k GROUP BY key ORDER BY key COLLATE \"C\""},
      // The groups of the directory ($8: ReportGroup 4, 5 or 6).
      {"report_by_entry",
       S({"SELECT key, count(*), COALESCE(sum(duration_seconds), 0), COALESCE(sum(pulses), 0), "
          "COALESCE(sum(cost_cents), 0), count(*) - count(cost_cents) "
          "FROM (SELECT CASE $8::integer WHEN 4 THEN CASE WHEN ", PBX_ENTRY_FIELD("name"), " <> '' THEN ",
          PBX_ENTRY_FIELD("name"), " ELSE c.extension END WHEN 5 THEN ", PBX_ENTRY_FIELD("department"),
          " ELSE ", PBX_ENTRY_FIELD("cost_centre"), " END AS key, c.duration_seconds, c.pulses, c.cost_cents "
          "FROM calls c", PBX_DIRECTORY_JOINS, kCallFilter, PBX_IN_DEPARTMENTS("$9"),
          PBX_MASKED_FILTERS("$10", "$11"),
          ") k GROUP BY key ORDER BY key COLLATE \"C\""})},
      {"unbilled_lines",
       S({"SELECT ", kLineColumns,
          " WHERE l.fate <> 'stored' AND ($1 = '' OR l.exchange = $1) "
          "AND ($2 = '' OR left(l.received_at, 10) >= $2) "
          "AND ($3 = '' OR left(l.received_at, 10) <= $3) ORDER BY l.id"})},
      {"list_lines",
       S({"SELECT ", kLineColumns, " WHERE $1 = '' OR l.exchange = $1 ORDER BY l.id"})},
  };
}

// The text of a list of the calls ("list_calls", "list_costliest_calls"),
// for a cursor over it.
// The list statement of the filter's order (BillingReaderStatements).
const char* ListStatementName(const CallFilter& f) {
  static constexpr const char* kNames[kCallOrders][2] = {
      {"list_calls", "list_calls_by_start_desc"},
      {"list_costliest_calls", "list_costliest_calls"},
      {"list_calls_by_duration", "list_calls_by_duration_desc"},
      {"list_calls_by_extension", "list_calls_by_extension_desc"},
      {"list_calls_by_name", "list_calls_by_name_desc"},
      {"list_calls_by_department", "list_calls_by_department_desc"},
      {"list_calls_by_number", "list_calls_by_number_desc"},
      {"list_calls_by_pulses", "list_calls_by_pulses_desc"},
      {"list_calls_by_destination", "list_calls_by_destination_desc"},
      {"list_calls_by_cost", "list_costliest_calls"},
      {"list_calls_by_exchange", "list_calls_by_exchange_desc"}};
  return kNames[static_cast<int>(f.order)][f.descending ? 1 : 0];
}

std::string ListStatementText(const char* name) {
  for (const StatementText& s : BillingReaderStatements()) {
    if (std::string(s.name) == name) return s.sql;
  }
  throw StoreError(std::string("no statement ") + name);
}

// Rows a cursor over the calls fetches at a time.
constexpr int kCursorRows = 500;

// BillingRepricer: a call's new price, and the totals of a day ($1) and
// of a month (days $1 to $2) again from the calls.
std::vector<StatementText> BillingRepricerStatements() {
  return {
      {"reprice_call",
       "UPDATE calls SET destination = $2, cost_cents = NULLIF($3, '')::bigint, rate = $4, "
       "tariff = $5, "
       "rated_at = $6 WHERE id = $1 RETURNING start_date"},
      {"clear_day_totals", "DELETE FROM call_totals_by_day WHERE day = $1"},
      {"rebuild_day_totals",
       S({"INSERT INTO call_totals_by_day ", kDayTotalsColumns, " SELECT start_date",
          kCallsTotals, " WHERE start_date = $1 GROUP BY 1, 2, 3, 4, 5"})},
      {"clear_extension_day_totals", "DELETE FROM extension_totals_by_day WHERE day = $1"},
      {"rebuild_extension_day_totals",
       "INSERT INTO extension_totals_by_day SELECT start_date, exchange, extension, suspect, "
       "count(*), sum(duration_seconds), sum(pulses), COALESCE(sum(cost_cents), 0), "
       "count(*) - count(cost_cents) FROM calls WHERE start_date = $1 GROUP BY 1, 2, 3, 4"},
      {"clear_exchange_totals", "DELETE FROM exchange_totals_by_day WHERE day = $1"},
      {"rebuild_exchange_totals",
       "INSERT INTO exchange_totals_by_day SELECT start_date, exchange, suspect, count(*), "
       "sum(duration_seconds), sum(pulses), COALESCE(sum(cost_cents), 0), "
       "count(*) - count(cost_cents) FROM calls WHERE start_date = $1 GROUP BY 1, 2, 3"},
      {"clear_month_totals", "DELETE FROM call_totals_by_month WHERE month = left($1, 7)"},
      {"clear_extension_totals", "DELETE FROM extension_totals_by_month WHERE month = left($1, 7)"},
      {"rebuild_extension_totals",
       "INSERT INTO extension_totals_by_month SELECT left(start_date, 7), exchange, extension, "
       "suspect, count(*), sum(duration_seconds), sum(pulses), COALESCE(sum(cost_cents), 0), "
       "count(*) - count(cost_cents) FROM calls WHERE start_date BETWEEN $1 AND $2 "
       "GROUP BY 1, 2, 3, 4"},
      {"rebuild_month_totals",
       S({"INSERT INTO call_totals_by_month ", kMonthTotalsColumns, " SELECT left(start_date, 7)",
          kCallsTotals, " WHERE start_date BETWEEN $1 AND $2 GROUP BY 1, 2, 3, 4, 5"})},
  };
}

// BillingArchive: a month's rows out ($1 and $2 its first and last day
// keys, $3 the month) and back.
std::vector<StatementText> BillingArchiveStatements() {
  return {
      {"months_with_rows",
       "SELECT m FROM (SELECT left(start_date, 7) AS m FROM calls WHERE start_date < $1 UNION "
       "SELECT left(l.received_at, 7) FROM record_lines l LEFT JOIN calls c ON c.id = l.call_id "
       "WHERE c.id IS NULL AND l.received_at < $1) k ORDER BY m COLLATE \"C\""},
      {"delete_calls", "DELETE FROM calls WHERE call_key = ANY ($1::text[])"},
      {"delete_lines", "DELETE FROM record_lines WHERE line_key = ANY ($1::text[])"},
      // A call back, linked to its line, without adding to the totals.
      {"restore_call",
       "WITH c AS (INSERT INTO calls (call_key, exchange, start_date, start_time, "
       "duration_seconds, extension, dialled_number, pulses, received_at, line_id, suspect, "
       "destination, cost_cents, rate, tariff, rated_at) "
       "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
       "(SELECT id FROM record_lines WHERE line_key = NULLIF($10, '')), $11, $12, "
       "NULLIF($13, '')::bigint, $14, $15, $16) ON CONFLICT (call_key, start_date) DO NOTHING RETURNING *), "
       "u AS (UPDATE record_lines SET call_id = c.id FROM c WHERE record_lines.id = c.line_id) "
       "SELECT id FROM c"},
      {"archived_months",
       "SELECT month, file, calls, lines, state, archived_at FROM archived_months "
       "ORDER BY month COLLATE \"C\""},
      {"set_archived_month",
       "INSERT INTO archived_months (month, file, calls, lines, state, archived_at) "
       "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (month) DO UPDATE SET file = excluded.file, "
       "calls = excluded.calls, lines = excluded.lines, state = excluded.state, "
       "archived_at = excluded.archived_at"},
      {"forget_archived_month", "DELETE FROM archived_months WHERE month = $1"},
  };
}

// The calls and the lines of a month, read through a cursor (DECLARE
// takes the month's bounds as parameters, $1 to $3 as above).
constexpr const char* kDeclareMonthCalls =
    "DECLARE month_calls NO SCROLL CURSOR FOR SELECT ";
constexpr const char* kMonthCallsWhere =
    " WHERE c.start_date BETWEEN $1 AND $2 ORDER BY c.id";
constexpr const char* kDeclareMonthLines =
    "DECLARE month_lines NO SCROLL CURSOR FOR SELECT ";
constexpr const char* kMonthLinesWhere =
    " WHERE c.start_date BETWEEN $1 AND $2 OR (c.id IS NULL AND left(l.received_at, 7) = $3) "
    "ORDER BY l.id";
constexpr int kFetchRows = 2000;

// Fetches the open cursor `name` of `t` `rows` at a time, each row to
// `each` until it answers false or the cursor has no more.
template <typename Each>
void FetchCursor(pqxx::work& t, const std::string& name, int rows, Each&& each) {
  const std::string fetch = "FETCH FORWARD " + std::to_string(rows) + " FROM " + name;
  for (;;) {
    const pqxx::result got = t.exec(fetch);
    for (const auto& row : got) {
      if (!each(row)) return;
    }
    if (got.size() < static_cast<pqxx::result::size_type>(rows)) return;
  }
}

// Keys as one array parameter ('{"a","b"}'), each quoted.
std::string TextArray(const std::vector<std::string>& keys);

// Directory: the entries by exchange and extension.
std::vector<StatementText> DirectoryStatements() {
  return {
      {"list_directory",
       S({"SELECT ", kDirectoryColumns, " FROM directory ORDER BY extension, exchange"})},
      {"get_entry",
       S({"SELECT ", kDirectoryColumns, " FROM directory WHERE extension = $2 AND exchange = $1"})},
      {"put_entry",
       S({"INSERT INTO directory (", kDirectoryColumns, ") VALUES ($1, $2, $3, $4, $5, $6) "
          "ON CONFLICT (extension, exchange) DO UPDATE SET name = excluded.name, "
          "department = excluded.department, cost_centre = excluded.cost_centre, "
          "email = excluded.email"})},
      {"remove_entry", "DELETE FROM directory WHERE extension = $2 AND exchange = $1"},
  };
}

// RequestQueue: queuing, listing and counting.
std::vector<StatementText> RequestQueueStatements() {
  return {
      {"enqueue",
       "INSERT INTO requests (exchange, code, directory_number, category, queued_at, profile, "
       "origin, requested_by, reason, policy_key) "
       "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING id"},
      {"find_policy_key", "SELECT id FROM requests WHERE exchange = $1 AND policy_key = $2"},
      // A person's newer word on the extension: its scheduled reverts are
      // cancelled ($3 now, $4 the new request's id, $5 who asked).
      {"cancel_reverts",
       S({"UPDATE requests SET state = 'finished', outcome = 'cancelled', finished_at = $3, "
          "last_message = 'cancelled: request #' || $4 || ' for ' || directory_number || "
          "' was queued by ' || $5 || ' after request #' || revert_of "
          "WHERE exchange = $1 AND directory_number = $2 AND state = 'scheduled' "
          "AND origin = 'revert' RETURNING ", kRequestColumns})},
      {"schedule_revert",
       "INSERT INTO requests (exchange, code, directory_number, category, state, queued_at, "
       "profile, origin, requested_by, reason, due_at, revert_of) "
       "VALUES ($1, $2, $3, $4, 'scheduled', $5, $6, 'revert', $7, $8, $5, $9) RETURNING id"},
      {"find_requests",
       S({"SELECT ", kRequestColumns, " FROM requests WHERE ($1 = '' OR exchange = $1) "
          "AND ($2 = '' OR left(queued_at, 10) >= $2) AND ($3 = '' OR left(queued_at, 10) <= $3) "
          "ORDER BY id"})},
      {"last_executed",
       S({"SELECT ", kRequestColumns, " FROM requests WHERE exchange = $1 "
          "AND directory_number = $2 AND state = 'finished' AND outcome = 'executed' "
          "ORDER BY finished_at DESC, id DESC LIMIT 1"})},
      {"count_requests",
       "SELECT count(*) FILTER (WHERE state = 'queued'), "
       "count(*) FILTER (WHERE state = 'delivered'), "
       "count(*) FILTER (WHERE state = 'finished' AND left(finished_at, 10) = $2) "
       "FROM requests WHERE $1 = '' OR exchange = $1"},
  };
}

// RequestDelivery: taking, requeuing and finishing, by the command host,
// each under its lease ($1 the exchange, $2 the generation).
std::vector<StatementText> RequestDeliveryStatements() {
  return {
      // SKIP LOCKED: a request another host is taking at this moment is
      // passed over, not waited for and then missed.
      {"take_oldest",
       S({"UPDATE requests SET state = 'delivered', delivered_generation = $2 "
          "WHERE state = 'queued' AND id = "
          "(SELECT id FROM requests WHERE exchange = $1 AND state = 'queued' "
          "ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) AND ", kLeaseHolds, " RETURNING ",
          kRequestColumns})},
      // $3 now.
      {"queue_due",
       S({"UPDATE requests SET state = 'queued', queued_at = $3 WHERE exchange = $1 "
          "AND state = 'scheduled' AND due_at <= $3 AND ", kLeaseHolds, " RETURNING ",
          kRequestColumns})},
      {"requeue",
       S({"UPDATE requests SET state = 'queued', attempts = $4 WHERE id = $3 AND exchange = $1 "
          "AND state = 'delivered' AND delivered_generation = $2 AND ", kLeaseHolds})},
      {"set_result",
       S({"UPDATE requests SET result = $4 WHERE id = $3 AND exchange = $1 AND ", kLeaseHolds})},
      {"finish",
       S({"UPDATE requests SET state = 'finished', finished_at = $4, attempts = $5, outcome = $6 "
          "WHERE id = $3 AND exchange = $1 AND state = 'delivered' AND delivered_generation = $2 "
          "AND ", kLeaseHolds})},
      {"set_message",
       S({"UPDATE requests SET last_message = $4 WHERE id = $3 AND exchange = $1 AND ",
          kLeaseHolds})},
      {"recover_earlier",
       S({"UPDATE requests SET state = 'queued' WHERE exchange = $1 AND state = 'delivered' "
          "AND delivered_generation < $2 AND ", kLeaseHolds})},
      {"recover_own",
       S({"UPDATE requests SET state = 'queued' WHERE exchange = $1 AND state = 'delivered' "
          "AND delivered_generation = $2 AND ", kLeaseHolds})},
      // After a change that changed nothing: a generation that lost the
      // lease never holds it again, so this tells a lost lease from
      // nothing to do.
      {"lease_holds",
       "SELECT count(*) FROM command_leases WHERE exchange = $1 AND generation = $2 "
       "AND owner <> ''"},
  };
}

// CommandLease: one row per exchange, kept when it is let go of (its
// owner then empty), so that its generation only ever grows.
std::vector<StatementText> CommandLeaseStatements() {
  return {
      // The row changes hands only when it is ours already, free, its
      // heartbeat is stale, or its holder's connection is gone; the row
      // lock that ON CONFLICT takes makes two askers see one another.
      {"acquire_lease",
       S({"INSERT INTO command_leases AS l "
          "(exchange, owner, host_name, pid, since, heartbeat_at, backend_pid, generation) "
          "VALUES ($1, $2, $3, $4, ", kServerNow, ", ", kServerNow, ", pg_backend_pid(), 1) "
          "ON CONFLICT (exchange) DO UPDATE SET owner = excluded.owner, "
          "host_name = excluded.host_name, pid = excluded.pid, "
          "since = CASE WHEN l.owner = excluded.owner THEN l.since ELSE excluded.since END, "
          "heartbeat_at = excluded.heartbeat_at, backend_pid = excluded.backend_pid, "
          "generation = l.generation + 1 "
          "WHERE l.owner = excluded.owner OR l.owner = '' "
          "OR l.heartbeat_at < to_char(localtimestamp(0) - make_interval(secs => $5), "
          "'YYYY-MM-DD HH24:MI:SS') "
          "OR (l.backend_pid <> 0 "
          "AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid = l.backend_pid)) "
          "RETURNING owner, since, generation"})},
      {"take_lease_from",
       S({"UPDATE command_leases SET owner = $2, host_name = $3, pid = $4, since = ", kServerNow,
          ", heartbeat_at = ", kServerNow, ", backend_pid = pg_backend_pid(), "
          "generation = generation + 1 WHERE exchange = $1 AND owner = $5 "
          "RETURNING owner, since, generation"})},
      {"lease_holder",
       "SELECT owner, host_name, pid, since, generation FROM command_leases WHERE exchange = $1"},
      {"renew_lease",
       S({"UPDATE command_leases SET heartbeat_at = ", kServerNow,
          ", backend_pid = pg_backend_pid() WHERE exchange = $1 AND owner = $2"})},
      {"release_lease",
       "UPDATE command_leases SET owner = '', host_name = '', pid = 0, backend_pid = 0 "
       "WHERE exchange = $1 AND owner = $2"},
  };
}

// StatusBoard: one row per exchange and mode.
std::vector<StatementText> StatusBoardStatements() {
  return {
      {"write_status",
       S({"INSERT INTO host_status (", kStatusColumns,
          ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
          "ON CONFLICT (exchange, mode) DO UPDATE SET channel = excluded.channel, "
          "connected = excluded.connected, host_name = excluded.host_name, pid = excluded.pid, "
          "started_at = excluded.started_at, heartbeat_at = excluded.heartbeat_at, "
          "last_line_at = excluded.last_line_at, last_call_at = excluded.last_call_at, "
          "spool_held = excluded.spool_held, line_down_since = excluded.line_down_since, "
          "store_state = excluded.store_state, store_error = excluded.store_error"})},
      {"read_status",
       S({"SELECT ", kStatusColumns, " FROM host_status ORDER BY exchange, mode"})},
  };
}

constexpr const char* kAlertColumns =
    "id, alert_key, exchange, kind, subject, body, created_at, attempts, last_attempt_at, "
    "last_error, next_attempt_at, email_sent_at, webhook_sent_at, acknowledged_at, "
    "acknowledged_by";

// AlertOutbox: alerts by key, due by their next attempt ($1 now when
// given).
std::vector<StatementText> AlertOutboxStatements() {
  return {
      {"add_alert",
       "INSERT INTO alert_outbox (alert_key, exchange, kind, subject, body, created_at, "
       "next_attempt_at) VALUES ($1, $2, $3, $4, $5, $6, $6) "
       "ON CONFLICT (alert_key) DO NOTHING RETURNING id"},
      {"alert_by_key", "SELECT id FROM alert_outbox WHERE alert_key = $1"},
      {"due_alerts",
       S({"SELECT ", kAlertColumns, " FROM alert_outbox WHERE acknowledged_at = '' "
          "AND next_attempt_at <= $1 "
          "AND (($2 = 1 AND email_sent_at = '') OR ($3 = 1 AND webhook_sent_at = '')) "
          "ORDER BY id LIMIT $4"})},
      {"alert_sent_email",
       "UPDATE alert_outbox SET email_sent_at = $2 WHERE id = $1 AND email_sent_at = ''"},
      {"alert_sent_webhook",
       "UPDATE alert_outbox SET webhook_sent_at = $2 WHERE id = $1 AND webhook_sent_at = ''"},
      {"alert_attempt",
       "UPDATE alert_outbox SET attempts = attempts + 1, last_attempt_at = $2, last_error = $3, "
       "next_attempt_at = $4 WHERE id = $1"},
      {"list_alerts",
       S({"SELECT ", kAlertColumns, " FROM alert_outbox WHERE $1 = 0 OR acknowledged_at = '' "
          "ORDER BY id"})},
      {"get_alert", S({"SELECT ", kAlertColumns, " FROM alert_outbox WHERE id = $1"})},
      {"ack_alert",
       "UPDATE alert_outbox SET acknowledged_at = $2, acknowledged_by = $3 "
       "WHERE id = $1 AND acknowledged_at = ''"},
  };
}

// AccountAudit: the account trail by id, of a range of times.
std::vector<StatementText> AccountAuditStatements() {
  return {
      {"add_account_event",
       "INSERT INTO account_events (at, account, event, address, by_whom, detail) "
       "VALUES ($1, $2, $3, $4, $5, $6)"},
      {"find_account_events",
       "SELECT id, at, account, event, address, by_whom, detail FROM account_events "
       "WHERE at >= $1 AND at <= $2 ORDER BY id"},
  };
}

// The schema and the session.
std::vector<StatementText> SessionStatements() {
  return {
      {"schema_version", "SELECT version FROM schema_version"},
      // lock_timeout ($1) and statement_timeout ($2) of the session.
      {"set_timeouts",
       "SELECT set_config('lock_timeout', $1, false), set_config('statement_timeout', $2, false)"},
  };
}

// PolicyLedger: the policy's marks, its requests by key, the exemptions;
// StatementLog: the statements mailed.
std::vector<StatementText> PolicyLedgerStatements() {
  return {
      {"add_sent_statement",
       "INSERT INTO sent_statements (name, period, recipients, sent_at) VALUES ($1, $2, $3, $4) "
       "ON CONFLICT (name, period) DO NOTHING"},
      {"find_sent_statement",
       "SELECT name, period, recipients, sent_at FROM sent_statements "
       "WHERE name = $1 AND period = $2"},
      {"add_mark",
       "INSERT INTO policy_marks (exchange, mark_key, kind, text, marked_at) "
       "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (exchange, mark_key) DO NOTHING"},
      {"policy_marks",
       "SELECT exchange, mark_key, kind, text, marked_at FROM policy_marks WHERE exchange = $1 "
       "AND left(mark_key, length($2)) = $2 ORDER BY mark_key"},
      {"policy_requests",
       S({"SELECT ", kRequestColumns, " FROM requests WHERE exchange = $1 AND policy_key <> '' "
          "AND left(policy_key, length($2)) = $2 ORDER BY id"})},
      {"put_exemption",
       "INSERT INTO exemptions (exchange, extension, until_at, reason, requested_by, created_at) "
       "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (exchange, extension) DO UPDATE SET "
       "until_at = excluded.until_at, reason = excluded.reason, "
       "requested_by = excluded.requested_by, created_at = excluded.created_at"},
      {"exemptions",
       "SELECT exchange, extension, until_at, reason, requested_by, created_at FROM exemptions "
       "WHERE exchange = $1 ORDER BY extension"},
  };
}

// Every statement, prepared on each new connection.
const std::vector<StatementText>& Statements() {
  static const std::vector<StatementText> kStatements = [] {
    std::vector<StatementText> all;
    for (const auto part : {BillingWriterStatements, BillingReaderStatements,
                            BillingRepricerStatements, BillingArchiveStatements,
                            DirectoryStatements,
                            RequestQueueStatements, RequestDeliveryStatements,
                            CommandLeaseStatements, StatusBoardStatements, AlertOutboxStatements,
                            AccountAuditStatements, SessionStatements, PolicyLedgerStatements}) {
      for (StatementText& s : part()) all.push_back(std::move(s));
    }
    return all;
  }();
  return kStatements;
}

// Texts as one parameter of a text[]: each cleaned, quoted and escaped.
std::string ArrayParam(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const std::string& v : values) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char ch : v) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

// Parameters as the server takes them: texts cleaned, the rest as they are.
std::string Param(const std::string& text) { return ServerText(text); }
long long Param(long long value) { return value; }
long long Param(long value) { return value; }
long long Param(int value) { return value; }
// A cost in cents, or "" for none (the statements read it with NULLIF).
std::string Param(const std::optional<long long>& cents) {
  return cents ? std::to_string(*cents) : std::string();
}

// Whether this thread's statements go by their text, each with its
// parameters bound, rather than by the name prepared on the connection: a
// pooler in transaction mode hands each transaction whichever server
// connection is free, which does not hold the names of another.
thread_local bool t_by_text = false;

// Sets t_by_text for the calls of one store, on its thread, for a while.
class ByText {
 public:
  explicit ByText(bool by_text) : before_(t_by_text) { t_by_text = by_text; }
  ~ByText() { t_by_text = before_; }
  ByText(const ByText&) = delete;
  ByText& operator=(const ByText&) = delete;

 private:
  bool before_;
};

// A statement's text as sent through a pooler. The server process there
// is the pooler's, shared by many hosts and replaced at the pooler's will:
// a lease records none (0), and its holder is judged by its heartbeat.
const std::string& StatementSql(const char* name) {
  static const std::map<std::string, std::string> kByName = [] {
    std::map<std::string, std::string> out;
    const std::string backend = "pg_backend_pid()";
    for (const StatementText& s : Statements()) {
      std::string sql = s.sql;
      for (size_t at; (at = sql.find(backend)) != std::string::npos;) {
        sql.replace(at, backend.size(), "0");
      }
      out.emplace(s.name, std::move(sql));
    }
    return out;
  }();
  return kByName.at(name);
}

template <typename... Args>
pqxx::result Exec(pqxx::transaction_base& t, const char* statement, const Args&... args) {
  if (t_by_text) return t.exec_params(StatementSql(statement), Param(args)...);
  return t.exec_prepared(statement, Param(args)...);
}

std::string Text(const pqxx::field& f) { return f.is_null() ? std::string() : f.as<std::string>(); }

CallRecord ReadCall(const pqxx::row& r) {
  CallRecord c;
  c.id = r[0].as<std::int64_t>();
  c.key = Text(r[1]);
  c.exchange = Text(r[2]);
  c.start_date = Text(r[3]);
  c.start_time = Text(r[4]);
  c.duration_seconds = r[5].as<long long>();
  c.extension = Text(r[6]);
  c.dialled_number = Text(r[7]);
  c.pulses = r[8].as<int>();
  c.received_at = Text(r[9]);
  c.line_key = Text(r[10]);
  c.suspect = r[11].as<int>() != 0;
  c.price.destination = Text(r[12]);
  if (!r[13].is_null()) c.price.cost_cents = r[13].as<long long>();
  c.price.rate = Text(r[14]);
  c.price.tariff = Text(r[15]);
  c.price.rated_at = Text(r[16]);
  c.name = Text(r[17]);
  c.department = Text(r[18]);
  c.cost_centre = Text(r[19]);
  return c;
}

DirectoryEntry ReadEntry(const pqxx::row& r) {
  DirectoryEntry e;
  e.exchange = Text(r[0]);
  e.extension = Text(r[1]);
  e.name = Text(r[2]);
  e.department = Text(r[3]);
  e.cost_centre = Text(r[4]);
  e.email = Text(r[5]);
  return e;
}

RecordLine ReadLine(const pqxx::row& r) {
  RecordLine l;
  l.id = r[0].as<std::int64_t>();
  l.key = Text(r[1]);
  l.exchange = Text(r[2]);
  l.received_at = Text(r[3]);
  l.text = Text(r[4]);
  l.fate = ParseLineFate(Text(r[5])).value_or(LineFate::kUnknown);
  l.call_key = Text(r[6]);
  return l;
}

Request ReadRequest(const pqxx::row& r) {
  Request q;
  q.id = r[0].as<std::int64_t>();
  q.exchange = Text(r[1]);
  q.code = Text(r[2]);
  q.directory_number = Text(r[3]);
  q.category = Text(r[4]);
  q.attempts = r[5].as<int>();
  q.state = Text(r[6]);
  q.result = Text(r[7]);
  q.outcome = ParseOutcome(Text(r[8])).value_or(Outcome::kNone);
  q.last_message = Text(r[9]);
  q.queued_at = Text(r[10]);
  q.finished_at = Text(r[11]);
  q.generation = r[12].as<std::int64_t>();
  q.profile = Text(r[13]);
  q.origin = ParseRequestOrigin(Text(r[14])).value_or(RequestOrigin::kUnknown);
  q.requested_by = Text(r[15]);
  q.reason = Text(r[16]);
  q.due_at = Text(r[17]);
  q.revert_of = r[18].as<std::int64_t>();
  q.policy_key = Text(r[19]);
  return q;
}

Alert ReadAlert(const pqxx::row& r) {
  Alert a;
  a.id = r[0].as<std::int64_t>();
  a.key = Text(r[1]);
  a.exchange = Text(r[2]);
  a.kind = Text(r[3]);
  a.subject = Text(r[4]);
  a.body = Text(r[5]);
  a.created_at = Text(r[6]);
  a.attempts = r[7].as<int>();
  a.last_attempt_at = Text(r[8]);
  a.last_error = Text(r[9]);
  a.next_attempt_at = Text(r[10]);
  a.email_sent_at = Text(r[11]);
  a.webhook_sent_at = Text(r[12]);
  a.acknowledged_at = Text(r[13]);
  a.acknowledged_by = Text(r[14]);
  return a;
}

WriteResult Failed(const std::string& why) {
  WriteResult r;
  r.status = WriteStatus::kFailed;
  r.error = why;
  return r;
}

WriteResult Inserted(bool inserted) {
  WriteResult r;
  r.status = inserted ? WriteStatus::kOk : WriteStatus::kDuplicate;
  return r;
}

// The channel sql/postgresql/015 notifies, its payload the exchange.
constexpr const char* kRequestsChannel = "pbxhost_requests";
// How often the watch is looked at while it has no connection: each such
// look answers true, so the queue itself is read this often. While it
// listens, its socket wakes the host.
constexpr std::chrono::milliseconds kWatchLookInterval{50};
constexpr std::chrono::hours kListeningLookInterval{1};

// The queue's watch: a libpq connection of its own that LISTENs on the
// requests' channel; its socket turns readable when a notification (or
// anything else, the end of the connection included) comes. A connection
// that breaks (a server restart, a backend ended) is dropped; until a new
// one listens, every look answers true, and new ones are tried spaced as
// the store spaces its own (PgRetry). A new connection's first look
// answers true: what was queued while none listened is read from the
// queue.
class PgQueueWatch final : public QueueWatch {
 public:
  // `listen` false (a pooler in transaction mode stands between: a LISTEN
  // there would hold no server session): never connects, every look
  // answers true, so the queue is read each kWatchLookInterval.
  PgQueueWatch(std::string conninfo, std::string exchange, Clock& clock, const PgRetry& retry,
               bool listen)
      : conninfo_(std::move(conninfo)),
        exchange_(std::move(exchange)),
        clock_(clock),
        retry_schedule_(retry),
        retry_(retry.first),
        listen_(listen) {
    if (listen_) Connect();
  }
  ~PgQueueWatch() override { Close(); }
  PgQueueWatch(const PgQueueWatch&) = delete;
  PgQueueWatch& operator=(const PgQueueWatch&) = delete;

  int wake_fd() override { return conn_ != nullptr ? PQsocket(conn_) : -1; }
  std::chrono::milliseconds look_interval() const override {
    return conn_ != nullptr ? kListeningLookInterval : kWatchLookInterval;
  }

  bool Changed() override {
    if (conn_ == nullptr) {
      if (listen_ && clock_.Steady() >= next_attempt_) Connect();
      fresh_ = false;  // this look answers true already
      return true;
    }
    // What the server sent, to its end: a connection ended by the server
    // says why (a notice) and closes.
    pollfd more{PQsocket(conn_), POLLIN, 0};
    do {
      if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
        Close();
        next_attempt_ = clock_.Steady() + retry_;
        return true;
      }
    } while (poll(&more, 1, 0) == 1);
    // Anything the server said besides notifications is a doubt.
    bool changed = fresh_ || noticed_;
    fresh_ = noticed_ = false;
    while (PGnotify* n = PQnotifies(conn_)) {
      if (n->extra != nullptr && exchange_ == n->extra) changed = true;
      PQfreemem(n);
    }
    return changed;
  }

 private:
  void Connect() {
    conn_ = PQconnectdb(conninfo_.c_str());
    bool listening = false;
    if (PQstatus(conn_) == CONNECTION_OK) {
      // The server's words outside a statement (its shutdown's FATAL) go
      // to no standard error: they make the next look answer true.
      PQsetNoticeProcessor(
          conn_, [](void* self, const char*) { static_cast<PgQueueWatch*>(self)->noticed_ = true; },
          this);
      PGresult* r = PQexec(conn_, (std::string("LISTEN ") + kRequestsChannel).c_str());
      listening = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    if (!listening) {
      Close();
      next_attempt_ = clock_.Steady() + retry_;
      retry_ = std::min(retry_ * 2, retry_schedule_.last);
      return;
    }
    retry_ = retry_schedule_.first;
    fresh_ = true;
  }

  void Close() {
    PQfinish(conn_);
    conn_ = nullptr;
  }

  const std::string conninfo_;
  const std::string exchange_;
  Clock& clock_;
  const PgRetry retry_schedule_;
  std::chrono::milliseconds retry_;
  Clock::SteadyTime next_attempt_{};
  PGconn* conn_ = nullptr;
  const bool listen_;
  bool fresh_ = false;  // listening anew: the next look answers true
  bool noticed_ = false;  // the server said something besides notifications
};

// Shuts a connection's socket down when a call on it waits longer than its
// bound for the server's answer, so that the call fails (and a write is
// spooled) however the link failed: a server or a middle box that still
// takes the bytes and never answers is noticed by no TCP time-out. Its
// thread waits on the system's clock whatever clock the store has: a
// network's silence passes in real time.
class SocketWatch {
 public:
  SocketWatch() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
  }
  ~SocketWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  void Arm(int fd, std::chrono::milliseconds bound) {
    {
      std::lock_guard lock(mutex_);
      fd_ = fd;
      fired_ = false;
      deadline_ = clock_.Steady() + bound;
    }
    Wake();
  }
  // Whether the watch shut the socket down since Arm.
  bool Disarm() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    return fired_;
  }

 private:
  void Wake() {
    const char byte = 0;
    const ssize_t n = write(wake_[1], &byte, 1);
    static_cast<void>(n);
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      std::chrono::milliseconds wait(3600 * 1000);
      if (fd_ >= 0) {
        const auto now = clock_.Steady();
        if (now >= deadline_) {
          shutdown(fd_, SHUT_RDWR);
          fired_ = true;
          fd_ = -1;
          continue;
        }
        wait = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
      }
      lock.unlock();
      pollfd p{wake_[0], POLLIN, 0};
      if (clock_.Poll(&p, 1, wait) > 0) {
        char buffer[64];
        while (read(wake_[0], buffer, sizeof buffer) > 0) {
        }
      }
      lock.lock();
    }
  }

  SystemClock clock_;
  std::mutex mutex_;
  int wake_[2] = {-1, -1};
  int fd_ = -1;
  bool fired_ = false;
  bool stop_ = false;
  Clock::SteadyTime deadline_{};
  std::thread thread_;
};

// What a function of a connection returns.
template <typename F>
using Returned = std::invoke_result_t<F&, pqxx::connection&>;

// Whether a statement may be sent again after its connection broke: once
// for those that change nothing the second time.
enum class Retry { kNo, kOnce };

class PgStore final : public Store {
 public:
  PgStore(const std::string& uri, const OpenOptions& options, const PgRetry& retry)
      : target_(ParsePgUri(uri)),
        options_(options),
        clock_(options.clock != nullptr ? *options.clock : system_clock_),
        retry_schedule_(retry),
        retry_(retry.first) {
    try {
      conn_ = std::make_unique<pqxx::connection>(target_.conninfo);
    } catch (const std::exception& e) {
      const std::string why = Trimmed(e.what());
      // A host that starts while the server is away (down, restarting,
      // unreachable) runs on the spool, and sets the database up once it
      // can; a server that answers and refuses (a wrong password or
      // database) is an error now.
      if (options.create && ServerAway()) {
        setup_pending_ = true;
        last_failure_ = why;
        next_attempt_ = clock_.Steady() + retry_;
        return;
      }
      throw StoreError("cannot connect to the database " + target_.description + ": " + why);
    }
    const ByText by_text(target_.pooled);
    SetUp();
  }

  std::string Describe() const override { return "postgresql " + target_.description; }

  WriteResult AddLine(const RecordLine& line) override {
    return Write([&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return Inserted(!InsertLine(t, line).empty());
    });
  }

  WriteResult AddCall(const CallRecord& call) override {
    return Write([&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return Inserted(!InsertCall(t, call).empty());
    });
  }

  // kDuplicate when neither was new.
  WriteResult AddLineAndCall(const RecordLine& line, const CallRecord& call) override {
    return Write([&](pqxx::connection& c) {
      pqxx::work t(c);
      const bool line_added = !InsertLine(t, line).empty();
      const bool call_added = !InsertCall(t, call).empty();
      t.commit();
      return Inserted(line_added || call_added);
    });
  }

  // One transaction, one commit, whatever it holds.
  WriteResult AddLines(const std::vector<RecordLine>& lines, const RecordLine* line,
                       const CallRecord* call) override {
    if (lines.empty()) return BillingWriter::AddLines(lines, line, call);
    return Write([&](pqxx::connection& c) {
      pqxx::work t(c);
      bool added = false;
      for (const RecordLine& l : lines) added = !InsertLine(t, l).empty() || added;
      if (line != nullptr) added = !InsertLine(t, *line).empty() || added;
      if (call != nullptr) added = !InsertCall(t, *call).empty() || added;
      t.commit();
      return Inserted(added);
    });
  }

  // The whole batch in one statement, so one round trip and one commit.
  WriteResult AddBatch(const std::vector<BillingEntry>& entries,
                       std::vector<bool>* new_calls) override {
    if (entries.empty()) return BillingWriter::AddBatch(entries, new_calls);
    // A key twice in one batch is written once, by its first entry.
    std::set<std::string> line_keys, call_keys;
    std::vector<std::string> l[5], k[16];
    for (const BillingEntry& e : entries) {
      if (e.has_line && line_keys.insert(e.line.key).second) {
        const RecordLine& x = e.line;
        for (const auto& [i, v] : {std::pair<int, std::string>{0, x.key}, {1, x.exchange},
                                   {2, x.received_at}, {3, x.text}, {4, LineFateName(x.fate)}}) {
          l[i].push_back(Param(v));
        }
      }
      if (e.has_call && call_keys.insert(e.call.key).second) {
        const CallRecord& x = e.call;
        const std::string values[16] = {x.key, x.exchange, x.start_date, x.start_time,
                                        std::to_string(x.duration_seconds), x.extension,
                                        x.dialled_number, std::to_string(x.pulses), x.received_at,
                                        x.line_key, x.suspect ? "1" : "0", x.price.destination,
                                        Param(x.price.cost_cents), x.price.rate, x.price.tariff,
                                        x.price.rated_at};
        for (int i = 0; i < 16; ++i) k[i].push_back(Param(values[i]));
      }
    }
    std::set<std::string> stored;
    const WriteResult r = Write([&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      const pqxx::result rows = Exec(
          t, "add_batch", ArrayParam(l[0]), ArrayParam(l[1]), ArrayParam(l[2]), ArrayParam(l[3]),
          ArrayParam(l[4]), ArrayParam(k[0]), ArrayParam(k[1]), ArrayParam(k[2]),
          ArrayParam(k[3]), ArrayParam(k[4]), ArrayParam(k[5]), ArrayParam(k[6]),
          ArrayParam(k[7]), ArrayParam(k[8]), ArrayParam(k[9]), ArrayParam(k[10]),
          ArrayParam(k[11]), ArrayParam(k[12]), ArrayParam(k[13]), ArrayParam(k[14]),
          ArrayParam(k[15]));
      stored.clear();
      bool added = false;
      for (const auto& row : rows) {
        added = true;
        if (Text(row[0]) == "c") stored.insert(Text(row[1]));
      }
      return Inserted(added);
    });
    if (r.ok() && new_calls != nullptr) {
      new_calls->assign(entries.size(), false);
      for (size_t i = 0; i < entries.size(); ++i) {
        // The first entry of a key is the one that stored it.
        if (entries[i].has_call) (*new_calls)[i] = stored.erase(entries[i].call.key) > 0;
      }
    }
    return r;
  }

  std::vector<CallRecord> ListCalls(const CallFilter& f) override {
    return OrThrow("cannot read the calls", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<CallRecord> out;
      const char* statement = ListStatementName(f);
      for (const auto& row : Exec(t, statement, f.exchange, f.from, f.to, f.extension,
                                  f.number_prefix, f.min_duration, f.include_suspect ? 1 : 0,
                                  f.limit, f.offset, DepartmentsText(f), f.search,
                                  f.hidden_digits)) {
        out.push_back(ReadCall(row));
      }
      return out;
    });
  }

  // A cursor over the list's statement, fetched kCursorRows at a time in
  // one transaction (one snapshot). Not tried again once a row is out.
  void EachCall(const CallFilter& f, const std::function<bool(const CallRecord&)>& row) override {
    std::exception_ptr thrown;
    OrThrow("cannot read the calls", Retry::kNo, [&](pqxx::connection& c) {
      pqxx::work t(c);
      t.exec_params(std::string("DECLARE each_call NO SCROLL CURSOR FOR ") +
                        ListStatementText(ListStatementName(f)),
                    Param(f.exchange), Param(f.from), Param(f.to), Param(f.extension),
                    Param(f.number_prefix), Param(f.min_duration), f.include_suspect ? 1 : 0,
                    Param(f.limit), Param(f.offset), DepartmentsText(f), Param(f.search),
                    f.hidden_digits);
      bool whole = true;
      FetchCursor(t, "each_call", kCursorRows, [&](const pqxx::row& r) {
        try {
          whole = row(ReadCall(r));
        } catch (...) {
          thrown = std::current_exception();
          whole = false;
        }
        return whole;
      });
      if (whole) t.commit();
    });
    if (thrown) std::rethrow_exception(thrown);
  }

  long long CountCalls(const CallFilter& f) override {
    return OrThrow("cannot count the calls", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return Exec(t, "count_calls", f.exchange, f.from, f.to, f.extension, f.number_prefix,
                  f.min_duration, f.include_suspect ? 1 : 0, DepartmentsText(f), f.search,
                  f.hidden_digits)[0][0]
          .as<long long>();
    });
  }

  WeekHours CallsByWeekHour(const CallFilter& f) override {
    return OrThrow("cannot count the calls per hour", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      WeekHours week;
      for (const auto& row : Exec(t, "calls_by_day_hour", f.exchange, f.from, f.to, f.extension,
                                  f.number_prefix, f.min_duration, f.include_suspect ? 1 : 0,
                                  DepartmentsText(f), f.search, f.hidden_digits)) {
        AddWeekHour(&week, Text(row[0]), Text(row[1]), row[2].as<long long>());
      }
      return week;
    });
  }

  std::vector<ReportRow> Report(const ReportQuery& q) override {
    const CallFilter& f = q.filter;
    const int group = static_cast<int>(q.group);
    const bool by_entry = q.group == ReportGroup::kPerson || q.group == ReportGroup::kDepartment ||
                          q.group == ReportGroup::kCostCentre;
    return OrThrow("cannot make the report", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      pqxx::result rows;
      if (ExchangeTotalsAnswer(q)) {
        rows = Exec(t, "report_exchange_totals", f.exchange, f.from, f.to, group,
                    f.include_suspect ? 1 : 0);
      } else if (TotalsCanAnswer(q)) {
        const TotalsPeriod p = SplitPeriod(f, q.group);
        const char* statement = q.group == ReportGroup::kExtension ? "report_extension_totals"
                                : by_entry ? "report_entry_totals"
                                           : "report_totals";
        rows = Exec(t, statement, f.exchange, f.extension, f.include_suspect ? 1 : 0, group,
                    p.months.from, p.months.to, p.leading_days.from, p.leading_days.to,
                    p.trailing_days.from, p.trailing_days.to);
      } else if (by_entry) {
        rows = Exec(t, "report_by_entry", f.exchange, f.from, f.to, f.extension, f.number_prefix,
                    f.min_duration, f.include_suspect ? 1 : 0, group, DepartmentsText(f), f.search,
                    f.hidden_digits);
      } else {
        rows = Exec(t, "report", f.exchange, f.from, f.to, f.extension, f.number_prefix,
                    f.min_duration, f.include_suspect ? 1 : 0, group,
                    q.prefix_length > 0 ? q.prefix_length : 1, DepartmentsText(f), f.search,
                    f.hidden_digits);
      }
      std::vector<ReportRow> out;
      for (const auto& row : rows) {
        ReportRow r;
        r.key = Text(row[0]);
        r.calls = row[1].as<long long>();
        r.total_seconds = row[2].as<long long>();
        r.pulses = row[3].as<long long>();
        r.cost_cents = row[4].as<long long>();
        r.unpriced = row[5].as<long long>();
        out.push_back(std::move(r));
      }
      return out;
    });
  }

  void Reprice(const std::vector<Repriced>& prices) override {
    // A transaction cut off by a lost connection changed nothing: it may
    // go again.
    OrThrow("cannot price calls again", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::work t(c);
      std::set<std::string> days;
      for (const Repriced& r : prices) {
        const pqxx::result changed =
            Exec(t, "reprice_call", static_cast<long long>(r.id), r.price.destination,
                 r.price.cost_cents, r.price.rate, r.price.tariff, r.price.rated_at);
        if (changed.empty()) {
          throw StoreError("cannot price call " + std::to_string(r.id) +
                           " again: there is no such call");
        }
        days.insert(Text(changed[0][0]));
      }
      for (const std::string& day : days) {
        Exec(t, "clear_day_totals", day);
        Exec(t, "rebuild_day_totals", day);
        Exec(t, "clear_exchange_totals", day);
        Exec(t, "rebuild_exchange_totals", day);
        Exec(t, "clear_extension_day_totals", day);
        Exec(t, "rebuild_extension_day_totals", day);
      }
      for (const std::string& month : MonthsOf({days.begin(), days.end()})) {
        Exec(t, "clear_month_totals", MonthStartKey(month));
        Exec(t, "rebuild_month_totals", MonthStartKey(month), MonthEndKey(month));
        Exec(t, "clear_extension_totals", MonthStartKey(month));
        Exec(t, "rebuild_extension_totals", MonthStartKey(month), MonthEndKey(month));
      }
      t.commit();
    });
  }

  std::vector<std::string> MonthsWithRows(const std::string& before) override {
    return OrThrow("cannot read the months of the calls", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<std::string> out;
      for (const auto& row : Exec(t, "months_with_rows", before)) out.push_back(Text(row[0]));
      return out;
    });
  }

  void ReadMonthCalls(const std::string& month,
                      const std::function<void(const CallRecord&)>& each) override {
    OrThrow("cannot read the calls of the month", Retry::kNo, [&](pqxx::connection& c) {
      pqxx::work t(c);
      t.exec_params(S({kDeclareMonthCalls, kCallColumns, kMonthCallsWhere}),
                    MonthStartKey(month), MonthEndKey(month));
      FetchCursor(t, "month_calls", kFetchRows, [&](const pqxx::row& row) {
        each(ReadCall(row));
        return true;
      });
      t.commit();
      return 0;
    });
  }

  void ReadMonthLines(const std::string& month,
                      const std::function<void(const RecordLine&)>& each) override {
    OrThrow("cannot read the record lines of the month", Retry::kNo, [&](pqxx::connection& c) {
      pqxx::work t(c);
      t.exec_params(S({kDeclareMonthLines, kLineColumns, kMonthLinesWhere}),
                    MonthStartKey(month), MonthEndKey(month), month);
      FetchCursor(t, "month_lines", kFetchRows, [&](const pqxx::row& row) {
        each(ReadLine(row));
        return true;
      });
      t.commit();
      return 0;
    });
  }

  long long DeleteCalls(const std::vector<std::string>& keys) override {
    return OrThrow("cannot remove archived calls", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return static_cast<long long>(Exec(t, "delete_calls", TextArray(keys)).affected_rows());
    });
  }

  long long DeleteLines(const std::vector<std::string>& keys) override {
    return OrThrow("cannot remove archived record lines", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return static_cast<long long>(Exec(t, "delete_lines", TextArray(keys)).affected_rows());
    });
  }

  long long RestoreLines(const std::vector<RecordLine>& lines) override {
    return OrThrow("cannot restore record lines", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::work t(c);
      long long added = 0;
      for (const RecordLine& line : lines) added += InsertLine(t, line).empty() ? 0 : 1;
      t.commit();
      return added;
    });
  }

  long long RestoreCalls(const std::vector<CallRecord>& calls, bool add_to_totals) override {
    return OrThrow("cannot restore calls", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::work t(c);
      long long added = 0;
      for (const CallRecord& call : calls) {
        const pqxx::result r =
            add_to_totals
                ? InsertCall(t, call)
                : Exec(t, "restore_call", call.key, call.exchange, call.start_date,
                       call.start_time, call.duration_seconds, call.extension,
                       call.dialled_number, call.pulses, call.received_at, call.line_key,
                       call.suspect ? 1 : 0, call.price.destination, call.price.cost_cents,
                       call.price.rate, call.price.tariff, call.price.rated_at);
        added += r.empty() ? 0 : 1;
      }
      t.commit();
      return added;
    });
  }

  bool DropMonth(const std::string& month) override {
    return OrThrow("cannot drop the month's partitions", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return t.exec_params1("SELECT pbxhost_drop_month($1)", month)[0].as<bool>();
    });
  }

  void PrepareMonths(const std::string& month, int ahead) override {
    try {
      Attempt(
          Retry::kOnce,
          [&](pqxx::connection& c) {
            MakePartitions(c, month, ahead);
            return 0;
          },
          WriteBound());
    } catch (const std::exception&) {
      // Left to the default partitions; the next turn of the month tries again.
    }
  }

  std::vector<ArchivedMonth> ArchivedMonths() override {
    return OrThrow("cannot read the archived months", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<ArchivedMonth> out;
      for (const auto& row : Exec(t, "archived_months")) {
        out.push_back({Text(row[0]), Text(row[1]), row[2].as<long long>(),
                       row[3].as<long long>(), Text(row[4]) == "deleting", Text(row[5])});
      }
      return out;
    });
  }

  void SetArchivedMonth(const ArchivedMonth& m) override {
    OrThrow("cannot record the archived month", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      Exec(t, "set_archived_month", m.month, m.file, m.calls, m.lines,
           std::string(m.deleting ? "deleting" : "archived"), m.archived_at);
      return 0;
    });
  }

  void ForgetArchivedMonth(const std::string& month) override {
    OrThrow("cannot change the archived months", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      Exec(t, "forget_archived_month", month);
      return 0;
    });
  }

  std::vector<RecordLine> UnbilledLines(const std::string& exchange, const std::string& from,
                                        const std::string& to) override {
    return OrThrow("cannot read the record lines", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<RecordLine> out;
      for (const auto& row : Exec(t, "unbilled_lines", exchange, from, to)) {
        out.push_back(ReadLine(row));
      }
      return out;
    });
  }

  std::vector<RecordLine> ListLines(const std::string& exchange) override {
    return OrThrow("cannot read the record lines", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<RecordLine> out;
      for (const auto& row : Exec(t, "list_lines", exchange)) out.push_back(ReadLine(row));
      return out;
    });
  }

  std::vector<DirectoryEntry> ListDirectory() override {
    return OrThrow("cannot read the directory", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<DirectoryEntry> out;
      for (const auto& row : Exec(t, "list_directory")) out.push_back(ReadEntry(row));
      return out;
    });
  }

  std::optional<DirectoryEntry> GetDirectoryEntry(const std::string& exchange,
                                                  const std::string& extension) override {
    return OrThrow("cannot read the directory", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      const pqxx::result r = Exec(t, "get_entry", exchange, extension);
      return r.empty() ? std::nullopt : std::optional<DirectoryEntry>(ReadEntry(r[0]));
    });
  }

  // One transaction; sent again whole on a new connection when the first
  // broke, which writes the same entries.
  void PutDirectoryEntries(const std::vector<DirectoryEntry>& entries) override {
    OrThrow("cannot change the directory", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::work t(c);
      for (const DirectoryEntry& e : entries) {
        Exec(t, "put_entry", e.exchange, e.extension, e.name, e.department, e.cost_centre,
             e.email);
      }
      t.commit();
      return 0;
    });
  }

  void SetDirectoryEntry(const DirectoryEntry& entry) override { PutDirectoryEntries({entry}); }

  bool RemoveDirectoryEntry(const std::string& exchange, const std::string& extension) override {
    return OrThrow("cannot change the directory", Retry::kNo, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return Exec(t, "remove_entry", exchange, extension).affected_rows() > 0;
    });
  }

  Enqueued EnqueueRequest(const NewRequest& request, const ScheduledRevert* revert) override {
    // Not sent twice: a lost answer could mean a request queued twice.
    return OrThrow("cannot queue the request", Retry::kNo, [&](pqxx::connection& c) {
      pqxx::work t(c);
      const std::string now = DateTimeText(clock_.Now());
      Enqueued out;
      if (!request.policy_key.empty()) {
        const pqxx::result found = Exec(t, "find_policy_key", request.exchange, request.policy_key);
        if (!found.empty()) {
          out.id = found[0][0].as<std::int64_t>();
          out.already = true;
          t.commit();
          return out;
        }
      }
      out.id = Exec(t, "enqueue", request.exchange, request.code, request.directory_number,
                    request.category, now, request.profile,
                    std::string(RequestOriginName(request.origin)), request.requested_by,
                    request.reason, request.policy_key)[0][0]
                   .as<std::int64_t>();
      if (ByAPerson(request.origin)) {
        for (const auto& row :
             Exec(t, "cancel_reverts", request.exchange, request.directory_number, now,
                  std::to_string(out.id),
                  request.requested_by.empty() ? std::string("a person") : request.requested_by)) {
          out.cancelled.push_back(ReadRequest(row));
        }
      }
      if (revert != nullptr) {
        out.revert_id = Exec(t, "schedule_revert", request.exchange, revert->code,
                             request.directory_number, revert->category, revert->due_at,
                             revert->profile, "revert of request #" + std::to_string(out.id),
                             revert->reason, out.id)[0][0]
                            .as<std::int64_t>();
      }
      t.commit();
      return out;
    });
  }

  bool AddSentStatement(const SentStatement& sent) override {
    return OrThrow("cannot note the statement sent", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return Exec(t, "add_sent_statement", sent.name, sent.period, sent.recipients,
                  DateTimeText(clock_.Now()))
                 .affected_rows() > 0;
    });
  }

  std::optional<SentStatement> FindSentStatement(const std::string& name,
                                                 const std::string& period) override {
    return OrThrow("cannot read the statements sent", Retry::kOnce,
                   [&](pqxx::connection& c) -> std::optional<SentStatement> {
                     pqxx::nontransaction t(c);
                     for (const auto& row : Exec(t, "find_sent_statement", name, period)) {
                       return SentStatement{Text(row[0]), Text(row[1]), Text(row[2]),
                                            Text(row[3])};
                     }
                     return std::nullopt;
                   });
  }

  bool AddPolicyMark(const PolicyMark& mark) override {
    return OrThrow("cannot note the policy's action", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return Exec(t, "add_mark", mark.exchange, mark.key, mark.kind, mark.text,
                  DateTimeText(clock_.Now()))
                 .affected_rows() > 0;
    });
  }

  std::vector<PolicyMark> PolicyMarks(const std::string& exchange,
                                      const std::string& key_prefix) override {
    return OrThrow("cannot read the policy's marks", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<PolicyMark> out;
      for (const auto& row : Exec(t, "policy_marks", exchange, key_prefix)) {
        out.push_back({Text(row[0]), Text(row[1]), Text(row[2]), Text(row[3]), Text(row[4])});
      }
      return out;
    });
  }

  std::vector<Request> PolicyRequests(const std::string& exchange,
                                      const std::string& key_prefix) override {
    return OrThrow("cannot read the policy's requests", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<Request> out;
      for (const auto& row : Exec(t, "policy_requests", exchange, key_prefix)) {
        out.push_back(ReadRequest(row));
      }
      return out;
    });
  }

  void PutExemption(const Exemption& e) override {
    OrThrow("cannot write the exemption", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      Exec(t, "put_exemption", e.exchange, e.extension, e.until, e.reason, e.requested_by,
           DateTimeText(clock_.Now()));
      return 0;
    });
  }

  std::vector<Exemption> Exemptions(const std::string& exchange) override {
    return OrThrow("cannot read the exemptions", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<Exemption> out;
      for (const auto& row : Exec(t, "exemptions", exchange)) {
        out.push_back({Text(row[0]), Text(row[1]), Text(row[2]), Text(row[3]), Text(row[4]),
                       Text(row[5])});
      }
      return out;
    });
  }

  std::vector<Request> FindRequests(const RequestFilter& f) override {
    return OrThrow("cannot read the requests", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<Request> out;
      for (const auto& row : Exec(t, "find_requests", f.exchange, f.from, f.to)) {
        out.push_back(ReadRequest(row));
      }
      return out;
    });
  }

  std::optional<Request> LastExecuted(const std::string& exchange,
                                      const std::string& directory_number) override {
    return OrThrow("cannot read the requests", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      const pqxx::result r = Exec(t, "last_executed", exchange, directory_number);
      return r.empty() ? std::nullopt : std::optional<Request>(ReadRequest(r[0]));
    });
  }

  // Sent once more on a new connection: rows whose answer was lost were
  // queued all the same (taken as any other), and the second time finds
  // them queued already.
  DeliveryResult QueueDue(const LeaseToken& lease, std::vector<Request>* due) override {
    return OrThrow("cannot queue the scheduled requests", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      due->clear();
      for (const auto& row : Exec(t, "queue_due", lease.exchange, lease.generation,
                                  DateTimeText(clock_.Now()))) {
        due->push_back(ReadRequest(row));
      }
      if (!due->empty()) return DeliveryResult::kDone;
      return StillHolds(t, lease);
    });
  }

  DeliveryResult TakeOldest(const LeaseToken& lease, Request* taken) override {
    // Not sent twice: a request delivered by a lost answer stays delivered
    // until RecoverDelivered puts it back.
    return OrThrow("cannot take a request", Retry::kNo, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      const pqxx::result r = Exec(t, "take_oldest", lease.exchange, lease.generation);
      if (r.empty()) return StillHolds(t, lease);
      *taken = ReadRequest(r[0]);
      return DeliveryResult::kDone;
    });
  }

  // These four answer kFailed when the server fails; each changes fixed
  // values, so it is sent once more on a new connection.
  DeliveryResult Requeue(const LeaseToken& lease, std::int64_t id, int attempts) override {
    return UnderLease(lease, "requeue", static_cast<long long>(id), attempts);
  }
  DeliveryResult SetResult(const LeaseToken& lease, std::int64_t id,
                           const std::string& result) override {
    return UnderLease(lease, "set_result", static_cast<long long>(id), result);
  }
  DeliveryResult Finish(const LeaseToken& lease, std::int64_t id, int attempts,
                        Outcome outcome) override {
    return UnderLease(lease, "finish", static_cast<long long>(id), DateTimeText(clock_.Now()),
                      attempts, std::string(OutcomeName(outcome)));
  }
  DeliveryResult SetLastMessage(const LeaseToken& lease, std::int64_t id,
                                const std::string& message) override {
    return UnderLease(lease, "set_message", static_cast<long long>(id), message);
  }

  DeliveryResult RecoverDelivered(const LeaseToken& lease, DeliveredUnder which,
                                  int* recovered) override {
    const char* statement =
        which == DeliveredUnder::kEarlierGenerations ? "recover_earlier" : "recover_own";
    return OrThrow("cannot recover requests", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      *recovered = static_cast<int>(
          Exec(t, statement, lease.exchange, lease.generation).affected_rows());
      if (*recovered > 0) return DeliveryResult::kDone;
      const DeliveryResult holds = StillHolds(t, lease);
      return holds == DeliveryResult::kUnchanged ? DeliveryResult::kDone : holds;
    });
  }

  DeliveryResult CheckLease(const LeaseToken& lease) override {
    try {
      return Attempt(
          Retry::kOnce,
          [&](pqxx::connection& c) {
            pqxx::nontransaction t(c);
            const DeliveryResult holds = StillHolds(t, lease);
            return holds == DeliveryResult::kUnchanged ? DeliveryResult::kDone : holds;
          },
          WriteBound());
    } catch (const std::exception&) {
      return DeliveryResult::kFailed;
    }
  }

  std::unique_ptr<QueueWatch> WatchQueue(const std::string& exchange) override {
    return std::make_unique<PgQueueWatch>(target_.conninfo, exchange, clock_, retry_schedule_,
                                          !target_.pooled);
  }

  RequestCounts CountRequests(const std::string& exchange, const std::string& today) override {
    return OrThrow("cannot count the requests", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      const pqxx::row r = Exec(t, "count_requests", exchange, today)[0];
      RequestCounts counts;
      counts.queued = r[0].as<long long>();
      counts.in_hand = r[1].as<long long>();
      counts.finished_today = r[2].as<long long>();
      return counts;
    });
  }

  bool AcquireLease(const std::string& exchange, const LeaseHolder& me, int stale_seconds,
                    LeaseHolder* holder) override {
    return OrThrow("cannot take the command lease", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      // Ours now: `holder` is us, since the server's time of taking it.
      const auto taken = [&](const pqxx::result& r) {
        if (r.empty()) return false;
        if (holder != nullptr) {
          *holder = {me.owner, me.host_name, me.pid, Text(r[0][1]), r[0][2].as<std::int64_t>()};
        }
        return true;
      };
      // A holder that lets go between the two statements leaves no row to
      // report: ask again.
      for (int round = 0; round < 3; ++round) {
        if (taken(Exec(t, "acquire_lease", exchange, me.owner, me.host_name, me.pid,
                       stale_seconds))) {
          return true;
        }
        const pqxx::result r = Exec(t, "lease_holder", exchange);
        if (r.empty()) continue;
        LeaseHolder current{Text(r[0][0]), Text(r[0][1]), r[0][2].as<long long>(),
                            Text(r[0][3]), r[0][4].as<std::int64_t>()};
        // A holder on this machine whose process is gone is dead at once,
        // even while its connection lingers.
        if (current.host_name == me.host_name && current.pid > 0 &&
            kill(static_cast<pid_t>(current.pid), 0) != 0 && errno == ESRCH) {
          if (taken(Exec(t, "take_lease_from", exchange, me.owner, me.host_name, me.pid,
                         current.owner))) {
            return true;
          }
          continue;
        }
        if (holder != nullptr) *holder = current;
        return false;
      }
      throw StoreError("the lease of " + exchange + " keeps changing hands");
    });
  }

  // A server that fails cannot say the lease was lost: true, and the next
  // renewal tells.
  bool RenewLease(const std::string& exchange, const LeaseHolder& me) override {
    return Changed(true, "renew_lease", exchange, me.owner);
  }

  // A lease the server cannot release now goes stale, or goes with the
  // connection.
  void ReleaseLease(const std::string& exchange, const LeaseHolder& me) override {
    Changed(false, "release_lease", exchange, me.owner);
  }

  bool WriteHostStatus(const HostStatus& s) override {
    return Write([&](pqxx::connection& c) {
             {
               pqxx::nontransaction t(c);
               Exec(t, "write_status", s.exchange, s.mode, s.channel, s.connected ? 1 : 0,
                    s.host_name, s.pid, s.started_at, s.heartbeat_at, s.last_line_at,
                    s.last_call_at, s.spool_held, s.line_down_since, s.store_state,
                    s.store_error);
             }
             // A running host makes each month's partitions ahead as the
             // months turn.
             PartitionsAhead(c);
             return WriteResult{};
           })
        .ok();
  }

  void AddAccountEvent(const AccountEvent& e) override {
    OrThrow("cannot write the account trail", Retry::kNo, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      Exec(t, "add_account_event", e.at, e.account, e.event, e.address, e.by, e.detail);
    });
  }

  std::vector<AccountEvent> FindAccountEvents(const std::string& from,
                                              const std::string& to) override {
    return OrThrow("cannot read the account trail", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<AccountEvent> out;
      for (const auto& row : Exec(t, "find_account_events", from,
                                  to.empty() ? std::string("9999-99-99 99:99:99") : to + " 99:99:99")) {
        AccountEvent e;
        e.id = row[0].as<long long>();
        e.at = Text(row[1]);
        e.account = Text(row[2]);
        e.event = Text(row[3]);
        e.address = Text(row[4]);
        e.by = Text(row[5]);
        e.detail = Text(row[6]);
        out.push_back(std::move(e));
      }
      return out;
    });
  }

  std::vector<HostStatus> ReadHostStatus() override {
    return OrThrow("cannot read the hosts' status", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<HostStatus> out;
      for (const auto& row : Exec(t, "read_status")) {
        HostStatus s;
        s.exchange = Text(row[0]);
        s.mode = Text(row[1]);
        s.channel = Text(row[2]);
        s.connected = row[3].as<int>() != 0;
        s.host_name = Text(row[4]);
        s.pid = row[5].as<long long>();
        s.started_at = Text(row[6]);
        s.heartbeat_at = Text(row[7]);
        s.last_line_at = Text(row[8]);
        s.last_call_at = Text(row[9]);
        s.spool_held = row[10].as<long long>();
        s.line_down_since = Text(row[11]);
        s.store_state = Text(row[12]);
        s.store_error = Text(row[13]);
        out.push_back(std::move(s));
      }
      return out;
    });
  }

  // Sent once more on a new connection: the key makes a second insert
  // change nothing (its answer then says "not added").
  std::int64_t AddAlert(const NewAlert& a, bool* added) override {
    return OrThrow("cannot add the alert", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      const pqxx::result r = Exec(t, "add_alert", a.key, a.exchange, a.kind, a.subject, a.body,
                                  DateTimeText(clock_.Now()));
      if (added != nullptr) *added = !r.empty();
      if (!r.empty()) return r[0][0].as<std::int64_t>();
      return Exec(t, "alert_by_key", a.key).at(0)[0].as<std::int64_t>();
    });
  }

  std::vector<Alert> DueAlerts(const AlertChannels& channels, int limit) override {
    return OrThrow("cannot read the alert outbox", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<Alert> out;
      for (const auto& row : Exec(t, "due_alerts", DateTimeText(clock_.Now()),
                                  channels.email ? 1 : 0, channels.webhook ? 1 : 0, limit)) {
        out.push_back(ReadAlert(row));
      }
      return out;
    });
  }

  bool RecordDelivery(std::int64_t id, AlertChannel channel) override {
    return OrThrow("cannot record the alert's delivery", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      const char* statement =
          channel == AlertChannel::kEmail ? "alert_sent_email" : "alert_sent_webhook";
      return Exec(t, statement, static_cast<long long>(id), DateTimeText(clock_.Now()))
                 .affected_rows() > 0;
    });
  }

  // Not sent twice: it counts the attempt.
  void RecordAttempt(std::int64_t id, const std::string& error,
                     long long retry_after_seconds) override {
    OrThrow("cannot record the alert's attempt", Retry::kNo, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      const LocalTime now = clock_.Now();
      Exec(t, "alert_attempt", static_cast<long long>(id), DateTimeText(now), error,
           DateTimeText(SecondsLater(now, retry_after_seconds)));
      return 0;
    });
  }

  std::vector<Alert> ListAlerts(bool open_only) override {
    return OrThrow("cannot read the alert outbox", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      std::vector<Alert> out;
      for (const auto& row : Exec(t, "list_alerts", open_only ? 1 : 0)) {
        out.push_back(ReadAlert(row));
      }
      return out;
    });
  }

  std::optional<Alert> GetAlert(std::int64_t id) override {
    return OrThrow("cannot read the alert outbox", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      const pqxx::result r = Exec(t, "get_alert", static_cast<long long>(id));
      return r.empty() ? std::nullopt : std::optional<Alert>(ReadAlert(r[0]));
    });
  }

  // Not sent twice: the second would answer "acknowledged already".
  bool AcknowledgeAlert(std::int64_t id, const std::string& by) override {
    return OrThrow("cannot acknowledge the alert", Retry::kNo, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return Exec(t, "ack_alert", static_cast<long long>(id), DateTimeText(clock_.Now()), by)
                 .affected_rows() > 0;
    });
  }

  int SchemaVersion() override {
    return OrThrow("cannot read the schema version", Retry::kOnce, [&](pqxx::connection& c) {
      pqxx::nontransaction t(c);
      return Exec(t, "schema_version")[0][0].as<int>();
    });
  }

 private:
  static std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // Every statement on a new connection, and its session settings: a
  // write that waits for another's lock longer than the busy time fails
  // (and is spooled) instead of holding up the driver, and no statement
  // runs on the server longer than the URI's statement_timeout. Through a
  // pooler neither: the pooler's server connections are shared, so the
  // names and the settings would land on another host's session (the
  // README says to set the two on the database role instead).
  void Prepare(pqxx::connection& c) const {
    if (target_.pooled) return;
    for (const StatementText& s : Statements()) c.prepare(s.name, s.sql);
    pqxx::nontransaction t(c);
    Exec(t, "set_timeouts", std::to_string(options_.busy_timeout_ms),
         std::to_string(target_.statement_timeout.count()));
  }

  pqxx::result InsertLine(pqxx::transaction_base& t, const RecordLine& line) {
    return Exec(t, "add_line", line.key, line.exchange, line.received_at, line.text,
                std::string(LineFateName(line.fate)));
  }

  pqxx::result InsertCall(pqxx::transaction_base& t, const CallRecord& call) {
    return Exec(t, "add_call", call.key, call.exchange, call.start_date, call.start_time,
                call.duration_seconds, call.extension, call.dialled_number, call.pulses,
                call.received_at, call.line_key, call.suspect ? 1 : 0, call.price.destination,
                call.price.cost_cents, call.price.rate, call.price.tariff, call.price.rated_at);
  }

  // From pg_class itself, not the session's catalog cache: a cache that
  // looked before another host made the table may still say it is not there.
  static int ReadVersion(pqxx::transaction_base& t) {
    if (!t.exec1("SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c "
                 "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                 "WHERE c.relname = 'schema_version' AND n.nspname = current_schema())")[0]
             .as<bool>()) {
      return 0;
    }
    const pqxx::result r = t.exec("SELECT version FROM schema_version");
    return r.empty() ? 0 : r[0][0].as<int>();
  }

  // Brings the database to the newest version, in one transaction. The
  // version is read first without the lock: hosts that start together on a
  // database that is up to date do not wait for one another. Only one with
  // something to migrate takes the lock, and reads the version again under
  // it (another host may have migrated meanwhile).
  void Migrate(const OpenOptions& options) {
    const int newest = kPgSchemaVersion;
    pqxx::work t(*conn_);
    int version = ReadVersion(t);
    if (version < newest) {
      t.exec(kLockForMigration);
      version = ReadVersion(t);
    }
    if (version > newest) {
      throw StoreError("the database " + target_.description + " is at schema version " +
                       std::to_string(version) + ", newer than this pbxhost knows (" +
                       std::to_string(newest) + ")");
    }
    if (version == 0 && !options.create) {
      throw StoreError("the database " + target_.description +
                       " holds no pbxhost tables (`pbxhost migrate` makes them)");
    }
    if (options.writable && t.exec1("SHOW transaction_read_only")[0].as<std::string>() == "on") {
      throw StoreError("the database " + target_.description + " is read-only");
    }
    if (version < newest) {
      if (version == 0) {
        t.exec0("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
        t.exec0("DELETE FROM schema_version");
        t.exec0("INSERT INTO schema_version (version) VALUES (0)");
      }
      // Rows that a migration finds without an exchange get the host's.
      t.exec_params("SELECT set_config('pbxhost.exchange', $1, true)", options.exchange);
      for (int v = version + 1; v <= newest; ++v) {
        try {
          t.exec(kPgMigrations[v - 1]);
        } catch (const std::exception& e) {
          throw StoreError("cannot bring the database " + target_.description +
                           " to schema version " + std::to_string(v) + ": " + Trimmed(e.what()));
        }
      }
      // The one number, from this build; no data in the text.
      t.exec0("UPDATE schema_version SET version = " + std::to_string(newest));
    }
    if (options.writable &&
        !t.exec1("SELECT has_table_privilege('calls', 'INSERT') AND "
                 "has_table_privilege('record_lines', 'INSERT') AND "
                 "has_table_privilege('requests', 'UPDATE')")[0]
             .as<bool>()) {
      throw StoreError("the database " + target_.description +
                       " does not let this user write calls and requests");
    }
    t.commit();
  }

  // The open connection, or a new one; throws StoreError while the server
  // cannot be reached.
  pqxx::connection& Connection() {
    if (conn_ && conn_->is_open()) return *conn_;
    conn_.reset();
    const auto now = clock_.Steady();
    if (now < next_attempt_) {
      throw StoreError("the database server is unreachable (" + last_failure_ +
                       "); trying again shortly");
    }
    try {
      conn_ = std::make_unique<pqxx::connection>(target_.conninfo);
      if (setup_pending_) {
        SetUp();
        setup_pending_ = false;
      } else {
        Prepare(*conn_);
      }
      retry_ = retry_schedule_.first;
      return *conn_;
    } catch (const std::exception& e) {
      conn_.reset();
      last_failure_ = Trimmed(e.what());
      next_attempt_ = now + retry_;
      retry_ = std::min(retry_ * 2, retry_schedule_.last);
      throw StoreError("cannot connect to the database " + target_.description + ": " +
                       last_failure_);
    }
  }

  // Whether the server does not answer, or answers that it takes no
  // connections now (starting up, shutting down).
  bool ServerAway() const {
    const PGPing ping = PQping(target_.conninfo.c_str());
    return ping == PQPING_NO_RESPONSE || ping == PQPING_REJECT;
  }

  // The partitions of `month` and the `ahead` months after it, each in a
  // transaction of its own; one that cannot be made now (no right to, the
  // lock not had, rows of it in the default partition) is passed over.
  static void MakePartitions(pqxx::connection& c, const std::string& month, int ahead) {
    int year = std::stoi(month.substr(0, 4));
    int m = std::stoi(month.substr(5, 2));
    for (int i = 0; i <= ahead; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "%04d-%02d", year, m);
      try {
        pqxx::nontransaction t(c);
        t.exec_params("SELECT pbxhost_month_partitions($1)", std::string(text));
      } catch (const pqxx::broken_connection&) {
        throw;
      } catch (const std::exception&) {
      }
      if (++m > 12) {
        m = 1;
        ++year;
      }
    }
  }

  // This month's partitions and the next two's, once a month per store.
  void PartitionsAhead(pqxx::connection& c) {
    const std::string month = DateText(clock_.Now()).substr(0, 7);
    if (month == partitioned_month_) return;
    MakePartitions(c, month, 2);
    partitioned_month_ = month;
  }

  // Migrates the database on the open connection and prepares the
  // statements. Throws StoreError.
  void SetUp() {
    try {
      Migrate(options_);
      Prepare(*conn_);
      PartitionsAhead(*conn_);
    } catch (const StoreError&) {
      throw;
    } catch (const std::exception& e) {
      throw StoreError("cannot set up the database " + target_.description + ": " +
                       Trimmed(e.what()));
    }
  }

  // Runs `f` on the connection, under the mutex; a broken connection is
  // dropped, and with Retry::kOnce `f` runs once more on a new one.
  //
  // The server's answer is waited for at most `bound` (none: 0): a call
  // cut off by it is not tried again, and the next connection waits for
  // the back-off, as after a failed connect.
  template <typename F>
  Returned<F> Attempt(Retry retry, F&& f, std::chrono::milliseconds bound) {
    std::lock_guard lock(mutex_);
    const ByText by_text(target_.pooled);
    for (int attempt = 0;; ++attempt) {
      pqxx::connection& c = Connection();
      struct Armed {
        SocketWatch* watch;
        bool* fired;
        ~Armed() {
          if (watch != nullptr) *fired = watch->Disarm();
        }
      };
      bool fired = false;
      try {
        const Armed armed{bound.count() > 0 ? &watch_ : nullptr, &fired};
        if (armed.watch != nullptr) watch_.Arm(c.sock(), bound);
        return f(c);
      } catch (const pqxx::broken_connection&) {
        conn_.reset();
        if (fired) throw Unanswered(bound);
        if (retry == Retry::kNo || attempt > 0) throw;
      } catch (...) {
        if (!c.is_open() || fired) conn_.reset();
        if (fired) throw Unanswered(bound);
        throw;
      }
    }
  }

  // After the watch cut a call off: later calls fail at once until the
  // back-off has passed.
  StoreError Unanswered(std::chrono::milliseconds bound) {
    last_failure_ = "the server did not answer within " + std::to_string(bound.count()) + " ms";
    next_attempt_ = clock_.Steady() + retry_;
    retry_ = std::min(retry_ * 2, retry_schedule_.last);
    return StoreError(last_failure_ + "; the connection to " + target_.description +
                      " is dropped");
  }

  // The bound of a write's answer, and of any other call's: that of a
  // statement on the server and the write's on top.
  std::chrono::milliseconds WriteBound() const { return target_.reply_timeout; }
  std::chrono::milliseconds CallBound() const {
    if (target_.reply_timeout.count() == 0 || target_.statement_timeout.count() == 0) {
      return std::chrono::milliseconds(0);
    }
    return target_.statement_timeout + target_.reply_timeout;
  }

  template <typename F>
  WriteResult Write(F&& f) {
    try {
      return Attempt(Retry::kOnce, std::forward<F>(f), WriteBound());
    } catch (const std::exception& e) {
      return Failed(Trimmed(e.what()));
    }
  }

  // Runs `f` (Attempt); any failure is a StoreError that says `what`.
  template <typename F>
  Returned<F> OrThrow(const char* what, Retry retry, F&& f) {
    try {
      return Attempt(retry, std::forward<F>(f), CallBound());
    } catch (const StoreError&) {
      throw;
    } catch (const std::exception& e) {
      throw StoreError(std::string(what) + ": " + Trimmed(e.what()));
    }
  }

  // An update by key: whether it changed a row; `on_failure` when the
  // server failed.
  template <typename... Args>
  bool Changed(bool on_failure, const char* statement, const Args&... args) {
    try {
      return Attempt(
          Retry::kOnce,
          [&](pqxx::connection& c) {
            pqxx::nontransaction t(c);
            return Exec(t, statement, args...).affected_rows() > 0;
          },
          WriteBound());
    } catch (const std::exception&) {
      return on_failure;
    }
  }

  // After a change under `lease` that changed nothing: kUnchanged while its
  // generation still holds the lease, else kLeaseLost.
  static DeliveryResult StillHolds(pqxx::transaction_base& t, const LeaseToken& lease) {
    return Exec(t, "lease_holds", lease.exchange, lease.generation)[0][0].as<long long>() > 0
               ? DeliveryResult::kUnchanged
               : DeliveryResult::kLeaseLost;
  }

  // A change of one request under `lease`: kDone when it changed the row.
  template <typename... Args>
  DeliveryResult UnderLease(const LeaseToken& lease, const char* statement,
                            const Args&... args) {
    try {
      return Attempt(
          Retry::kOnce,
          [&](pqxx::connection& c) {
            pqxx::nontransaction t(c);
            if (Exec(t, statement, lease.exchange, lease.generation, args...).affected_rows() >
                0) {
              return DeliveryResult::kDone;
            }
            return StillHolds(t, lease);
          },
          WriteBound());
    } catch (const std::exception&) {
      return DeliveryResult::kFailed;
    }
  }

  const PgTarget target_;
  const OpenOptions options_;
  SystemClock system_clock_;  // when the options name no clock
  Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<pqxx::connection> conn_;
  bool setup_pending_ = false;  // opened while the server was away
  const PgRetry retry_schedule_;
  Clock::SteadyTime next_attempt_{};
  std::chrono::milliseconds retry_;
  std::string last_failure_;
  SocketWatch watch_;
  std::string partitioned_month_;  // the month PartitionsAhead last made partitions at
};

// The length of the UTF-8 sequence that starts at text[i], or 0 when it is
// not a valid one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t Utf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b >= 0x01 && b <= 0x7F) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;  // NUL, a continuation byte, or a byte UTF-8 never uses
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

std::string TextArray(const std::vector<std::string>& keys) {
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (const char ch : ServerText(keys[i])) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace

std::string ServerText(const std::string& text) {
  std::string out;
  size_t copied = 0;  // text[0, copied) is in `out` already
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = Utf8Length(text, i); n > 0) {
      i += n;
      continue;
    }
    out.append(text, copied, i - copied).append("\xEF\xBF\xBD");
    copied = ++i;
  }
  if (copied == 0) return text;
  return out.append(text, copied, std::string::npos);
}

std::unique_ptr<Store> OpenPgStore(const std::string& uri, const OpenOptions& options,
                                   const PgRetry& retry) {
  return std::make_unique<PgStore>(uri, options, retry);
}

}  // namespace pbxhost
