// The SQLite store's reads of calls (list, count, report), kept apart so
// that the test of their query plans runs the very texts the store runs.
//
// Each read of the calls has two fixed texts: one for a filter without an
// extension and one with `extension = ?4`, an equality the planner can
// take the extension index for. The period is always a range on
// start_date (an open end is bound as the lowest or highest date), so a
// day's or a month's read walks the date index instead of the whole
// table. The list and the reports by person, department and cost centre
// find each call's directory entry by the directory's primary key. A
// report the totals can answer (call_totals.h) reads the month and day
// totals instead, by the ranges of their keys. No text is built from data.
#pragma once

#include <sqlite3.h>

#include "host/store/call_totals.h"
#include "host/store/store.h"

namespace pbxhost {

const char* ListCallsSql(const CallFilter& filter);   // ?8 limit (-1: all), ?9 offset
const char* CountCallsSql(const CallFilter& filter);
// Rows of (start date, start time), one per call, mostly in order.
const char* DayHoursSql(const CallFilter& filter);
// The functions the texts below call (pbx_masked_number), for each
// connection that runs them; false if SQLite refused them.
bool AddCallFunctions(sqlite3* db);

// From the calls, whatever the query: ?10 prefix length, by prefix.
const char* ReportSql(const ReportQuery& query);
// From the totals (TotalsCanAnswer): the ranges BindTotalsPeriod binds,
// rows of (key, calls, seconds, pulses, cost, unpriced) in no order, more
// than one per key, for the caller to sum (TotalsSummedHere); or, where
// ExchangeTotalsAnswer, from the exchanges' day totals, by the filter's
// period (BindCallFilter) alone, one row per key by key.
const char* TotalsReportSql(const ReportQuery& query);
// Whether TotalsReportSql gives rows to be summed per key.
bool TotalsSummedHere(const ReportQuery& query);

// Binds ?1 to ?7: exchange, first and last date, extension, number
// prefix, minimum duration, suspect calls too; and in a read of the calls
// ?17, the departments (DepartmentsText), ?18 the search and ?19 the
// digits its visitor may not see (hidden_digits).
void BindCallFilter(sqlite3_stmt* stmt, const CallFilter& filter);
// Binds ?11 to ?16: the months, the leading and the trailing days.
void BindTotalsPeriod(sqlite3_stmt* stmt, const TotalsPeriod& period);

}  // namespace pbxhost
